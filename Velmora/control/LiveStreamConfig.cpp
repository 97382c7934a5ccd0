/*
 * Turns a quality preset and the session's facts into the settings of an outgoing stream. A start
 * first resolves the stream path, then passes it in StreamStart to build the full configuration; a
 * live change copies the running configuration and replaces what depends on the preset. The
 * functions share no state, so the frame rate for a live change has to be worked out before the
 * call.
 */
#include "Velmora/control/LiveStreamConfig.h"

#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/media/SRTContribution.h"

#include <algorithm>
#include <cctype>

namespace velmora {

const char* const noStreamPathError =
    "This camera has no room or stream to publish to. Join a room or share the camera first.";

int streamFrameRate(StreamingQualityPreset quality, bool isScreenSource, std::optional<int> cameraFrameRate)
{
    // A camera at 24 gives 24 on any preset; one at 60 gives 60 on wifi and 30 elsewhere.
    if (quality == StreamingQualityPreset::wifi) return isScreenSource ? 60 : cameraFrameRate.value_or(60);
    return std::min(cameraFrameRate.value_or(30), 30);
}

std::optional<std::string> liveStreamPath(const std::optional<std::string>& redeemedStreamId,
                                          const std::string& roomName)
{
    if (redeemedStreamId) {
        // A stream id that is set but empty yields no path; it does not fall back to the room
        // name.
        if (redeemedStreamId->empty()) return std::nullopt;
        return *redeemedStreamId;
    }
    if (roomName.empty()) return std::nullopt;
    return "kivo-camera/" + roomName + "/live";
}

SRTConfig streamStartConfig(const StreamStart& s)
{
    SRTConfig config;
    config.host = s.host;
    config.port = AblyConfiguration::ingestPort();
    // The key carries the path unencoded, while whepURL() encodes it: room "a b" publishes to
    // "kivo-camera/a b/live" and plays from "kivo-camera/a%20b/live".
    config.streamKey = "publish:" + s.streamPath;
    config.width = width(s.quality);
    config.height = height(s.quality);
    config.bitrate = videoBitrate(s.quality);
    config.fps = streamFrameRate(s.quality, s.isScreenSource, s.cameraFrameRate);
    config.audioCodec = SRTAudioCodec::opus;
    const bool mobile = s.quality == StreamingQualityPreset::mobile;
    config.latencyMicros = mobile ? 600000 : AblyConfiguration::defaultLatencyMicros;
    config.adaptiveBitrate = false;
    config.pqEnabled = s.screenPQ;
    config.logEnabled = false;
    // PQ sets both flags, so hlgEnabled alone tells whether the new stream has HDR.
    config.hlgEnabled = s.isHLGEnabled || s.screenPQ;
    config.qualityPreset = s.quality;
    config.videoCodec = mobile ? StreamingVideoCodec::hevc : s.storedCodec;
    return config;
}

SRTConfig liveQualityConfig(const SRTConfig& running, StreamingQualityPreset quality, int fps)
{
    // Copying first keeps the codec and latency of the start: a stream begun on mobile stays on
    // HEVC and 600000 microseconds after moving to another preset.
    SRTConfig config = running;
    config.width = width(quality);
    config.height = height(quality);
    config.bitrate = videoBitrate(quality);
    config.fps = fps;
    config.qualityPreset = quality;
    config.adaptiveBitrate = false;
    config.hlgEnabled = running.hlgEnabled || running.pqEnabled || running.logEnabled;
    return config;
}

std::string hdrUnavailableNotice(StreamingQualityPreset quality)
{
    // A letter right after another letter in lower case, every other letter in upper case.
    std::string text = label(quality);
    // A digit or sign counts as no letter, so "4k" would become "4K" and "WIFI" would become
    // "Wifi".
    bool afterLetter = false;
    for (char& c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) c = static_cast<char>(afterLetter ? std::tolower(u) : std::toupper(u));
        afterLetter = std::isalpha(u) != 0;
    }
    return "HDR isn\u2019t available at " + text + ". Stop streaming to switch to SDR.";
}

std::string whepURL(const std::string& playbackHost, const std::string& streamPath)
{
    return "https://" + playbackHost + "/" + percentEncodedPath(streamPath) + "/whep";
}

} // namespace velmora
