// The stream recorder: parts that follow the stream's key frames and formats, real movies
// read back by ffprobe/ffmpeg, safe names, and failures that reach the user.
#include "Velmora/recording/StreamRecorder.h"

#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/recording/RecorderFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora {
namespace {

// 5 January 2026, 14:10:40 local time.
std::chrono::system_clock::time_point fixedNow()
{
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 0;
    t.tm_mday = 5;
    t.tm_hour = 14;
    t.tm_min = 10;
    t.tm_sec = 40;
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

struct RecorderHarness {
    test::TemporaryDirectory dir;
    UserDefaults settings{dir / "defaults.json"};
    std::vector<std::vector<std::filesystem::path>> selections;
    std::vector<Error> errors;
    std::shared_ptr<StreamRecorder> recorder;

    explicit RecorderHarness(MovieWriter::Factory factory = MovieWriter::libavFactory())
    {
        MainQueue::drain(); // this thread is the main thread
        recorder = StreamRecorder::create({std::move(factory), &settings, [this] { return dir / "Videos" / "Velmora"; },
                                           [this](const auto& parts) { selections.push_back(parts); }, fixedNow});
        recorder->onError = [this](const Error& e) { errors.push_back(e); };
    }
    void settle()
    {
        recorder->drain();
        MainQueue::drain();
    }
    void video(const SampleBufferRef& s, std::int64_t frame) { recorder->appendVideo(s, frame * 3000); }
};

bool isKey(const SampleBufferRef& s) { return !s->attachments().count("NotSync"); }

struct StreamCase {
    const char* name;
    VideoCodecType codec;
    bool inBand;
    const char* codecName;
    const char* tag;
};

class StreamRecorderParts : public ::testing::TestWithParam<StreamCase> {};

// The stream's series of parts: samples before the first key frame are left out; part 1
// opens on it; a new format's non-key samples are dropped until its key frame opens part 2.
// Each part is an ordinary movie holding exactly its samples, untouched, with AAC sound, and
// both are offered to the file manager once stopped.
TEST_P(StreamRecorderParts, FollowKeyFramesAndFormatChanges)
{
    if (!test::haveProgram("ffprobe") || !test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg missing";
    const auto& c = GetParam();
    auto first = test::encodeSamples(c.codec, 320, 240, 45, 30);
    auto second = test::encodeSamples(c.codec, 160, 120, 30, 15);
    ASSERT_EQ(first.size(), 45u);
    ASSERT_EQ(second.size(), 30u);
    if (c.inBand) {
        for (auto& s : first)
            if (isKey(s)) s = test::withParameterSetsInBand(s);
        for (auto& s : second)
            if (isKey(s)) s = test::withParameterSetsInBand(s);
    }
    const auto packets = test::opusPackets(test::beepTrack(48000 * 65 / 30, -1));

    RecorderHarness h;
    h.recorder->start("show");
    h.settle();
    EXPECT_TRUE(h.recorder->recordingUI());
    // Stream frame n lies at n / 30 s; sound in 10 ms packets up to each picture.
    std::size_t audio = 0;
    auto soundUpTo = [&](std::int64_t frame) {
        while (audio < packets.size() && std::int64_t(audio) * 900 <= frame * 3000) {
            h.recorder->appendAudio(packets[audio], std::int64_t(audio) * 900);
            ++audio;
        }
    };
    for (std::int64_t n = 25; n < 45; ++n) { // 25..29 precede the key frame at 30
        soundUpTo(n);
        h.video(first[std::size_t(n)], n);
    }
    for (std::int64_t n = 10; n < 30; ++n) { // 10..14 are inter frames of the new format
        soundUpTo(n + 35);
        h.video(second[std::size_t(n)], n + 35);
    }
    h.recorder->stop();
    h.settle();
    EXPECT_FALSE(h.recorder->recordingUI());
    EXPECT_TRUE(h.errors.empty());

    ASSERT_EQ(h.selections.size(), 1u);
    const auto& parts = h.selections[0];
    ASSERT_EQ(parts.size(), 2u);
    const auto folder = h.dir / "Videos" / "Velmora";
    EXPECT_EQ(parts[0], folder / "Velmora show 2026-01-05 14.10.40.mov");
    EXPECT_EQ(parts[1], folder / "Velmora show 2026-01-05 14.10.40 part 2.mov");

    const std::vector<std::pair<int, int>> sizes = {{320, 240}, {160, 120}};
    for (std::size_t p = 0; p < 2; ++p) {
        SCOPED_TRACE(parts[p].filename().string());
        const auto probe = test::probeMovie(parts[p]);
        const auto video = test::streamsOf(probe, "video");
        ASSERT_EQ(video.size(), 1u);
        EXPECT_EQ(video[0].value("codec_name", ""), c.codecName);
        EXPECT_EQ(video[0].value("codec_tag_string", ""), c.tag);
        EXPECT_EQ(video[0].value("width", 0), sizes[p].first);
        EXPECT_EQ(video[0].value("height", 0), sizes[p].second);
        const auto frames = test::packetsOf(probe, video[0].value("index", 0));
        ASSERT_EQ(frames.size(), 15u);
        EXPECT_EQ(frames.front().value("flags", "").substr(0, 1), "K");
        EXPECT_NEAR(std::atof(video[0].value("duration", "0").c_str()), 0.5, 1.0 / 30);
        const auto sound = test::streamsOf(probe, "audio");
        ASSERT_EQ(sound.size(), 1u);
        EXPECT_EQ(sound[0].value("codec_name", ""), "aac");
        EXPECT_NEAR(std::atof(sound[0].value("duration", "0").c_str()), 0.5, 1.0 / 30);
        EXPECT_TRUE(test::decodesWhole(parts[p]));
    }
    // Untouched: every stored sample has the size of the one received (length-prefixed
    // units both), part 1 from the key frame at 30, part 2 from the one at 15.
    for (std::size_t p = 0; p < 2; ++p) {
        const auto probe = test::probeMovie(parts[p]);
        const auto frames = test::packetsOf(probe, test::streamsOf(probe, "video").at(0).value("index", 0));
        const auto& source = p == 0 ? first : second;
        const std::size_t from = p == 0 ? 30 : 15;
        for (std::size_t i = 0; i < frames.size(); ++i)
            EXPECT_EQ(std::atoi(frames[i].value("size", "0").c_str()), int(source[from + i]->data().size())) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamRecorderParts,
                         ::testing::Values(StreamCase{"H264", VideoCodecType::h264, false, "h264", "avc1"},
                                           StreamCase{"HevcHvc1", VideoCodecType::hevc, false, "hevc", "hvc1"},
                                           StreamCase{"HevcHev1", VideoCodecType::hevc, true, "hevc", "hev1"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

std::vector<std::uint8_t> units(std::initializer_list<std::vector<std::uint8_t>> nals)
{
    std::vector<std::uint8_t> out;
    for (const auto& n : nals) {
        const auto size = std::uint32_t(n.size());
        out.insert(out.end(), {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8), std::uint8_t(size)});
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Key frames are told by the codec's own NAL unit types, whatever the sample entry is
// called: an HEVC stream tagged "hev1" is not read with the H.264 rule.
TEST(StreamRecorder, KeyFramesAreToldByTheCodec)
{
    using Codec = VideoFormatDescription::Codec;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> data;
        Codec codec;
        bool key;
    };
    const std::vector<Case> cases = {
        {"H.264 IDR", units({{0x65, 0x88}}), Codec::h264, true},
        {"H.264 SEI then IDR", units({{0x06, 0x05}, {0x65, 0x88}}), Codec::h264, true},
        {"H.264 non-IDR", units({{0x41, 0x9A}}), Codec::h264, false},
        {"HEVC IDR_W_RADL", units({{0x26, 0x01, 0xAF}}), Codec::hevc, true},
        {"HEVC CRA", units({{0x2A, 0x01, 0xAF}}), Codec::hevc, true},
        {"HEVC parameter sets then IDR_N_LP (hev1)", units({{0x40, 0x01}, {0x42, 0x01}, {0x44, 0x01}, {0x28, 0x01}}),
         Codec::hevc, true},
        {"HEVC TRAIL_R", units({{0x02, 0x01, 0xD0}}), Codec::hevc, false},
        // 0x26 & 0x1F == 6: an HEVC IDR read with the H.264 rule is taken for an SEI.
        {"HEVC IDR is not an H.264 key frame", units({{0x26, 0x01}}), Codec::h264, false},
        {"too short", {0, 0, 0, 1}, Codec::h264, false},
        {"length past the end", {0, 0, 0, 9, 0x41}, Codec::h264, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StreamRecorder::isKeyframe(c.data, c.codec), c.key) << c.name;
    }
}

// Part names: the label made safe for one file name, the date, the part number. Whatever the
// label holds, the part lands directly in the recording folder.
TEST(StreamRecorder, PartNamesStayInTheFolder)
{
    struct Case {
        std::string label;
        int part;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"show", 1, "Velmora show 2026-01-05 14.10.40.mov"},
        {"show", 2, "Velmora show 2026-01-05 14.10.40 part 2.mov"},
        {"", 1, "Velmora 2026-01-05 14.10.40.mov"},
        {"../../etc/passwd", 1, "Velmora ..-..-etc-passwd 2026-01-05 14.10.40.mov"},
        {"..", 3, "Velmora .. 2026-01-05 14.10.40 part 3.mov"},
        {"a\nb\\c", 1, "Velmora a-b-c 2026-01-05 14.10.40.mov"},
    };
    for (const auto& c : cases) {
        const auto name = StreamRecorder::partFileName(c.label, fixedNow(), c.part);
        EXPECT_EQ(name, c.name) << c.label;
        const std::filesystem::path folder = "/records";
        EXPECT_EQ((folder / name).lexically_normal().parent_path(), folder) << c.label;
    }
    // A long label is cut so the name stays within the file system's limit, never inside a
    // character.
    std::string longLabel;
    for (int i = 0; i < 200; ++i) longLabel += "é";
    const auto name = StreamRecorder::partFileName(longLabel, fixedNow(), 12);
    EXPECT_LE(name.size(), 255u);
    EXPECT_NE(name.find("é 2026"), std::string::npos);
}

// Failures reach the user: the recording ends with the problem shown and onError called, and
// a part whose writer failed is never offered as saved.
TEST(StreamRecorder, FailuresAreReportedAndFailedPartsAreNotOffered)
{
    const auto samples = test::encodeSamples(VideoCodecType::h264, 160, 120, 20, 10);
    ASSERT_EQ(samples.size(), 20u);
    struct Case {
        const char* name;
        int failOpenAt, failVideoAppendAt, failFinishAt;
        const char* problem;      // empty: none
        std::size_t offeredParts; // of the two the stream makes
        int offered;              // which one, when one
    };
    const std::vector<Case> cases = {
        {"part cannot open", 1, 0, 0, "Recording failed: cannot open: No space left on device", 0, -1},
        {"writer fails while writing", 0, 3, 0, "Recording failed: No space left on device", 0, -1},
        {"first part fails to finish", 0, 0, 1, "", 1, 1},
        {"nothing fails", 0, 0, 0, "", 2, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto writerLog = std::make_shared<test::WriterLog>();
        writerLog->failOpenAt = c.failOpenAt;
        writerLog->failVideoAppendAt = c.failVideoAppendAt;
        writerLog->failFinishAt = c.failFinishAt;
        RecorderHarness h(test::FakeMovieWriter::factory(writerLog));
        h.recorder->start("");
        // Ten samples, then the same stream from its key frame again with another format.
        for (int n = 0; n < 10; ++n) h.video(samples[std::size_t(n)], n);
        auto changed = std::make_shared<VideoFormatDescription>(*samples[10]->formatDescription());
        changed->width = 999;
        for (int n = 10; n < 20; ++n) {
            const auto& s = samples[std::size_t(n)];
            h.video(SampleBuffer::makeCompressed(s->data(), changed, s->timing(), s->attachments()), n);
        }
        h.settle();
        const bool failed = *c.problem != '\0';
        EXPECT_EQ(h.recorder->recordingUI(), !failed);
        EXPECT_EQ(h.recorder->problem().value_or(""), c.problem);
        EXPECT_EQ(h.errors.size(), failed ? 1u : 0u);
        const auto appendsBefore = writerLog->videoTimes.size();
        h.video(samples[19], 40); // after a failure, nothing more is written
        h.recorder->stop();
        h.settle();
        if (failed) {
            EXPECT_EQ(writerLog->videoTimes.size(), appendsBefore);
            EXPECT_TRUE(h.selections.empty());
            continue;
        }
        ASSERT_EQ(h.selections.size(), 1u);
        ASSERT_EQ(h.selections[0].size(), c.offeredParts);
        if (c.offered >= 0) {
            EXPECT_EQ(h.selections[0][0], writerLog->opened[std::size_t(c.offered)]);
        }
    }
}

// The app's shared recorder is made before the app gives it the file manager: a hook given
// later replaces the one it was made with, and a stopped recording's parts go there.
TEST(StreamRecorder, AFileManagerGivenLaterGetsTheParts)
{
    const auto samples = test::encodeSamples(VideoCodecType::h264, 160, 120, 10, 10);
    ASSERT_EQ(samples.size(), 10u);
    auto writerLog = std::make_shared<test::WriterLog>();
    RecorderHarness h(test::FakeMovieWriter::factory(writerLog));
    std::vector<std::vector<std::filesystem::path>> shown;
    h.recorder->setSelectInFileManager([&](const std::vector<std::filesystem::path>& parts) { shown.push_back(parts); });
    h.recorder->start("later");
    for (int n = 0; n < 10; ++n) h.video(samples[std::size_t(n)], n);
    h.recorder->stop();
    h.settle();
    EXPECT_TRUE(h.selections.empty()) << "the hook it was made with is replaced";
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], writerLog->opened);
}

// A folder that cannot be made: the problem names it and no recording starts.
TEST(StreamRecorder, UnwritableFolderStopsTheStart)
{
    RecorderHarness h(test::FakeMovieWriter::factory(std::make_shared<test::WriterLog>()));
    std::ofstream(h.dir / "a-file") << "x";
    const auto folder = h.dir / "a-file" / "records";
    ASSERT_TRUE(h.settings.set("recordFolder", folder.string()));
    h.recorder->start("x");
    h.settle();
    EXPECT_FALSE(h.recorder->recordingUI());
    EXPECT_EQ(h.recorder->problem().value_or(""), "Can't write to " + folder.string());
    EXPECT_FALSE(h.recorder->startedAt().has_value());
}

// Video timing: a sample at or before the last is dropped silently, a hole over 0.1 s is
// logged with its length, and the part ends one frame after its last sample.
TEST(StreamRecorder, VideoTimingRules)
{
    const auto samples = test::encodeSamples(VideoCodecType::h264, 160, 120, 5, 30);
    ASSERT_EQ(samples.size(), 5u);
    auto writerLog = std::make_shared<test::WriterLog>();
    RecorderHarness h(test::FakeMovieWriter::factory(writerLog));
    test::LogCapture logs;
    h.recorder->start("");
    for (const auto& [index, pts] : std::vector<std::pair<int, std::int64_t>>{
             {0, 90000}, {1, 93000}, {2, 93000}, {3, 91500}, {4, 93000 + 22500}})
        h.recorder->appendVideo(samples[std::size_t(index)], pts);
    h.recorder->stop();
    h.settle();
    ASSERT_EQ(writerLog->videoTimes.size(), 3u);
    EXPECT_EQ(writerLog->videoTimes[2], MediaTime(115500, 90000));
    EXPECT_EQ(writerLog->settings.at(0).sessionStart, MediaTime(90000, 90000));
    ASSERT_EQ(writerLog->finishedAt.size(), 1u);
    EXPECT_EQ(writerLog->finishedAt[0], MediaTime(115500, 90000) + MediaTime(1, 30));
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[record] gap of 250 ms in what arrived (before the writer)"), 1);
    // A decoded picture is not a stream sample.
    h.recorder->start("");
    h.recorder->appendVideo(SampleBuffer::makeImage(test::flatPicture(16, 16, 16), samples[0]->timing()), 0);
    h.recorder->stop();
    h.settle();
    EXPECT_EQ(writerLog->opened.size(), 1u);
}

// Sound timing: packets before the part opens are dropped; small jitter is absorbed (the
// sound stays contiguous); a jump of 0.1 s or more re-bases the sound clock.
TEST(StreamRecorder, AudioTimingRules)
{
    const auto samples = test::encodeSamples(VideoCodecType::h264, 160, 120, 1, 30);
    const auto packets = test::opusPackets(test::beepTrack(48000, -1));
    ASSERT_GE(packets.size(), 10u);
    auto writerLog = std::make_shared<test::WriterLog>();
    RecorderHarness h(test::FakeMovieWriter::factory(writerLog));
    h.recorder->start("");
    h.recorder->appendAudio(packets[0], 0); // no part yet
    h.recorder->appendVideo(samples[0], 90000);
    // 10 ms packets (900 ticks): on time, 3 ms late (absorbed), then 200 ms later (re-based),
    // and one from before the part's start.
    for (const auto& [index, pts] : std::vector<std::pair<int, std::int64_t>>{
             {1, 90000}, {2, 90900}, {3, 91800 + 270}, {4, 92700 + 18000}, {5, 60000}})
        h.recorder->appendAudio(packets[std::size_t(index)], pts);
    h.recorder->stop();
    h.settle();
    ASSERT_EQ(writerLog->audioTimes.size(), 4u);
    EXPECT_EQ(writerLog->audioTimes[0], MediaTime(48000, 48000));
    EXPECT_EQ(writerLog->audioTimes[1], MediaTime(48480, 48000));
    EXPECT_EQ(writerLog->audioTimes[2], MediaTime(48960, 48000)) << "jitter absorbed";
    EXPECT_EQ(writerLog->audioTimes[3], MediaTime(std::int64_t(92700 + 18000) * 48000 / 90000, 48000)) << "re-based";
    for (const auto frames : writerLog->audioFrames) EXPECT_EQ(frames, 480);
}

// A flash with a beep sent at the same instant line up in the recording within one frame.
TEST(StreamRecorder, FlashAndBeepLineUp)
{
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    const auto samples = test::encodeSamples(VideoCodecType::hevc, 160, 120, 60, 30, 30, [](int i) {
        return test::flatPicture(160, 120, i >= 30 && i < 33 ? 235 : 16);
    });
    ASSERT_EQ(samples.size(), 60u);
    const auto packets = test::opusPackets(test::beepTrack(96000, 48000));
    RecorderHarness h;
    h.recorder->start("sync");
    const std::int64_t base = 900000; // the stream's clock does not start at zero
    std::size_t audio = 0;
    for (std::int64_t n = 0; n < 60; ++n) {
        while (audio < packets.size() && std::int64_t(audio) * 900 <= n * 3000) {
            h.recorder->appendAudio(packets[audio], base + std::int64_t(audio) * 900);
            ++audio;
        }
        h.recorder->appendVideo(samples[std::size_t(n)], base + n * 3000);
    }
    h.recorder->stop();
    h.settle();
    ASSERT_EQ(h.selections.size(), 1u);
    const auto onsets = test::measureOnsets(h.selections[0].at(0));
    ASSERT_TRUE(onsets.video && onsets.audio);
    EXPECT_NEAR(*onsets.video, 1.0, 1e-3);
    EXPECT_NEAR(*onsets.audio, *onsets.video, 1.0 / 30);
}

} // namespace
} // namespace velmora
