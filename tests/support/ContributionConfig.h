// A contribution configuration at a quality preset's size and bitrate, for tests and benchmarks.
#pragma once

#include "Velmora/media/SRTConfig.h"

#include <string>

namespace velmora::test {

/// 30 fps H.264 at `preset`'s size and bitrate, publishing `path` to host:port.
inline SRTConfig presetConfig(StreamingQualityPreset preset, const std::string& host, int port,
                              const std::string& path, SRTAudioCodec audio, std::int64_t latencyMicros = 120000)
{
    SRTConfig c;
    c.host = host;
    c.port = port;
    c.streamKey = "publish:" + path;
    c.width = width(preset);
    c.height = height(preset);
    c.bitrate = videoBitrate(preset);
    c.fps = 30;
    c.audioCodec = audio;
    c.latencyMicros = latencyMicros;
    c.qualityPreset = preset;
    c.videoCodec = StreamingVideoCodec::h264;
    return c;
}

} // namespace velmora::test
