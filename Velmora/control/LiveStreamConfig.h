// How the camera's live contribution is configured: the frame rate of a preset, the stream
// key on the media server, the whole SRT configuration of a start and of a live change of
// quality, the stream path for playback URLs and the HDR refusal text.
//
// Pure functions; the controller calls them on the main thread.
#pragma once

#include <optional>
#include <string>

namespace velmora {

struct SRTConfig;
enum class StreamingQualityPreset;
enum class StreamingVideoCodec;

/// Mobile and studio: the camera's rate (30 without one) capped at 30. Wifi: 60 from the
/// screen; the camera's rate (60 without one) otherwise.
int streamFrameRate(StreamingQualityPreset quality, bool isScreenSource, std::optional<int> cameraFrameRate);

/// The path of the camera's stream on the media server: the session's stream id when set,
/// else "kivo-camera/" + room + "/live"; none when that would name no one's stream (an empty
/// stream id, or no stream id and an empty room).
std::optional<std::string> liveStreamPath(const std::optional<std::string>& redeemedStreamId,
                                          const std::string& roomName);

/// The user-facing error of a start with no path to publish to.
extern const char* const noStreamPathError;

/// What a stream start depends on.
struct StreamStart {
    StreamingQualityPreset quality{};
    StreamingVideoCodec storedCodec{};
    bool isScreenSource = false;
    bool isHLGEnabled = false;
    bool screenPQ = false;
    std::optional<int> cameraFrameRate;
    std::string host;
    std::string streamPath; // from liveStreamPath()
};

/// The configuration of a new stream: "publish:" + path on the media server's port
/// (AblyConfiguration::ingestPort()), the preset's size and bitrate, Opus, 600 ms latency and HEVC on mobile, 200 ms and the stored codec otherwise.
SRTConfig streamStartConfig(const StreamStart& start);

/// The running configuration moved to another preset: size, bitrate, rate and preset change;
/// HDR stays on when the running stream had any HDR; everything else is kept.
SRTConfig liveQualityConfig(const SRTConfig& running, StreamingQualityPreset quality, int fps);

/// "HDR isn’t available at Wifi. Stop streaming to switch to SDR." (Wifi, Mobile, 4K).
std::string hdrUnavailableNotice(StreamingQualityPreset quality);

/// The playback (WHEP) address of a stream path.
std::string whepURL(const std::string& playbackHost, const std::string& streamPath);

} // namespace velmora
