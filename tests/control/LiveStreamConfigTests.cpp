/*
 * Checks how a quality preset and the stored settings become the SRT configuration a stream starts
 * with, and how a running configuration moves to another preset. Cases fill a StreamStart, pass it
 * to streamStartConfig and read the resulting fields; the live change takes such a result as its
 * input, which shows what survives the switch. Frame rate, stream path, HDR notice and playback
 * address are checked as plain functions of their arguments.
 */
#include "Velmora/control/LiveStreamConfig.h"

#include "Velmora/media/SRTContribution.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using Q = StreamingQualityPreset;

// Leaves the other fields at their defaults, so each test sets just what its result depends on.
StreamStart startOf(Q quality, StreamingVideoCodec stored)
{
    StreamStart start;
    start.quality = quality;
    start.storedCodec = stored;
    return start;
}

TEST(LiveStreamConfig, FrameRateOfEachPreset)
{
    struct Case {
        Q quality;
        bool screen;
        std::optional<int> camera;
        int fps;
    };
    // Mobile gives 30 with a 60 fps camera or with none, studio lowers 60 to 30 but keeps 24, and
    // wifi follows the camera, 120 included, falling back to 60 without one. A screen source at
    // wifi gives 60 even though the camera says 24.
    const std::vector<Case> cases = {
        {Q::mobile, false, 60, 30}, {Q::mobile, false, std::nullopt, 30}, {Q::studio, false, 24, 24},
        {Q::studio, false, 60, 30}, {Q::wifi, true, 24, 60},               {Q::wifi, false, std::nullopt, 60},
        {Q::wifi, false, 120, 120},  {Q::wifi, false, 25, 25},
    };
    for (const auto& c : cases)
        EXPECT_EQ(streamFrameRate(c.quality, c.screen, c.camera), c.fps)
            << rawValue(c.quality) << " screen=" << c.screen << " camera=" << c.camera.value_or(-1);
}

TEST(LiveStreamConfig, StreamPathNamesSomeonesStreamOrNothing)
{
    // A given path is used unchanged, and the room name is placed between kivo-camera and live
    // when there is none. An empty given path yields nothing; it does not fall back to the room.
    EXPECT_EQ(liveStreamPath(std::nullopt, "studio-a"), "kivo-camera/studio-a/live");
    EXPECT_EQ(liveStreamPath(std::string("abc/def"), "studio-a"), "abc/def");
    EXPECT_EQ(liveStreamPath(std::nullopt, ""), std::nullopt) << "would publish to kivo-camera//live";
    EXPECT_EQ(liveStreamPath(std::string(""), "studio-a"), std::nullopt) << "would publish to the bare publish:";
}

TEST(LiveStreamConfig, MobileStart)
{
    StreamStart start = startOf(Q::mobile, StreamingVideoCodec::h264);
    start.cameraFrameRate = 60;
    start.host = "ingest.example";
    start.streamPath = "abc/def";
    const SRTConfig c = streamStartConfig(start);
    EXPECT_EQ(c.streamKey, "publish:abc/def");
    EXPECT_EQ(c.host, "ingest.example");
    EXPECT_EQ(c.port, 8890);
    EXPECT_EQ(c.width, 1280);
    EXPECT_EQ(c.height, 720);
    EXPECT_EQ(c.bitrate, 1000000);
    EXPECT_EQ(c.fps, 30);
    EXPECT_EQ(c.latencyMicros, 600000);
    EXPECT_EQ(c.videoCodec, StreamingVideoCodec::hevc) << "mobile streams HEVC whatever was stored";
    EXPECT_EQ(c.audioCodec, SRTAudioCodec::opus);
    EXPECT_FALSE(c.adaptiveBitrate);
}

TEST(LiveStreamConfig, StudioStartFromTheScreenInPQ)
{
    StreamStart start = startOf(Q::studio, StreamingVideoCodec::h264);
    start.isScreenSource = true;
    start.isHLGEnabled = true;
    start.screenPQ = true;
    start.streamPath = "kivo-camera/r/live";
    const SRTConfig c = streamStartConfig(start);
    EXPECT_EQ(c.width, 3840);
    EXPECT_EQ(c.bitrate, 15000000);
    EXPECT_EQ(c.latencyMicros, 200000);
    // Studio keeps the stored h264, where mobile replaces it with HEVC.
    EXPECT_EQ(c.videoCodec, StreamingVideoCodec::h264);
    EXPECT_TRUE(c.pqEnabled);
    EXPECT_TRUE(c.hlgEnabled);
    EXPECT_FALSE(c.logEnabled);
}

TEST(LiveStreamConfig, LiveQualityChangeKeepsTheRunningStreamsTransport)
{
    StreamStart start = startOf(Q::mobile, StreamingVideoCodec::h264);
    start.streamPath = "p";
    // HLG is off at the start, so the hlgEnabled expected at the end is not simply carried over.
    start.isHLGEnabled = false;
    SRTConfig running = streamStartConfig(start);
    running.pqEnabled = true; // any HDR flag keeps HDR on
    const SRTConfig c = liveQualityConfig(running, Q::wifi, 60);
    EXPECT_EQ(c.width, 1920);
    EXPECT_EQ(c.bitrate, 8000000);
    EXPECT_EQ(c.fps, 60);
    EXPECT_EQ(c.qualityPreset, Q::wifi);
    EXPECT_EQ(c.latencyMicros, 600000) << "the mobile latency is not re-applied";
    // The stream began as mobile with h264 stored, so HEVC here is the running codec kept across
    // the change.
    EXPECT_EQ(c.videoCodec, StreamingVideoCodec::hevc);
    EXPECT_EQ(c.streamKey, "publish:p");
    EXPECT_TRUE(c.hlgEnabled);
}

TEST(LiveStreamConfig, HdrNoticeAndPlaybackAddress)
{
    EXPECT_EQ(hdrUnavailableNotice(Q::studio), "HDR isn\u2019t available at 4K. Stop streaming to switch to SDR.");
    EXPECT_EQ(hdrUnavailableNotice(Q::mobile), "HDR isn\u2019t available at Mobile. Stop streaming to switch to SDR.");
    EXPECT_EQ(hdrUnavailableNotice(Q::wifi), "HDR isn\u2019t available at Wifi. Stop streaming to switch to SDR.");
    // The space is escaped while the slashes stay separators.
    EXPECT_EQ(whepURL("play.example", "kivo-camera/My Room/live"), "https://play.example/kivo-camera/My%20Room/live/whep");
}

} // namespace
} // namespace velmora
