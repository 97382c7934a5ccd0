// Process-wide settings of the CMAF recording module, read when a recorder or a program
// delivery is made. The recording controller sets the API base, the segment duration and
// the audio bitrate once, before any recorder exists. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

class RecordingCMAFConfig {
public:
    RecordingCMAFConfig() = delete;

    struct VideoSize {
        double width = 1920;
        double height = 1080;
    };

    /// The studio web API's base URL (no trailing "/"); a placeholder until it is set.
    static std::string apiBase();
    static void setAPIBase(std::string url);
    /// Seconds; 2.0 by default.
    static double segmentDuration();
    static void setSegmentDuration(double seconds);
    /// Bit/s; 128000 by default.
    static std::int64_t audioBitrate();
    static void setAudioBitrate(std::int64_t bitsPerSecond);
    /// 1920 x 1080 by default.
    static VideoSize videoSize();
    static void setVideoSize(VideoSize size);
    /// The recordings root (RecordingStorage::root(), "Velmora" in the videos folder) by default.
    static std::filesystem::path localCopyDirectory();
    static void setLocalCopyDirectory(std::filesystem::path folder);

    /// apiBase + "/recording/" + slug + "/cmaf/" + participant id + "/download.mp4", each
    /// piece percent-encoded as one path segment.
    static std::string downloadURL(std::string_view slug, std::string_view participantId);
    /// `base` with `pieces` appended, each percent-encoded as one path segment.
    static std::string appendPath(std::string_view base, std::initializer_list<std::string_view> pieces);
};

} // namespace velmora
