/*
 * Works out the settings of a stream by two routes: Video::make takes separate values and fills in
 * defaults, while TransportProfile::make starts from an SRTConfig and the capture orientation. The
 * second sets the Video fields directly instead of calling the first, so the rule that HDR forces
 * HEVC stands in both and must be changed in both. The names used here ("H264", "HEVC") differ in
 * case from those of StreamingVideoCodec, so text from one set is not found by the other's lookup.
 */
#include "Velmora/media/TransportProfile.h"

#include <algorithm>

namespace velmora {

TransportProfile::Video TransportProfile::Video::make(std::optional<Size> size, int fps, VideoCodec codec,
                                                      std::int64_t bitrate, double keyframeIntervalSeconds,
                                                      BitrateMode bitrateMode, std::optional<std::int64_t> maximumBitrate,
                                                      std::optional<VideoOrientation> orientation, bool hdrEnabled,
                                                      bool boostsBitrateForHDR)
{
    Video v;
    // Settled before the size, whose default depends on it: with neither given, the result is
    // landscapeLeft at 1920 x 1080.
    v.orientation = orientation.value_or(VideoOrientation::landscapeLeft);
    v.size = size.value_or(v.orientation == VideoOrientation::portrait ? Size{1080, 1920} : Size{1920, 1080});
    v.fps = fps;
    v.codec = hdrEnabled ? VideoCodec::hevc : codec;
    v.bitrate = bitrate;
    v.keyframeIntervalSeconds = keyframeIntervalSeconds;
    v.bitrateMode = bitrateMode;
    v.maximumBitrate = maximumBitrate;
    v.hdrEnabled = hdrEnabled;
    v.boostsBitrateForHDR = boostsBitrateForHDR;
    return v;
}

std::int64_t TransportProfile::Video::effectiveBitrate() const
{
    // A bitrate of 8'000'000 becomes 10'000'000 here; the stored field stays as it was, so
    // repeated calls don't add up.
    if (hdrEnabled && boostsBitrateForHDR) return static_cast<std::int64_t>(static_cast<double>(bitrate) * 1.25);
    return bitrate;
}

TransportProfile TransportProfile::make(const SRTConfig& config, CaptureVideoOrientation captureOrientation)
{
    const VideoOrientation orientation = videoOrientation(captureOrientation);
    // The config's sides count only as longer and shorter, whichever way round they come; the
    // capture orientation decides which is the width. So 1920 x 1080 captured in portrait gives
    // 1080 x 1920.
    const int large = std::max(config.width, config.height);
    const int small = std::min(config.width, config.height);
    const Size size = orientation == VideoOrientation::portrait ? Size{double(small), double(large)}
                                                                : Size{double(large), double(small)};

    TransportProfile profile;
    Video& v = profile.video;
    v.size = size;
    v.fps = config.fps;
    v.bitrate = config.bitrate;
    // HLG overrides the user's codec: h264 with hlgEnabled still yields HEVC.
    v.codec = (config.hlgEnabled || config.videoCodec == StreamingVideoCodec::hevc) ? VideoCodec::hevc : VideoCodec::h264;
    v.keyframeIntervalSeconds = config.qualityPreset == StreamingQualityPreset::studio ? 2.0 : 1.0;
    v.bitrateMode = usesConstantBitrate(config.qualityPreset) ? Video::BitrateMode::constant : Video::BitrateMode::average;
    v.maximumBitrate = maximumBitrate(config.qualityPreset);
    v.orientation = orientation;
    v.hdrEnabled = config.hlgEnabled;
    // Permission only: effectiveBitrate() raises the rate when hdrEnabled is set too, so a wifi
    // stream without HLG keeps config.bitrate.
    v.boostsBitrateForHDR = config.qualityPreset == StreamingQualityPreset::wifi;

    profile.audio = Audio{48000.0, 2, 128000, transportAudioCodec(config.audioCodec)};
    profile.targetURL = config.url();
    profile.latencyMicros = config.latencyMicros;
    return profile;
}

std::string rawValue(TransportProfile::VideoCodec codec)
{
    return codec == TransportProfile::VideoCodec::h264 ? "H264" : "HEVC";
}

std::string rawValue(TransportProfile::AudioCodec codec)
{
    return codec == TransportProfile::AudioCodec::aac ? "AAC" : "Opus";
}

std::string rawValue(TransportProfile::Video::BitrateMode mode)
{
    return mode == TransportProfile::Video::BitrateMode::average ? "average" : "constant";
}

// The match is case-sensitive: "H264" is found, "h264" gives no value.
std::optional<TransportProfile::VideoCodec> transportVideoCodecFromRawValue(std::string_view raw)
{
    if (raw == "H264") return TransportProfile::VideoCodec::h264;
    if (raw == "HEVC") return TransportProfile::VideoCodec::hevc;
    return std::nullopt;
}

std::optional<TransportProfile::AudioCodec> transportAudioCodecFromRawValue(std::string_view raw)
{
    if (raw == "AAC") return TransportProfile::AudioCodec::aac;
    if (raw == "Opus") return TransportProfile::AudioCodec::opus;
    return std::nullopt;
}

TransportProfile::VideoCodec transportVideoCodec(StreamingVideoCodec codec)
{
    return codec == StreamingVideoCodec::hevc ? TransportProfile::VideoCodec::hevc : TransportProfile::VideoCodec::h264;
}

TransportProfile::AudioCodec transportAudioCodec(SRTAudioCodec codec)
{
    return codec == SRTAudioCodec::opus ? TransportProfile::AudioCodec::opus : TransportProfile::AudioCodec::aac;
}

} // namespace velmora
