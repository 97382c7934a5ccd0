// The framing and time-stamping rule the AAC and Opus encoders share.
//
// PCM of any length is buffered and cut into chunks of `frameSamples` frames. The i-th
// chunk taken from a buffer that filled up from empty is stamped firstBufferedPTS +
// i x frameSamples / sampleRate: times follow the sample count, and a frame's own time
// counts only when it arrives into an empty buffer. A chunk that yields no packet still
// uses up its slot, so later packets keep their place on the time line.
// Not thread-safe: the owning encoder's queue is its guard.
#pragma once

#include "Velmora/media/MediaFrames.h"
#include "Velmora/platform/MediaTime.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

class AudioPacketFramer {
public:
    /// Encodes one chunk of frameSamples x channels interleaved samples; no value: no packet.
    using ChunkEncoder = std::function<std::optional<std::vector<std::uint8_t>>(const std::int16_t* chunk)>;
    using PacketSink = std::function<void(AudioEncoderPacket)>;

    AudioPacketFramer(int frameSamples, int channels, double sampleRate);

    /// Buffers `frame` and runs every complete chunk through `encodeChunk`; each packet goes
    /// to `deliver` in order.
    void append(const TransportAudioFrame& frame, const ChunkEncoder& encodeChunk, const PacketSink& deliver);

    /// Drops whatever is buffered.
    void clear();

    int frameSamples() const { return frameSamples_; }
    std::int64_t bufferedSampleCount() const { return bufferedSampleCount_; }
    MediaTime firstBufferedPTS() const { return firstBufferedPTS_; }

private:
    MediaTime slotTime(std::int64_t slot) const;

    int frameSamples_;
    int channels_;
    double sampleRate_;
    std::vector<std::uint8_t> pcmBuffer_;
    std::int64_t bufferedSampleCount_ = 0;
    MediaTime firstBufferedPTS_ = MediaTime::invalid();
};

} // namespace velmora
