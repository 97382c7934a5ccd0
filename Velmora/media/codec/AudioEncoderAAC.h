// The contribution's AAC encoder: AAC-LC from the platform's AAC converter, each access unit
// wrapped in an ADTS header.
//
// Runs on its own serial queue "io.velmora.audioencoder.aac"; encode() posts, flush() waits.
// Every 1024-frame chunk is handed to the codec exactly once. The codec holds back one chunk
// before its first packet and opens with 1024 frames of priming, so each packet decodes to
// the sound of two chunks before the one that gave it, and is stamped with that sound's
// time; the first packet, the priming, one chunk's time before the first sample. flush()
// pads the last partial chunk with silence and drains the codec, whose held-back units carry
// the last chunks.
#pragma once

#include "Velmora/media/codec/AudioEncoder.h"
#include "Velmora/media/codec/AudioPacketFramer.h"
#include "Velmora/platform/ffmpeg/AACAudioConverter.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

class AudioEncoderAAC final : public AudioEncoder {
public:
    static constexpr int frameSamples = 1024;

    /// Opens the codec; the error (domain "io.velmora.transport", the converter's status) when
    /// it cannot. The contribution uses 2 channels, 128000 bit/s, 48000 Hz.
    static Result<std::unique_ptr<AudioEncoderAAC>> create(int channels, std::int64_t bitrate, double sampleRate);
    ~AudioEncoderAAC() override;

    void encode(const TransportAudioFrame& frame) override;
    void flush() override;

    /// A 7-byte ADTS header (AAC-LC, no CRC, variable rate) followed by `payload`.
    static std::vector<std::uint8_t> adtsFrame(const std::vector<std::uint8_t>& payload, double sampleRate, int channels);
    static std::vector<std::uint8_t> adtsFrame(const std::uint8_t* payload, std::size_t size, double sampleRate,
                                               int channels);
    /// The 4-bit ADTS sampling-frequency index; 3 (48000 Hz) for rates the table lacks.
    static int samplingFrequencyIndex(double sampleRate);

private:
    AudioEncoderAAC(std::unique_ptr<AACAudioConverter> converter, int channels, double sampleRate);
    std::optional<std::vector<std::uint8_t>> encodeChunk(const std::int16_t* chunk);
    std::optional<std::vector<std::uint8_t>> framed(const std::optional<std::vector<std::uint8_t>>& unit) const;
    void deliver(AudioEncoderPacket packet);
    void releaseCodec();

    // Everything below is owned by `queue_`.
    std::unique_ptr<AACAudioConverter> converter_; // null after flush()
    int channels_;
    double sampleRate_;
    AudioPacketFramer framer_;
    bool loggedCadence_ = false;
    std::atomic<bool> released_{false};
    DispatchQueue queue_{"io.velmora.audioencoder.aac"}; // last: drained first on destruction
};

} // namespace velmora
