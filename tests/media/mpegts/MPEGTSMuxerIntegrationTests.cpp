// Our muxer's streams as real peers read them: ffprobe (PIDs, codecs, PTS), tstools (stream
// types, PCR against PTS), ffmpeg (a full decode that stops at the first error) and GStreamer's
// tsdemux.
#include "Velmora/media/mpegts/MPEGTSMuxer.h"

#include "Velmora/media/StreamingQualityPreset.h"
#include "base/Log.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/ElementaryStreams.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace velmora {
namespace {

using test::AccessUnit;
using test::FixtureCodec;

struct Combination {
    const char* name;
    FixtureCodec video;
    FixtureCodec audio;
};

std::ostream& operator<<(std::ostream& out, const Combination& c) { return out << c.name; }

// Where the encoders' units would start: a raw clock far from zero, which the muxer rebases.
constexpr std::int64_t rawBase = 900'000;

struct Muxed {
    std::filesystem::path file;
    std::vector<AccessUnit> video;
    std::vector<AccessUnit> audio;
};

// Muxes the units in PTS order, as the encoders would hand them over, moving the clock with
// the media so the tables repeat as in a live stream. `pictureFirst`: the first picture is
// handed over before everything else (sound stamped before it comes after it, as in a file).
void muxToFile(const TransportProfile& profile, const std::vector<AccessUnit>& video, const std::vector<AccessUnit>& audio,
               const std::filesystem::path& file, MPEGTSMuxer::TimeBase timeBase = MPEGTSMuxer::TimeBase::firstUnit,
               bool pictureFirst = false)
{
    TestClock clock;
    std::ofstream out(file, std::ios::binary);
    std::mutex mutex; // guards out
    auto muxer = MPEGTSMuxer::make(profile, clock, timeBase);
    muxer->setPacketHandler([&](const MPEGTSMuxer::Packet& p) {
        std::lock_guard lock(mutex);
        out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    });
    muxer->emitTables(true);
    std::size_t v = 0;
    std::size_t a = 0;
    std::int64_t now = rawBase;
    while (v < video.size() || a < audio.size()) {
        const bool takeVideo = a == audio.size() || (v < video.size() && video[v].pts <= audio[a].pts)
                               || (pictureFirst && v == 0 && !video.empty());
        const AccessUnit& unit = takeVideo ? video[v++] : audio[a++];
        muxer->emitTables(false); // lets the queue catch up before the clock moves
        clock.advance(std::chrono::microseconds((unit.pts - now) * 100 / 9));
        now = unit.pts;
        if (takeVideo) {
            muxer->appendVideo({unit.data, unit.pts, unit.isKeyFrame, profile.video.codec});
        } else {
            muxer->appendAudio({unit.data, unit.pts});
        }
    }
    muxer->stop();
}

TransportProfile profileFor(const Combination& c)
{
    TransportProfile profile;
    profile.video.codec = c.video == FixtureCodec::h264 ? TransportProfile::VideoCodec::h264 : TransportProfile::VideoCodec::hevc;
    profile.video.hdrEnabled = c.video == FixtureCodec::hevcMain10;
    profile.audio.codec = c.audio == FixtureCodec::opus ? TransportProfile::AudioCodec::opus : TransportProfile::AudioCodec::aac;
    return profile;
}

// Quiet logs, a temporary folder, and a skip when a peer the test reads the stream with is missing.
template <typename Param>
class PeerCheckedTest : public ::testing::TestWithParam<Param> {
protected:
    explicit PeerCheckedTest(std::vector<const char*> peers) : peers_(std::move(peers)) {}
    void SetUp() override
    {
        ::setenv("VELMORA_VERBOSE_LOGS", "0", 1);
        log::setSink([](log::Stream, std::string_view) {});
        for (const char* tool : peers_)
            if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed: the stream cannot be checked";
    }
    void TearDown() override { log::setSink({}); }

    test::TemporaryDirectory dir;

private:
    std::vector<const char*> peers_;
};

class MPEGTSMuxerIntegrationTest : public PeerCheckedTest<Combination> {
protected:
    MPEGTSMuxerIntegrationTest() : PeerCheckedTest({"ffmpeg", "ffprobe"}) {}

    Muxed make(const Combination& c)
    {
        Muxed m;
        std::string error;
        const auto videoFile = test::makeElementaryStream(c.video, dir.path(), {}, &error);
        if (!videoFile) ADD_FAILURE() << "ffmpeg could not encode the video: " << error;
        const auto audioFile = test::makeElementaryStream(c.audio, dir.path(), {}, &error);
        if (!audioFile) ADD_FAILURE() << "ffmpeg could not encode the audio: " << error;
        if (!videoFile || !audioFile) return m;
        m.video = test::readAccessUnits(*videoFile, test::ticksPerUnit(c.video), rawBase);
        m.audio = test::readAccessUnits(*audioFile, test::ticksPerUnit(c.audio), rawBase);
        m.file = dir / "out.ts";
        muxToFile(profileFor(c), m.video, m.audio, m.file);
        return m;
    }
};

// ffprobe finds one program with our PIDs and codecs and every unit at its rebased PTS;
// tstools reads the stream types from the PMT.
TEST_P(MPEGTSMuxerIntegrationTest, FFprobeSeesPIDsCodecsAndPTS)
{
    const Combination c = GetParam();
    const Muxed m = make(c);
    ASSERT_FALSE(m.video.empty());
    ASSERT_FALSE(m.audio.empty());

    const auto streams = test::runCommand("ffprobe -v error -show_streams -show_programs -of json " +
                                          test::shellQuote(m.file.string()));
    ASSERT_EQ(streams.exitCode, 0);
    const auto info = nlohmann::json::parse(streams.output);
    ASSERT_EQ(info["programs"].size(), 1u);
    EXPECT_EQ(info["programs"][0]["program_id"], 1);
    EXPECT_EQ(info["programs"][0]["pmt_pid"], 0x1000);
    EXPECT_EQ(info["programs"][0]["pcr_pid"], 0x100);
    std::map<std::string, nlohmann::json> byPID;
    for (const auto& s : info["streams"]) byPID[s["id"].get<std::string>()] = s;
    ASSERT_EQ(byPID.size(), 2u);
    const bool main10 = c.video == FixtureCodec::hevcMain10;
    EXPECT_EQ(byPID["0x100"]["codec_name"], c.video == FixtureCodec::h264 ? "h264" : "hevc");
    EXPECT_EQ(byPID["0x101"]["codec_name"], c.audio == FixtureCodec::opus ? "opus" : "aac");
    if (main10) {
        EXPECT_EQ(byPID["0x100"]["profile"], "Main 10");
        EXPECT_EQ(byPID["0x100"]["pix_fmt"], "yuv420p10le");
    }
    if (c.audio == FixtureCodec::opus) {
        EXPECT_EQ(byPID["0x101"]["channels"], 2);
    }

    const auto packets = test::runCommand("ffprobe -v error -show_packets -show_entries packet=stream_index,pts -of json " +
                                          test::shellQuote(m.file.string()));
    ASSERT_EQ(packets.exitCode, 0);
    std::map<int, std::string> pidOfIndex;
    for (const auto& s : info["streams"]) pidOfIndex[s["index"].get<int>()] = s["id"].get<std::string>();
    std::map<std::string, std::vector<std::int64_t>> seen;
    const auto listed = nlohmann::json::parse(packets.output);
    for (const auto& p : listed["packets"])
        seen[pidOfIndex[p["stream_index"].get<int>()]].push_back(p["pts"].get<std::int64_t>());
    std::vector<std::int64_t> expectedVideo, expectedAudio;
    for (const auto& u : m.video) expectedVideo.push_back(u.pts - rawBase);
    for (const auto& u : m.audio) expectedAudio.push_back(u.pts - rawBase);
    EXPECT_EQ(seen["0x100"], expectedVideo);
    EXPECT_EQ(seen["0x101"], expectedAudio);

    if (!test::haveProgram("tsinfo")) GTEST_SKIP() << "tsinfo (tstools) is not installed: stream types not checked";
    const auto tables = test::runCommand("tsinfo -max 100000 " + test::shellQuote(m.file.string()));
    const char* videoType = c.video == FixtureCodec::h264 ? "1b" : "24";
    const char* audioType = c.audio == FixtureCodec::opus ? "06" : "0f";
    EXPECT_TRUE(std::regex_search(tables.output, std::regex(std::string("PID 0100 \\( 256\\) -> Stream type ") + videoType)))
        << tables.output;
    EXPECT_TRUE(std::regex_search(tables.output, std::regex(std::string("PID 0101 \\( 257\\) -> Stream type ") + audioType)))
        << tables.output;
    EXPECT_TRUE(std::regex_search(tables.output, std::regex("Program 1 -> PID 1000")));
    if (c.audio == FixtureCodec::opus) {
        EXPECT_NE(tables.output.find("ES info (10 bytes): 05 04 4f 70 75 73 7f 02 80 02"), std::string::npos);
    }
}

// ffmpeg decodes all of it, stopping at the first error it would meet.
TEST_P(MPEGTSMuxerIntegrationTest, FFmpegDecodesWithoutError)
{
    const Muxed m = make(GetParam());
    ASSERT_FALSE(m.video.empty());
    const auto decode = test::runCommand("ffmpeg -nostdin -v error -xerror -i " + test::shellQuote(m.file.string()) +
                                             " -map 0 -f null -",
                                         120, true);
    EXPECT_EQ(decode.exitCode, 0) << decode.output;
    EXPECT_EQ(decode.output, "") << "ffmpeg reported problems";
}

// GStreamer's tsdemux hands the elementary streams on: the video parser gets every byte and
// the audio decodes (Opus through opusdec, AAC through faad).
TEST_P(MPEGTSMuxerIntegrationTest, GStreamerTsdemuxReadsIt)
{
    const Combination c = GetParam();
    if (!test::haveProgram("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
    const bool opus = c.audio == FixtureCodec::opus;
    const std::string decoder = opus ? "opusparse ! opusdec" : "aacparse ! faad";
    const std::string videoParser = c.video == FixtureCodec::h264 ? "h264parse" : "h265parse";
    if (test::runCommand("gst-inspect-1.0 tsdemux && gst-inspect-1.0 " + videoParser + " && gst-inspect-1.0 " +
                         (opus ? "opusdec" : "faad"))
            .exitCode != 0)
        GTEST_SKIP() << "GStreamer lacks tsdemux, " << videoParser << " or the audio decoder";
    const Muxed m = make(c);
    ASSERT_FALSE(m.video.empty());
    const auto pcm = dir / "audio.raw";
    const auto es = dir / "video.es";
    const auto run = test::runCommand("gst-launch-1.0 -q filesrc location=" + test::shellQuote(m.file.string()) +
                                          " ! tsdemux name=d d. ! queue ! " + decoder +
                                          " ! audio/x-raw,format=S16LE,channels=2 ! filesink location=" +
                                          test::shellQuote(pcm.string()) + " d. ! queue ! " + videoParser +
                                          " ! filesink location=" + test::shellQuote(es.string()),
                                      120, true);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::size_t videoBytes = 0;
    for (const auto& u : m.video) videoBytes += u.data.size();
    EXPECT_GE(std::filesystem::file_size(es), videoBytes);
    const std::size_t samplesPerUnit = opus ? 960 : 1024;
    const std::size_t expectedPCM = m.audio.size() * samplesPerUnit * 4;
    // Decoders trim their priming samples: allow two units of difference.
    EXPECT_GE(std::filesystem::file_size(pcm) + 2 * samplesPerUnit * 4, expectedPCM);
    EXPECT_LE(std::filesystem::file_size(pcm), expectedPCM);
}

// The PCR values of the PCR PID (0x100), in stream order, in 90 kHz ticks (the base; our
// extension is always 0).
std::vector<std::int64_t> pcrsOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> b(std::istreambuf_iterator<char>(in), {});
    std::vector<std::int64_t> out;
    for (std::size_t at = 0; at + 188 <= b.size(); at += 188) {
        const std::uint8_t* p = b.data() + at;
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        if (pid != 0x100 || (p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) continue;
        out.push_back((std::int64_t(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) | (p[9] << 1) | (p[10] >> 7));
    }
    return out;
}

// Read by tstools, no unit of `file` arrives after its decode time, and there is sound; its
// PCRs (one per picture) neither go back nor leave more than 100 ms between them; ffprobe
// reads it without a complaint. Returns the PCRs.
std::vector<std::int64_t> expectTimelyUnitsAndASteadyPCR(const std::filesystem::path& file, std::size_t pictures)
{
    const auto report = test::runCommand("tsreport -b " + test::shellQuote(file.string()), 120, true);
    EXPECT_EQ(report.exitCode, 0) << report.output;
    EXPECT_EQ(report.output.find("DTS < PCR"), std::string::npos) << report.output;
    EXPECT_EQ(report.output.find("is not more than previous PCR"), std::string::npos) << report.output;
    EXPECT_NE(report.output.find("Stream 1: PID 0101"), std::string::npos) << report.output;

    const auto pcrs = pcrsOf(file);
    EXPECT_EQ(pcrs.size(), pictures);
    for (std::size_t i = 1; i < pcrs.size(); ++i) {
        EXPECT_GE(pcrs[i], pcrs[i - 1]) << i;
        EXPECT_LE(pcrs[i] - pcrs[i - 1], 9000) << i;
    }

    const auto probe = test::runCommand("ffprobe -v error -show_packets -of csv " + test::shellQuote(file.string()) +
                                            " > /dev/null",
                                        120, true);
    EXPECT_EQ(probe.exitCode, 0);
    EXPECT_EQ(probe.output, "") << "ffprobe reported problems";
    return pcrs;
}

class MPEGTSMuxerPCRIntegrationTest : public PeerCheckedTest<StreamingQualityPreset> {
protected:
    MPEGTSMuxerPCRIntegrationTest() : PeerCheckedTest({"ffmpeg", "ffprobe", "tsreport"}) {}
};

// The PCR used to equal the PTS of the frame it opened, so by the PCR every unit was due the
// moment it arrived, or earlier: a decoder that follows the PCR got every frame and sound late,
// and tstools' buffering report flagged every unit "DTS < PCR". At each preset's bitrate (the
// preset's picture size, H.264 with Opus as the app sends them) no unit may be late by the PCR,
// the PCR never goes back and comes at least every 100 ms, and ffprobe still reads the stream
// without a complaint.
TEST_P(MPEGTSMuxerPCRIntegrationTest, NoUnitIsLateByThePCR)
{
    const StreamingQualityPreset preset = GetParam();
    test::FixtureOptions options;
    options.width = width(preset);
    options.height = height(preset);
    options.videoBitrate = videoBitrate(preset);
    std::string error;
    const auto videoFile = test::makeElementaryStream(FixtureCodec::h264, dir.path(), options, &error);
    ASSERT_TRUE(videoFile) << "ffmpeg could not encode the video: " << error;
    const auto audioFile = test::makeElementaryStream(FixtureCodec::opus, dir.path(), options, &error);
    ASSERT_TRUE(audioFile) << "ffmpeg could not encode the audio: " << error;
    const auto video = test::readAccessUnits(*videoFile, test::ticksPerUnit(FixtureCodec::h264), rawBase);
    const auto audio = test::readAccessUnits(*audioFile, test::ticksPerUnit(FixtureCodec::opus), rawBase);
    ASSERT_GT(video.size(), 30u);
    TransportProfile profile;
    profile.video.codec = TransportProfile::VideoCodec::h264;
    profile.video.bitrate = videoBitrate(preset);
    profile.audio.codec = TransportProfile::AudioCodec::opus;
    const auto file = dir / "out.ts";
    muxToFile(profile, video, audio, file);

    expectTimelyUnitsAndASteadyPCR(file, video.size());
}

// The fault: units handed over in file order (sound stamped before the first picture, handed
// over after it) had their sound clamped to PTS 0 while the PCR was already past it, so the
// sound arrived late and out of step with the pictures. The stream's time now starts at its
// earliest unit: with sound first or pictures first, AAC or Opus, the sound keeps its time
// against the pictures (ffprobe), no unit arrives after its decode time and the PCR neither
// goes back nor leaps (tstools), and ffmpeg reads it all without a complaint.
TEST(MPEGTSMuxerTimeBaseIntegrationTest, SoundStampedBeforeTheFirstPictureKeepsItsTime)
{
    struct Case {
        const char* name;
        FixtureCodec audio;
        bool pictureFirst;
    };
    const Case cases[] = {
        {"AAC, sound handed over first", FixtureCodec::aac, false},
        {"AAC, the first picture handed over first", FixtureCodec::aac, true},
        {"Opus, sound handed over first", FixtureCodec::opus, false},
        {"Opus, the first picture handed over first", FixtureCodec::opus, true},
    };
    for (const char* tool : {"ffmpeg", "ffprobe", "tsreport"})
        if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed: the stream cannot be checked";
    ::setenv("VELMORA_VERBOSE_LOGS", "0", 1);
    log::setSink([](log::Stream, std::string_view) {});
    test::TemporaryDirectory dir;
    constexpr std::int64_t soundLead = 9000; // the sound starts 0.1 s before the first picture
    std::string error;
    const auto videoFile = test::makeElementaryStream(FixtureCodec::h264, dir.path(), {}, &error);
    ASSERT_TRUE(videoFile) << "ffmpeg could not encode the video: " << error;
    const auto video = test::readAccessUnits(*videoFile, test::ticksPerUnit(FixtureCodec::h264), rawBase);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto audioFile = test::makeElementaryStream(c.audio, dir.path(), {}, &error);
        ASSERT_TRUE(audioFile) << "ffmpeg could not encode the audio: " << error;
        const auto audio = test::readAccessUnits(*audioFile, test::ticksPerUnit(c.audio), rawBase - soundLead);
        ASSERT_GT(audio.size(), 20u);
        const auto file = dir / "out.ts";
        muxToFile(profileFor({c.name, FixtureCodec::h264, c.audio}), video, audio, file,
                  MPEGTSMuxer::TimeBase::earliestOfBoth, c.pictureFirst);

        // Each stream's PTS as written, in ticks, in stream order.
        std::map<int, std::vector<std::int64_t>> pts;
        const auto packets = test::runCommand("ffprobe -v error -show_entries packet=stream_index,pts -of csv=p=0 " +
                                              test::shellQuote(file.string()), 120, true);
        ASSERT_EQ(packets.exitCode, 0) << packets.output;
        std::istringstream lines(packets.output);
        for (std::string line; std::getline(lines, line);) {
            int stream = -1;
            long long value = 0;
            if (std::sscanf(line.c_str(), "%d,%lld", &stream, &value) == 2) pts[stream].push_back(value);
        }
        ASSERT_EQ(pts[0].size(), video.size());
        ASSERT_EQ(pts[1].size(), audio.size());
        EXPECT_EQ(pts[1].front(), 0) << "the earliest unit starts the stream";
        EXPECT_EQ(pts[0].front() - pts[1].front(), soundLead) << "the sound lost its time against the pictures";
        for (std::size_t i = 1; i < pts[1].size(); ++i)
            EXPECT_EQ(pts[1][i] - pts[1][i - 1], audio[i].pts - audio[i - 1].pts) << "sound unit " << i;

        const auto pcrs = expectTimelyUnitsAndASteadyPCR(file, video.size());
        ASSERT_FALSE(pcrs.empty());
        EXPECT_LE(pcrs.front(), pts[0].front());
    }
    log::setSink({});
}

INSTANTIATE_TEST_SUITE_P(Presets, MPEGTSMuxerPCRIntegrationTest, ::testing::ValuesIn(streaming_quality_preset::allCases),
                         [](const auto& param) { return rawValue(param.param); });

INSTANTIATE_TEST_SUITE_P(Codecs, MPEGTSMuxerIntegrationTest,
                         ::testing::Values(Combination{"H264_AAC", FixtureCodec::h264, FixtureCodec::aac},
                                           Combination{"H264_Opus", FixtureCodec::h264, FixtureCodec::opus},
                                           Combination{"HEVC_Opus", FixtureCodec::hevc, FixtureCodec::opus},
                                           Combination{"HEVCMain10_AAC", FixtureCodec::hevcMain10, FixtureCodec::aac}),
                         [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace velmora
