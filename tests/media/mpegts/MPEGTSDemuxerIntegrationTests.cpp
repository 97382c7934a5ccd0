// Our demuxer against transport streams that ffmpeg and GStreamer write, checked against what
// ffprobe lists.
#include "Velmora/media/mpegts/MPEGTSDemuxer.h"

#include "base/Log.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>

namespace velmora {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Unit {
    std::int64_t pts;
    Bytes data;
    bool startsPES = true; // ffprobe gives a file position to the first packet of each PES only
    bool operator==(const Unit& other) const { return pts == other.pts && data == other.data; }
};

std::ostream& operator<<(std::ostream& out, const Unit& u) { return out << u.pts << "/" << u.data.size() << " bytes"; }

// A unit's bytes without the zeros at either end. ffmpeg's HEVC parser counts the leading zero
// of a 4-byte start code to the unit before it; the bytes in between are the same.
Unit unit(std::int64_t pts, std::span<const std::uint8_t> data)
{
    std::size_t begin = 0;
    std::size_t end = data.size();
    while (begin < end && data[begin] == 0) ++begin;
    while (end > begin && data[end - 1] == 0) --end;
    return {pts, Bytes(data.begin() + static_cast<long>(begin), data.begin() + static_cast<long>(end))};
}

// The bytes of ffprobe's hex dump: lines of an offset, ": ", up to eight groups of four hex
// digits in 40 columns, then the bytes as text.
Bytes fromHexDump(const std::string& dump)
{
    Bytes out;
    std::istringstream lines(dump);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string hex = line.substr(colon + 2, 40);
        for (std::size_t i = 0; i + 1 < hex.size();) {
            if (hex[i] == ' ') {
                ++i;
                continue;
            }
            out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            i += 2;
        }
    }
    return out;
}

struct Case {
    const char* name;
    const char* videoEncoder; // ffmpeg arguments
    const char* audioEncoder;
    const char* muxerOptions;
    bool opus;
    bool audioGrouped;               // ffmpeg puts several audio packets in one PES
    const char* parser = nullptr;    // set: ffmpeg writes the video alone, GStreamer's mpegtsmux muxes it
};

std::ostream& operator<<(std::ostream& out, const Case& c) { return out << c.name; }

class MPEGTSDemuxerIntegrationTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        log::setSink([](log::Stream, std::string_view) {});
        for (const char* tool : {"ffmpeg", "ffprobe"})
            if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed: no reference stream";
    }
    void TearDown() override { log::setSink({}); }

    test::TemporaryDirectory dir;
};

// Fed in chunks of random sizes, the demuxer delivers every access unit ffprobe lists, with the
// same bytes (start-code zeros aside) and the same PTS, except the last audio PES (it waits for
// a successor) and the last picture when nothing shows its end. Opus packets come out one by
// one also where ffmpeg groups several in one PES (only the first of each used to); AAC never
// comes out. Fed packet by packet, as a live link brings them, nearly every picture comes out
// with its own last packet, before the next picture begins: these writers stuff the last
// packet of each PES, and only a picture that fills its last packet exactly has to wait.
TEST_P(MPEGTSDemuxerIntegrationTest, MatchesFFprobe)
{
    const Case c = GetParam();
    const auto file = dir / "stream.ts";
    if (c.parser) {
        if (!test::haveProgram("gst-launch-1.0")) GTEST_SKIP() << "gst-launch-1.0 is not installed";
        const auto elementary = dir / "video.es";
        const bool hevc = std::string(c.videoEncoder).find("libx265") != std::string::npos;
        const auto encode = test::runCommand(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 "
                                                         "-t 2 -an ") +
                                                 c.videoEncoder + (hevc ? " -f hevc " : " -f h264 ") +
                                                 test::shellQuote(elementary.string()),
                                             120, true);
        ASSERT_EQ(encode.exitCode, 0) << encode.output;
        const auto mux = test::runCommand("gst-launch-1.0 -q filesrc location=" + test::shellQuote(elementary.string()) +
                                              " ! " + c.parser + " ! mpegtsmux ! filesink location=" +
                                              test::shellQuote(file.string()),
                                          120, true);
        ASSERT_EQ(mux.exitCode, 0) << mux.output;
    } else {
        const auto encode = test::runCommand(
            std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 -f lavfi -i "
                        "sine=frequency=440:sample_rate=48000 -t 2 -ac 2 ") +
                c.videoEncoder + " " + c.audioEncoder + " " + c.muxerOptions + " -f mpegts " +
                test::shellQuote(file.string()),
            120, true);
        ASSERT_EQ(encode.exitCode, 0) << encode.output;
    }

    const auto probe = test::runCommand("ffprobe -v error -show_streams -show_packets -show_data -show_entries "
                                        "stream=index,id,codec_type:packet=stream_index,pts,pos,data -of json " +
                                        test::shellQuote(file.string()));
    ASSERT_EQ(probe.exitCode, 0);
    const auto listed = nlohmann::json::parse(probe.output);
    std::map<int, std::string> kindOfIndex; // "video" or "audio"
    for (const auto& s : listed["streams"]) kindOfIndex[s["index"].get<int>()] = s["codec_type"].get<std::string>();
    std::map<std::string, std::vector<Unit>> reference;
    for (const auto& p : listed["packets"]) {
        Unit u = unit(p["pts"].get<std::int64_t>(), fromHexDump(p["data"].get<std::string>()));
        u.startsPES = p.contains("pos");
        reference[kindOfIndex[p["stream_index"].get<int>()]].push_back(std::move(u));
    }
    ASSERT_GT(reference["video"].size(), 30u);
    if (!c.parser) {
        ASSERT_GT(reference["audio"].size(), 30u);
    }

    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> stream(std::istreambuf_iterator<char>(in), {});
    std::mt19937 random(2024);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        MPEGTSDemuxer demuxer;
        std::vector<Unit> video, audio;
        std::vector<MPEGTSDemuxer::VideoCodec> codecs;
        std::vector<std::size_t> fedWhenOut; // bytes fed when each picture came out
        std::size_t fed = 0;
        demuxer.onVideoFrame = [&](std::span<const std::uint8_t> d, std::int64_t pts) {
            video.push_back(unit(pts, d));
            fedWhenOut.push_back(fed);
        };
        demuxer.onAudioPacket = [&](std::span<const std::uint8_t> d, std::int64_t pts) { audio.push_back(unit(pts, d)); };
        demuxer.onVideoCodec = [&](MPEGTSDemuxer::VideoCodec codec) { codecs.push_back(codec); };
        // The last round feeds whole packets, one at a time.
        const std::size_t maxChunk = round == 0 ? 200 : round == 1 ? 2000 : 70000;
        for (std::size_t at = 0; at < stream.size();) {
            const std::size_t n = round == 3 ? 188
                                             : std::min(std::uniform_int_distribution<std::size_t>(1, maxChunk)(random),
                                                        stream.size() - at);
            fed = at + n;
            demuxer.feed(std::span(stream).subspan(at, n));
            at += n;
        }
        ASSERT_EQ(codecs.size(), 1u);
        EXPECT_EQ(MPEGTSDemuxer::name(codecs[0]), std::string(c.videoEncoder).find("libx265") != std::string::npos ? "hevc" : "h264");

        const auto& expectedVideo = reference["video"];
        ASSERT_GE(video.size() + 1, expectedVideo.size());
        EXPECT_EQ(video, std::vector(expectedVideo.begin(), expectedVideo.begin() + static_cast<long>(video.size())));
        if (round == 3) {
            // Where each picture's PES begins; a picture out before the next one begins came
            // out with its own packets.
            std::vector<std::size_t> starts;
            for (const auto& p : listed["packets"])
                if (kindOfIndex[p["stream_index"].get<int>()] == "video" && p.contains("pos"))
                    starts.push_back(static_cast<std::size_t>(std::stoll(p["pos"].get<std::string>())));
            std::size_t early = 0;
            for (std::size_t i = 0; i + 1 < starts.size() && i < fedWhenOut.size(); ++i)
                if (fedWhenOut[i] <= starts[i + 1]) ++early;
            // The first picture waits: the writer has yet to show that it stuffs only ends.
            EXPECT_GE(early + 4, starts.size()) << early << " of " << starts.size() << " pictures came out early";
        }
        if (!c.opus) {
            EXPECT_TRUE(audio.empty());
            continue;
        }
        auto expectedAudio = reference["audio"];
        while (!expectedAudio.back().startsPES) expectedAudio.pop_back();
        expectedAudio.pop_back();
        EXPECT_EQ(audio, expectedAudio);
        if (c.audioGrouped) {
            // The grouping is real: fewer PES than packets, and the packets 20 ms apart.
            const auto starts = std::count_if(expectedAudio.begin(), expectedAudio.end(), [](const Unit& u) { return u.startsPES; });
            EXPECT_LT(starts * 2, static_cast<long>(expectedAudio.size()));
            for (std::size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(audio[i].pts - audio[i - 1].pts, 1800) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    FFmpegStreams, MPEGTSDemuxerIntegrationTest,
    ::testing::Values(
        // B-frames: PES headers with a DTS, units out of presentation order.
        Case{"H264_Opus", "-c:v libx264 -preset ultrafast -g 30 -bf 2", "-c:a libopus", "-muxdelay 0", true, false},
        Case{"HEVC_Opus", "-c:v libx265 -preset ultrafast -x265-params keyint=30:pools=2:log-level=error", "-c:a libopus",
             "-muxdelay 0", true, false},
        Case{"H264_AAC", "-c:v libx264 -preset ultrafast -g 30", "-c:a aac", "-muxdelay 0", false, false},
        Case{"H264_OpusGrouped", "-c:v libx264 -preset ultrafast -g 30", "-c:a libopus", "", true, true},
        // GStreamer's mpegtsmux: its own PIDs and PES layout.
        Case{"GStreamer_H264", "-c:v libx264 -preset ultrafast -g 30 -bf 2", "", "", false, false, "h264parse"},
        Case{"GStreamer_HEVC", "-c:v libx265 -preset ultrafast -x265-params keyint=30:pools=2:log-level=error", "", "", false,
             false, "h265parse"}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace velmora
