// One outgoing SRT contribution as the user configured it. No validation, no defaults:
// the remote-control side fills every field.
#pragma once

#include "Velmora/media/SRTAudioCodec.h"
#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/media/StreamingVideoCodec.h"

#include <cstdint>
#include <string>

namespace velmora {

struct SRTConfig {
    std::string host;
    int port = 0;
    std::string streamKey;
    int width = 0;
    int height = 0;
    std::int64_t bitrate = 0; // video, bit/s
    int fps = 0;
    SRTAudioCodec audioCodec = SRTAudioCodec::opus;
    std::int64_t latencyMicros = 0;
    bool adaptiveBitrate = false;
    bool pqEnabled = false;  // HDR output in PQ (HLG input converted)
    bool logEnabled = false; // HDR output with the log transfer function; not a diagnostics switch
    bool hlgEnabled = false; // contribute HDR: 10-bit HEVC, HLG input
    StreamingQualityPreset qualityPreset = StreamingQualityPreset::wifi;
    StreamingVideoCodec videoCodec = StreamingVideoCodec::hevc;

    /// "srt://" host ":" port "?streamid=" streamKey "&latency=" latencyMicros. Host and
    /// stream key go in exactly as stored; the latency is in microseconds.
    std::string url() const;
};

} // namespace velmora
