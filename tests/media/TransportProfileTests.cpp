/*
 * Checks how a stream configuration becomes a transport profile, and the small conversions around
 * it. Most tests take the shared base config, change one or two fields, pass it to
 * TransportProfile::make with a capture orientation and compare the resulting video or audio
 * settings. The others call the video initialiser, the URL builder, the raw value parsers and the
 * 90 kHz tick conversion directly. Where several inputs follow one rule, a table holds them and a
 * loop runs the same expectations on each row.
 */
#include "Velmora/media/MediaTicks.h"
#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/TransportProfile.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

// Base config shared by the tests. Its values are part of their expectations: the URL test spells
// out host, port, stream key and latency, and the HDR test derives its rates from the bitrate of
// 8,000,000. It asks for H.264, so a profile that reports HEVC shows that the codec was
// overridden.
SRTConfig config(StreamingQualityPreset preset, int width, int height)
{
    SRTConfig c;
    c.host = "media.example";
    c.port = 8890;
    c.streamKey = "publish:live/cam-1";
    c.width = width;
    c.height = height;
    c.bitrate = 8'000'000;
    c.fps = 30;
    c.audioCodec = SRTAudioCodec::aac;
    c.latencyMicros = 120000;
    c.qualityPreset = preset;
    c.videoCodec = StreamingVideoCodec::h264;
    return c;
}

// The stored width/height order never matters; the capture orientation alone decides.
TEST(TransportProfile, SizeFollowsOrientation)
{
    struct Case {
        int width, height;
        CaptureVideoOrientation capture;
        Size expected;
        VideoOrientation orientation;
    } cases[] = {
        {1280, 720, CaptureVideoOrientation::landscapeLeft, {1280, 720}, VideoOrientation::landscapeLeft},
        {1280, 720, CaptureVideoOrientation::portrait, {720, 1280}, VideoOrientation::portrait},
        {720, 1280, CaptureVideoOrientation::landscapeRight, {1280, 720}, VideoOrientation::landscapeRight},
        {1920, 1080, CaptureVideoOrientation::portraitUpsideDown, {1080, 1920}, VideoOrientation::portrait},
    };
    for (const auto& c : cases) {
        // Width and height are swapped only when they disagree with the capture orientation:
        // 1280x720 captured in portrait gives 720x1280, and 720x1280 captured in landscapeRight
        // gives 1280x720. The two landscape sides stay distinct in the profile, while
        // portraitUpsideDown becomes plain portrait.
        const auto p = TransportProfile::make(config(StreamingQualityPreset::mobile, c.width, c.height), c.capture);
        EXPECT_EQ(p.video.size, c.expected) << c.width << "x" << c.height;
        EXPECT_EQ(p.video.orientation, c.orientation);
    }
}

// Each preset fixes the bitrate mode, the cap, the keyframe interval and whether HDR may raise the
// rate. Only wifi runs at a constant rate, and it has no cap at all, which is nullopt and not
// zero.
TEST(TransportProfile, PresetRules)
{
    struct Case {
        StreamingQualityPreset preset;
        TransportProfile::Video::BitrateMode mode;
        std::optional<std::int64_t> maximum;
        double keyframeInterval;
        bool boost;
    } cases[] = {
        {StreamingQualityPreset::wifi, TransportProfile::Video::BitrateMode::constant, std::nullopt, 1.0, true},
        {StreamingQualityPreset::mobile, TransportProfile::Video::BitrateMode::average, 1'000'000, 1.0, false},
        {StreamingQualityPreset::studio, TransportProfile::Video::BitrateMode::average, 30'000'000, 2.0, false},
    };
    for (const auto& c : cases) {
        auto cfg = config(c.preset, 1920, 1080);
        cfg.bitrate = 123; // the preset's cap never follows the configured bitrate
        const auto p = TransportProfile::make(cfg, CaptureVideoOrientation::landscapeLeft);
        // The expectations below are the same lines for every row, so the trace is what tells
        // which preset failed.
        SCOPED_TRACE(rawValue(c.preset));
        EXPECT_EQ(p.video.bitrateMode, c.mode);
        EXPECT_EQ(p.video.maximumBitrate, c.maximum);
        EXPECT_EQ(p.video.keyframeIntervalSeconds, c.keyframeInterval);
        EXPECT_EQ(p.video.boostsBitrateForHDR, c.boost);
        // The configured bitrate passes through unchanged, even when it is far below the preset's
        // cap.
        EXPECT_EQ(p.video.bitrate, 123);
    }
}

TEST(TransportProfile, HDRForcesHEVCAndBoostsOnlyOnWifi)
{
    auto cfg = config(StreamingQualityPreset::wifi, 1920, 1080);
    cfg.hlgEnabled = true;
    auto p = TransportProfile::make(cfg, CaptureVideoOrientation::landscapeLeft);
    EXPECT_EQ(p.video.codec, TransportProfile::VideoCodec::hevc);
    EXPECT_TRUE(p.video.hdrEnabled);
    // On wifi HDR adds a quarter: 8,000,000 becomes 10,000,000. The boost appears in
    // effectiveBitrate().
    EXPECT_EQ(p.video.effectiveBitrate(), 10'000'000);

    cfg.qualityPreset = StreamingQualityPreset::mobile;
    p = TransportProfile::make(cfg, CaptureVideoOrientation::landscapeLeft);
    // HLG is still on here, but mobile does not boost, so the configured 8,000,000 stays.
    EXPECT_EQ(p.video.effectiveBitrate(), 8'000'000);

    // PQ without HLG is an output choice, not HDR input: the profile stays SDR.
    cfg = config(StreamingQualityPreset::wifi, 1920, 1080);
    // The config was rebuilt just above, which drops the HLG flag set earlier; otherwise this part
    // would still see HDR input.
    cfg.pqEnabled = true;
    p = TransportProfile::make(cfg, CaptureVideoOrientation::landscapeLeft);
    EXPECT_FALSE(p.video.hdrEnabled);
    EXPECT_EQ(p.video.codec, TransportProfile::VideoCodec::h264);
}

TEST(TransportProfile, AudioIsFixedButForTheCodecAndConversionsGoByCase)
{
    auto cfg = config(StreamingQualityPreset::wifi, 1920, 1080);
    // The same config is reused with only the codec changed, so equal rate, channels and bitrate
    // in both passes show that they do not depend on the codec.
    for (auto [user, profile] : {std::pair{SRTAudioCodec::opus, TransportProfile::AudioCodec::opus},
                                 std::pair{SRTAudioCodec::aac, TransportProfile::AudioCodec::aac}}) {
        cfg.audioCodec = user;
        const auto p = TransportProfile::make(cfg, CaptureVideoOrientation::landscapeLeft);
        EXPECT_EQ(p.audio.codec, profile);
        EXPECT_EQ(p.audio.sampleRate, 48000.0);
        EXPECT_EQ(p.audio.channels, 2);
        EXPECT_EQ(p.audio.bitrate, 128000);
    }
    EXPECT_EQ(transportVideoCodec(StreamingVideoCodec::hevc), TransportProfile::VideoCodec::hevc);
    EXPECT_EQ(transportVideoCodec(StreamingVideoCodec::h264), TransportProfile::VideoCodec::h264);
}

TEST(TransportProfile, VideoInitialiserDefaults)
{
    // Without a size the initialiser picks 1920x1080, and the arguments left out fall back to
    // landscapeLeft, constant bitrate and a one second keyframe interval.
    auto v = TransportProfile::Video::make(std::nullopt, 30, TransportProfile::VideoCodec::h264, 1000);
    EXPECT_EQ(v.size, (Size{1920, 1080}));
    EXPECT_EQ(v.orientation, VideoOrientation::landscapeLeft);
    EXPECT_EQ(v.bitrateMode, TransportProfile::Video::BitrateMode::constant);
    EXPECT_EQ(v.keyframeIntervalSeconds, 1.0);
    // The default size follows the orientation, so portrait gives 1080x1920. HDR replaces the
    // requested H.264 with HEVC here too, so the rule also holds for callers that bypass
    // TransportProfile::make.
    v = TransportProfile::Video::make(std::nullopt, 30, TransportProfile::VideoCodec::h264, 1000, 1.0,
                                      TransportProfile::Video::BitrateMode::constant, std::nullopt,
                                      VideoOrientation::portrait, /*hdrEnabled=*/true);
    EXPECT_EQ(v.size, (Size{1080, 1920}));
    EXPECT_EQ(v.codec, TransportProfile::VideoCodec::hevc);
}

TEST(SRTConfig, URLInsertsFieldsVerbatimWithMicroseconds)
{
    const auto cfg = config(StreamingQualityPreset::wifi, 1920, 1080);
    // The colon and slash of the stream key appear unescaped, and the latency of 120000
    // microseconds is written as it is, not converted to 120 milliseconds.
    EXPECT_EQ(cfg.url(), "srt://media.example:8890?streamid=publish:live/cam-1&latency=120000");
    EXPECT_EQ(TransportProfile::make(cfg, CaptureVideoOrientation::landscapeLeft).targetURL, cfg.url());
}

// The spelling belongs to the type: "HEVC" is a transport codec but not a streaming codec, and
// "Opus" is accepted where "opus" is not. Unknown text gives nullopt. Labels are separate from raw
// values, as studio is shown as "4K".
TEST(RawValues, ExactCaseSensitiveMatching)
{
    EXPECT_EQ(streamingQualityPresetFromRawValue("wifi"), StreamingQualityPreset::wifi);
    EXPECT_EQ(streamingQualityPresetFromRawValue("WIFI"), std::nullopt);
    EXPECT_EQ(streamingQualityPresetFromRawValue("studio"), StreamingQualityPreset::studio);
    EXPECT_EQ(label(StreamingQualityPreset::studio), "4K");
    EXPECT_EQ(label(StreamingQualityPreset::mobile), "MOBILE");
    EXPECT_EQ(streamingVideoCodecFromRawValue("HEVC"), std::nullopt);
    EXPECT_EQ(transportVideoCodecFromRawValue("HEVC"), TransportProfile::VideoCodec::hevc);
    EXPECT_EQ(transportAudioCodecFromRawValue("opus"), std::nullopt);
    EXPECT_EQ(transportAudioCodecFromRawValue("Opus"), TransportProfile::AudioCodec::opus);
    EXPECT_EQ(srtAudioCodecFromRawValue("aac"), SRTAudioCodec::aac);
    EXPECT_EQ(videoOrientationFromRawValue("landscapeRight"), VideoOrientation::landscapeRight);
}

TEST(Ticks90kHz, Table)
{
    // The result is value * 90000 / timescale, cut toward zero: 1/48000 is 1.875 ticks and gives
    // 1. A timescale of zero or below gives 0. The negative nanosecond row guards the direction of
    // the cut, since rounding down would give one tick less, -15,552,000,001.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t value;
        std::int32_t timescale;
        std::int64_t expected;
    } cases[] = {
        {1001, 30000, 3003},
        {1, 48000, 1},
        {-1, 3, -30000},
        {12345, 0, 0},
        {12345, -5, 0},
        {5, 90000, 5},
        // Nanosecond timestamps two days into uptime: value * 90000 exceeds 64 bits.
        {172'800'000'000'000, 1'000'000'000, 15'552'000'000},
        {172'800'000'000'001, 1'000'000'000, 15'552'000'000},
        {-172'800'000'000'001, 1'000'000'000, -15'552'000'000},
        // Beyond the 64-bit tick range the result saturates instead of wrapping.
        {max, 1, max},
    };
    for (const auto& c : cases) EXPECT_EQ(ticks90kHz(c.value, c.timescale), c.expected) << c.value << "/" << c.timescale;
}

} // namespace
} // namespace velmora
