// Encoder and muxer settings of one stream, derived from an SRTConfig.
#pragma once

#include "Velmora/media/SRTConfig.h"
#include "Velmora/media/VideoOrientation.h"
#include "mediatypes/CaptureVideoOrientation.h"
#include "mediatypes/VideoCodecType.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct TransportProfile {
    using VideoCodec = VideoCodecType;
    enum class AudioCodec { aac, opus };

    struct Video {
        enum class BitrateMode { average, constant };

        Size size;
        int fps = 30;
        VideoCodec codec = VideoCodec::h264;
        std::int64_t bitrate = 0;
        double keyframeIntervalSeconds = 1.0;
        BitrateMode bitrateMode = BitrateMode::constant;
        std::optional<std::int64_t> maximumBitrate;
        VideoOrientation orientation = VideoOrientation::landscapeLeft;
        bool hdrEnabled = false;
        bool boostsBitrateForHDR = false;

        /// The initialiser's rules: no size means 1080 x 1920 for portrait and 1920 x 1080
        /// otherwise; no orientation means landscapeLeft; HDR forces HEVC.
        static Video make(std::optional<Size> size, int fps, VideoCodec codec, std::int64_t bitrate,
                          double keyframeIntervalSeconds = 1.0, BitrateMode bitrateMode = BitrateMode::constant,
                          std::optional<std::int64_t> maximumBitrate = std::nullopt,
                          std::optional<VideoOrientation> orientation = std::nullopt, bool hdrEnabled = false,
                          bool boostsBitrateForHDR = false);

        /// `bitrate`, raised by a quarter (truncated) when HDR is on and the boost is allowed.
        std::int64_t effectiveBitrate() const;
    };

    struct Audio {
        double sampleRate = 48000.0;
        int channels = 2;
        std::int64_t bitrate = 128000;
        AudioCodec codec = AudioCodec::aac;
    };

    Video video;
    Audio audio;
    std::string targetURL;
    std::int64_t latencyMicros = 0;

    /// Derives the profile of a stream from the user's configuration and the capture orientation.
    static TransportProfile make(const SRTConfig& config, CaptureVideoOrientation orientation);
};

namespace transport_profile {
constexpr std::array<TransportProfile::AudioCodec, 2> allAudioCodecs{TransportProfile::AudioCodec::aac,
                                                                    TransportProfile::AudioCodec::opus};
}

std::string rawValue(TransportProfile::VideoCodec codec);   // "H264", "HEVC"
std::string rawValue(TransportProfile::AudioCodec codec);   // "AAC", "Opus"
std::string rawValue(TransportProfile::Video::BitrateMode mode); // "average", "constant"
std::optional<TransportProfile::VideoCodec> transportVideoCodecFromRawValue(std::string_view raw);
std::optional<TransportProfile::AudioCodec> transportAudioCodecFromRawValue(std::string_view raw);

/// Conversions between the user's codec choices and the profile's, by case.
TransportProfile::VideoCodec transportVideoCodec(StreamingVideoCodec codec);
TransportProfile::AudioCodec transportAudioCodec(SRTAudioCodec codec);

} // namespace velmora
