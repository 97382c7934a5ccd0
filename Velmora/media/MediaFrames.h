// The frame and packet records that travel from capture to the encoders and from the
// encoders to the MPEG-TS writer.
#pragma once

#include "Velmora/media/TransportProfile.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelBuffer.h"

#include <cstdint>
#include <vector>

namespace velmora {

/// Interleaved signed 16-bit PCM (little-endian) with its timing.
struct TransportAudioFrame {
    std::vector<std::uint8_t> pcmData;
    int sampleCount = 0; // frames per channel
    int channels = 2;
    double sampleRate = 48000.0;
    MediaTime presentationTime;
};

struct TransportVideoFrame {
    PixelBufferRef pixelBuffer;
    MediaTime presentationTime;
};

/// One encoded audio access unit: an ADTS frame for AAC, a raw packet for Opus.
struct AudioEncoderPacket {
    std::vector<std::uint8_t> data;
    std::int64_t pts = 0; // 90 kHz ticks
};

/// One encoded video access unit in Annex-B form (the encoder's CompressedFrame).
struct CompressedVideoFrame {
    std::vector<std::uint8_t> data;
    std::int64_t pts = 0; // 90 kHz ticks
    bool isKeyFrame = false;
    TransportProfile::VideoCodec codec = TransportProfile::VideoCodec::h264;
};

} // namespace velmora
