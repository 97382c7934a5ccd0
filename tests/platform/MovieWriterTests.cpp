// The libavformat movie writer, read back by ffprobe and ffmpeg: ordinary movies after a
// finish, readable fragments after a kill -9, sound in step with the picture.
#include "Velmora/platform/MovieWriter.h"

#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

using test::packetsOf;
using test::streamsOf;

bool havePeers() { return test::haveProgram("ffprobe") && test::haveProgram("ffmpeg"); }

// Reads a number that ffprobe gives as a JSON string. A missing key becomes NaN, which fails
// EXPECT_NEAR, where a default of 0 could pass for a real time.
double number(const nlohmann::json& j, const char* key) { return std::atof(j.value(key, "nan").c_str()); }

// Interleaves `samples` (stamped i / 30 s) with 10 ms blocks of `pcm`, all shifted by `offset`.
void writeAll(MovieWriter& writer, const std::vector<SampleBufferRef>& samples, const std::vector<std::int16_t>& pcm,
              MediaTime offset)
{
    // 480 frames at 48000 per second are 10 ms.
    const std::int64_t block = 480;
    std::int64_t audioAt = 0;
    // The samples are interleaved stereo, so two of them make one frame.
    const auto totalFrames = std::int64_t(pcm.size() / 2);
    for (const auto& s : samples) {
        const MediaTime t = s->presentationTimeStamp() + offset;
        // A sample without the NotSync attachment is a key frame. A failed ASSERT here leaves only
        // this helper; the calling test goes on.
        ASSERT_TRUE(writer.appendVideo(*s, t, !s->attachments().count("NotSync")).ok());
        // Sound up to the picture's time, as a capture delivers it.
        while (audioAt < totalFrames && MediaTime(audioAt, 48000) <= s->presentationTimeStamp()) {
            const auto n = std::min(block, totalFrames - audioAt);
            auto buffer = PCMBuffer::make(AudioFormat{}, n);
            // A frame is two 16-bit samples: audioAt * 2 counts samples, n * 4 counts bytes.
            std::memcpy(buffer.data.data(), pcm.data() + audioAt * 2, std::size_t(n) * 4);
            ASSERT_TRUE(writer.appendAudio(buffer, MediaTime(audioAt, 48000) + offset).ok());
            audioAt += n;
        }
    }
}

// One kind of movie to write, and the codec name and sample-entry tag ffprobe must then report for
// its video track.
struct FinishCase {
    const char* name;
    VideoCodecType codec;
    bool parameterSetsInBand;
    MovieWriter::FileType fileType;
    bool audio;
    const char* codecName;
    const char* tag;
};

class MovieWriterFinish : public ::testing::TestWithParam<FinishCase> {};

// A finished movie is ordinary (no fragments), its tracks last as long as what was written
// (within a frame), starts on a key frame, carries the right sample-entry tag and decodes
// whole.
TEST_P(MovieWriterFinish, GivesAnOrdinaryMovieThatDecodesWhole)
{
    if (!havePeers()) GTEST_SKIP() << "ffprobe/ffmpeg are not installed";
    const auto& c = GetParam();
    test::TemporaryDirectory dir;
    auto samples = test::encodeSamples(c.codec, 320, 240, 75, 30);
    ASSERT_EQ(samples.size(), 75u);
    // Only key frames get the parameter sets, since decoding starts at those.
    if (c.parameterSetsInBand)
        for (auto& s : samples)
            if (!s->attachments().count("NotSync")) s = test::withParameterSetsInBand(s);

    const auto path = dir / (c.fileType == MovieWriter::FileType::mpeg4 ? "clip.mp4" : "clip.mov");
    const MediaTime offset(123456789, 90000); // capture clocks do not start at zero
    MovieWriter::Settings settings;
    settings.fileType = c.fileType;
    // Taken after the in-band step above, so the description belongs to the samples that are
    // really appended.
    settings.videoFormat = samples.front()->formatDescription();
    if (c.audio) settings.audio = MovieWriter::AudioSettings{48000, 2, 128000};
    // Sample times begin at about 1371.7 s. With the session starting at the same offset, the
    // first packet must come out at 0 in the file, as checked below.
    settings.sessionStart = offset;
    auto writer = MovieWriter::libavFactory()(path, settings);
    ASSERT_TRUE(writer.ok()) << writer.error().message;
    writeAll(**writer, samples, c.audio ? test::beepTrack(48000 * 75 / 30, -1) : std::vector<std::int16_t>{}, offset);
    ASSERT_TRUE((*writer)->finish(std::nullopt).ok());
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::completed);

    const auto boxes = test::topLevelBoxes(path);
    // A moof box heads a movie fragment. finish() has to leave none of them and a single moov that
    // describes the whole movie.
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << "still fragmented";
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);

    const auto probe = test::probeMovie(path);
    const auto video = streamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), c.codecName);
    EXPECT_EQ(video[0].value("codec_tag_string", ""), c.tag);
    EXPECT_EQ(video[0].value("width", 0), 320);
    EXPECT_EQ(video[0].value("height", 0), 240);
    // 75 pictures at 30 per second last 2.5 s.
    EXPECT_NEAR(number(video[0], "duration"), 2.5, 1.0 / 30);
    const auto videoPackets = packetsOf(probe, video[0].value("index", 0));
    ASSERT_EQ(videoPackets.size(), 75u);
    EXPECT_EQ(videoPackets.front().value("flags", "").substr(0, 1), "K");
    EXPECT_NEAR(number(videoPackets.front(), "pts_time"), 0.0, 1e-6);

    const auto audio = streamsOf(probe, "audio");
    ASSERT_EQ(audio.size(), c.audio ? 1u : 0u);
    if (c.audio) {
        EXPECT_EQ(audio[0].value("codec_name", ""), "aac");
        EXPECT_NEAR(number(audio[0], "duration"), number(video[0], "duration"), 1.0 / 30);
    }
    EXPECT_TRUE(test::decodesWhole(path));
}

// The two HEVC cases differ in where the parameter sets are: an hvc1 track keeps them in the
// sample entry alone, while hev1 allows them in the samples as well.
INSTANTIATE_TEST_SUITE_P(
    Tracks, MovieWriterFinish,
    ::testing::Values(FinishCase{"H264Mp4", VideoCodecType::h264, false, MovieWriter::FileType::mpeg4, true, "h264", "avc1"},
                      FinishCase{"HevcMovHvc1", VideoCodecType::hevc, false, MovieWriter::FileType::quickTimeMovie, true,
                                 "hevc", "hvc1"},
                      FinishCase{"HevcMp4Hev1", VideoCodecType::hevc, true, MovieWriter::FileType::mpeg4, true, "hevc",
                                 "hev1"},
                      FinishCase{"H264WithoutSound", VideoCodecType::h264, false, MovieWriter::FileType::mpeg4, false,
                                 "h264", "avc1"}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct CrashCase {
    const char* name;
    MovieWriter::FileType fileType;
    int fragmentSeconds;
    int frames;         // written before the kill, at 30 per second
    // Only whole fragments count. 165 frames are 5.5 s, which holds two fragments of 2 s, or 120
    // frames; 345 frames are 11.5 s, which holds one of 10 s, or 300 frames. The frames after that
    // are lost with the process.
    int framesReadable; // what the completed fragments hold
};

class MovieWriterCrash : public ::testing::TestWithParam<CrashCase> {};

// A process killed while writing leaves a movie readable up to its last completed fragment.
TEST_P(MovieWriterCrash, KillNineLeavesTheCompletedFragmentsReadable)
{
    if (!havePeers()) GTEST_SKIP() << "ffprobe/ffmpeg are not installed";
    const auto& c = GetParam();
    test::TemporaryDirectory dir;
    // Encoded before the fork, so the child has the samples in its copy of the memory and only has
    // to write them.
    const auto samples = test::encodeSamples(VideoCodecType::hevc, 160, 120, c.frames, 30);
    ASSERT_EQ(samples.size(), std::size_t(c.frames));
    const auto path = dir / "crash.mov";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        MovieWriter::Settings settings;
        settings.fileType = c.fileType;
        settings.videoFormat = samples.front()->formatDescription();
        settings.audio = MovieWriter::AudioSettings{48000, 2, 128000};
        settings.fragmentInterval = MediaTime(c.fragmentSeconds, 1);
        auto writer = MovieWriter::libavFactory()(path, settings);
        // _exit() ends the child without running destructors or exit handlers, so it cannot remove
        // the parent's temporary directory or go on with the test run. The code shows up in the
        // parent's message about the child's status.
        if (!writer) _exit(3);
        writeAll(**writer, samples, test::beepTrack(48000 * c.frames / 30, -1), MediaTime::zero());
        // SIGKILL cannot be caught, so neither finish() nor the writer's destructor runs and the
        // file stays as the last write left it.
        raise(SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer child ended otherwise: " << status;

    const auto probe = test::probeMovie(path);
    const auto video = streamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u) << "unreadable after the kill";
    EXPECT_EQ(packetsOf(probe, video[0].value("index", 0)).size(), std::size_t(c.framesReadable));
    const auto audio = streamsOf(probe, "audio");
    ASSERT_EQ(audio.size(), 1u);
    // An AAC packet holds 1024 frames, so packets * 1024 / 48000 is the sound's length in seconds;
    // for 120 pictures it must be about 4 s.
    EXPECT_NEAR(double(packetsOf(probe, audio[0].value("index", 1)).size()) * 1024 / 48000,
                c.framesReadable / 30.0, 0.1);
    EXPECT_TRUE(test::decodesWhole(path));
}

INSTANTIATE_TEST_SUITE_P(Fragments, MovieWriterCrash,
                         ::testing::Values(CrashCase{"Mp4Every2s", MovieWriter::FileType::mpeg4, 2, 165, 120},
                                           CrashCase{"MovEvery10s", MovieWriter::FileType::quickTimeMovie, 10, 345, 300}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// A flash and a beep at the same instant line up in the file within one video frame: the
// AAC encoder's priming samples are hidden by the edit list. Sound that starts late (a hole
// at the start) and sound captured before the session starts both keep their place.
TEST(MovieWriter, FlashAndBeepLineUpWithinAFrame)
{
    if (!havePeers()) GTEST_SKIP() << "ffprobe/ffmpeg are not installed";
    struct Case {
        const char* name;
        double audioStart; // seconds relative to the first picture
    };
    // One encode serves every case: only the sound moves.
    const auto samples = test::encodeSamples(VideoCodecType::hevc, 160, 120, 60, 30, 30, [](int i) {
        // Pictures 30 to 32 are bright and the others dark, so the flash begins at 30/30 = 1.0 s.
        return test::flatPicture(160, 120, i >= 30 && i < 33 ? 235 : 16);
    });
    ASSERT_EQ(samples.size(), 60u);
    for (const Case c : {Case{"together", 0.0}, Case{"sound starts late", 0.3}, Case{"sound starts early", -0.4}}) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory dir;
        const auto path = dir / "sync.mp4";
        MovieWriter::Settings settings;
        settings.videoFormat = samples.front()->formatDescription();
        settings.audio = MovieWriter::AudioSettings{48000, 2, 128000};
        auto writer = MovieWriter::libavFactory()(path, settings);
        ASSERT_TRUE(writer.ok());
        // The beep at 1.0 s of the picture's clock; the sound's block times say where it lies.
        const auto startFrame = std::int64_t(std::lround(c.audioStart * 48000));
        // Moves the beep within the track by as much as the track is moved in time. Starting at
        // 0.3 s, startFrame is 14400 and the beep lies at frame 33600, and 14400 + 33600 = 48000,
        // or 1.0 s. Starting at -0.4 s, startFrame is -19200 and the beep lies at frame 67200,
        // which again gives 48000. The track ends at 2.0 s in each case.
        const auto pcm = test::beepTrack(48000 * 2 - startFrame, 48000 - startFrame);
        std::int64_t audioAt = 0;
        const auto total = std::int64_t(pcm.size() / 2);
        for (const auto& s : samples) {
            ASSERT_TRUE((*writer)->appendVideo(*s, s->presentationTimeStamp(), !s->attachments().count("NotSync")).ok());
            // For the early sound the first blocks have negative times. All blocks from -0.4 s up
            // to 0 are appended right after the first picture.
            while (audioAt < total && MediaTime(audioAt + startFrame, 48000) <= s->presentationTimeStamp()) {
                const auto n = std::min<std::int64_t>(480, total - audioAt);
                auto buffer = PCMBuffer::make(AudioFormat{}, n);
                std::memcpy(buffer.data.data(), pcm.data() + audioAt * 2, std::size_t(n) * 4);
                ASSERT_TRUE((*writer)->appendAudio(buffer, MediaTime(audioAt + startFrame, 48000)).ok());
                audioAt += n;
            }
        }
        ASSERT_TRUE((*writer)->finish(std::nullopt).ok());
        const auto onsets = test::measureOnsets(path);
        ASSERT_TRUE(onsets.video && onsets.audio);
        // The flash is checked against the clock first, so that the beep is then compared with a
        // known place and not with a video that has itself moved.
        EXPECT_NEAR(*onsets.video, 1.0, 1e-3);
        EXPECT_NEAR(*onsets.audio, *onsets.video, 1.0 / 30);
        EXPECT_TRUE(test::decodesWhole(path));
    }
}

// The rotation a recorder asks for reaches the track's display matrix.
TEST(MovieWriter, RotationReachesTheDisplayMatrix)
{
    if (!havePeers()) GTEST_SKIP() << "ffprobe/ffmpeg are not installed";
    const auto samples = test::encodeSamples(VideoCodecType::hevc, 160, 120, 10, 30);
    ASSERT_EQ(samples.size(), 10u);
    // Each pair is the rotation asked for and the one ffprobe reports. ffprobe counts the other
    // way round, so 90 comes back as -90, and 270 as 90.
    for (const auto& [degrees, rotation] : std::vector<std::pair<int, int>>{{0, 0}, {90, -90}, {180, 180}, {270, 90}}) {
        SCOPED_TRACE(degrees);
        test::TemporaryDirectory dir;
        MovieWriter::Settings settings;
        settings.videoFormat = samples.front()->formatDescription();
        settings.rotationDegrees = degrees;
        auto writer = MovieWriter::libavFactory()(dir / "r.mp4", settings);
        ASSERT_TRUE(writer.ok());
        writeAll(**writer, samples, {}, MediaTime::zero());
        ASSERT_TRUE((*writer)->finish(std::nullopt).ok());
        const auto video = streamsOf(test::probeMovie(dir / "r.mp4"), "video");
        ASSERT_EQ(video.size(), 1u);
        // Stays 0 when the track has no rotation entry, which is right for the unrotated case and
        // fails the others.
        int found = 0;
        for (const auto& side : video[0].value("side_data_list", nlohmann::json::array()))
            if (side.contains("rotation")) found = side["rotation"].get<int>();
        // 180 and -180 are the same turn, so either sign is accepted.
        EXPECT_EQ(std::abs(found) == 180 ? 180 : found, rotation);
    }
}

// Refusals: samples out of order, and writing into a folder that does not exist.
TEST(MovieWriter, RefusesWhatWouldCorruptTheFile)
{
    const auto samples = test::encodeSamples(VideoCodecType::h264, 160, 120, 3, 30);
    ASSERT_EQ(samples.size(), 3u);
    test::TemporaryDirectory dir;
    MovieWriter::Settings settings;
    settings.videoFormat = samples.front()->formatDescription();
    // The factory reports the failure in its result, before there is a writer.
    EXPECT_FALSE(MovieWriter::libavFactory()(dir / "missing" / "x.mp4", settings).ok());

    auto writer = MovieWriter::libavFactory()(dir / "x.mp4", settings);
    ASSERT_TRUE(writer.ok());
    // Starts with the second sample so that there is an earlier one left to refuse. Video times
    // must strictly rise: after 1/30 s, both 0 and another 1/30 s are turned down.
    EXPECT_TRUE((*writer)->appendVideo(*samples[1], MediaTime(1, 30), true).ok());
    EXPECT_FALSE((*writer)->appendVideo(*samples[0], MediaTime(0, 30), true).ok()) << "earlier sample";
    EXPECT_FALSE((*writer)->appendVideo(*samples[2], MediaTime(1, 30), false).ok()) << "same time";
    // settings.audio was never set, so the file has no track for sound.
    EXPECT_FALSE((*writer)->appendAudio(PCMBuffer::make(AudioFormat{}, 10), MediaTime(1, 30)).ok()) << "no audio track";
    // A refused sample does not put the writer in a failed state; it is still writing.
    EXPECT_EQ((*writer)->status(), MovieWriter::Status::writing);
}

// The file's mode while it is written and once finished: an owner-only file is 0600 whatever
// the umask, and links planted in its place and in its finishing copy's (the name finish()
// uses beside it) are replaced, their targets left as they were; any other file keeps the
// umask's mode.
TEST(MovieWriter, OwnerOnlyFilesAreTheOwnersWhateverTheUmask)
{
    if (!havePeers()) GTEST_SKIP() << "ffprobe/ffmpeg are not installed";
    struct Case {
        bool ownerOnly;
        mode_t umask;
        mode_t mode;
    };
    // With umask 0 nothing is masked out, so 0600 has to come from the writer itself. For the
    // ordinary file, 0666 without the bits of 022 gives 0644.
    const Case cases[] = {{true, 022, 0600}, {true, 0, 0600}, {false, 022, 0644}};
    const auto samples = test::encodeSamples(VideoCodecType::h264, 160, 120, 30, 30);
    ASSERT_EQ(samples.size(), 30u);
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "ownerOnly " << c.ownerOnly << ", umask 0" << std::oct << c.umask);
        // The umask belongs to the whole process. The destructor puts the old one back at the end
        // of each round, also when an ASSERT returns early, so later tests are not affected.
        struct UmaskScope {
            mode_t old;
            ~UmaskScope() { ::umask(old); }
        } scope{::umask(c.umask)};
        test::TemporaryDirectory dir;
        const auto path = dir / "clip.mp4";
        const auto victim = dir / "victim";
        if (c.ownerOnly) {
            { std::ofstream(victim) << "theirs"; }
            // The target exists and has known text, so a writer that followed either link would
            // change it.
            std::filesystem::create_symlink(victim, path);
            std::filesystem::create_symlink(victim, dir / ".clip.mp4.finishing");
        }
        MovieWriter::Settings settings;
        settings.videoFormat = samples.front()->formatDescription();
        settings.ownerOnly = c.ownerOnly;
        auto writer = MovieWriter::libavFactory()(path, settings);
        ASSERT_TRUE(writer.ok()) << writer.error().message;
        for (const auto& sample : samples)
            ASSERT_TRUE((*writer)->appendVideo(*sample, sample->presentationTimeStamp(),
                                               !sample->attachments().count("NotSync")).ok());
        // symlink_status() looks at the path itself and does not follow it, so a link still in
        // place would show as a link and not as a regular file.
        const auto writing = std::filesystem::symlink_status(path);
        EXPECT_TRUE(std::filesystem::is_regular_file(writing)) << "while writing";
        EXPECT_EQ(mode_t(writing.permissions()), c.mode) << "while writing";
        ASSERT_TRUE((*writer)->finish(std::nullopt).ok());

        // Checked again because finish() puts another file in this place, and that one needs the
        // right mode of its own.
        const auto finished = std::filesystem::symlink_status(path);
        EXPECT_TRUE(std::filesystem::is_regular_file(finished)) << "finished";
        EXPECT_EQ(mode_t(finished.permissions()), c.mode) << "finished";
        const auto boxes = test::topLevelBoxes(path);
        EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << "the ordinary copy replaced the fragments";
        EXPECT_TRUE(test::decodesWhole(path));
        if (c.ownerOnly) {
            std::ifstream in(victim);
            EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == "theirs") << "the link's target was written";
        }
    }
}

} // namespace
} // namespace velmora
