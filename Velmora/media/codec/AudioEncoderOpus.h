// The contribution's Opus encoder: 10 ms packets of raw Opus through the libopus bridge.
//
// Runs on its own serial queue "io.velmora.audioencoder"; encode() posts, flush() waits and
// sends the last partial chunk padded with silence, then one silent chunk that carries the
// tail out of libopus's lookahead. The decoded sound trails the packets by that lookahead
// (6.5 ms at 48 kHz), so each packet is stamped that much before its chunk: with the time of
// the first sample it decodes to.
#pragma once

#include "Velmora/media/codec/AudioEncoder.h"
#include "Velmora/media/codec/AudioPacketFramer.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace velmora {

class AudioEncoderOpus final : public AudioEncoder {
public:
    static constexpr int frameSamples = 480;       // 10 ms at 48 kHz
    static constexpr int maximumPacketBytes = 1000; // larger packets are dropped

    /// Creates the libopus encoder; the error (domain "io.velmora.transport", the libopus
    /// code) when libopus refuses the parameters, e.g. 44100 Hz.
    static Result<std::unique_ptr<AudioEncoderOpus>> create(int channels, std::int64_t bitrate, double sampleRate);
    ~AudioEncoderOpus() override;

    void encode(const TransportAudioFrame& frame) override;
    void flush() override;

private:
    AudioEncoderOpus(void* handle, int channels, double sampleRate, int lookahead);
    std::optional<std::vector<std::uint8_t>> encodeChunk(const std::int16_t* chunk);
    void deliver(AudioEncoderPacket packet);

    // Everything below is owned by `queue_`.
    void* handle_; // libopus encoder through the bridge; null after flush()
    int channels_;
    AudioPacketFramer framer_;
    bool loggedCadence_ = false;
    bool largePacketWarningLogged_ = false;
    bool encodedAny_ = false; // a chunk reached libopus: flush() has a tail to push out
    std::atomic<bool> released_{false};
    DispatchQueue queue_{"io.velmora.audioencoder"}; // last: drained first on destruction
};

} // namespace velmora
