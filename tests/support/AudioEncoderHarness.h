// Feeding audio encoders and collecting their packets in tests.
#pragma once

#include "Velmora/media/codec/AudioEncoder.h"
#include "tests/support/MediaFiles.h"

#include <mutex>
#include <vector>

namespace velmora::test {

/// A TransportAudioFrame of interleaved stereo samples.
inline TransportAudioFrame audioFrame(const std::vector<std::int16_t>& samples, MediaTime pts)
{
    TransportAudioFrame f;
    f.pcmData = toBytes(samples);
    f.sampleCount = int(samples.size() / 2);
    f.presentationTime = pts;
    return f;
}

/// Collects an encoder's packets; attach it before the first frame.
struct PacketCollector {
    std::mutex mutex; // guards packets
    std::vector<AudioEncoderPacket> packets;

    void attach(AudioEncoder& encoder)
    {
        encoder.onPacket = [this](const AudioEncoderPacket& p) {
            std::lock_guard lock(mutex);
            packets.push_back(p);
        };
    }
};

/// Creates an encoder (2 channels, 128 kbit/s, 48 kHz) feeding `out`.
template <class Encoder>
std::unique_ptr<Encoder> makeCollectingEncoder(PacketCollector& out)
{
    auto created = Encoder::create(2, 128000, 48000.0);
    if (!created.ok()) return nullptr;
    auto encoder = std::move(*created);
    out.attach(*encoder);
    return encoder;
}

} // namespace velmora::test
