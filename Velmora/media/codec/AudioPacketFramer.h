// The framing and time-stamping rule the AAC and Opus encoders share.
//
// PCM of any length is buffered and cut into chunks of `frameSamples` frames. The i-th
// chunk after the anchor is stamped firstBufferedPTS + i x frameSamples / sampleRate: times
// follow the sample count, so capture jitter does not reach the packets. The anchor is a
// frame's own time when it arrives into an empty buffer, and also when its time differs
// from the count-based time of its first sample by more than `reanchorThreshold` (the
// source stalled or lost sound): the samples still buffered are then stamped as the ones
// right before that frame, so the sound keeps its place against the picture after a jump.
// Packets never go back on the time line: an anchor is never earlier than the end of the
// last chunk taken, so a step back is absorbed rather than stamped over sent sound.
// A chunk that yields no packet still uses up its slot, so later packets keep their place.
// Not thread-safe: the owning encoder's queue is its guard.
#pragma once

#include "Velmora/media/MediaFrames.h"
#include "mediatypes/MediaTime.h"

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
    /// The units a codec still holds at the end, in order; no value: that unit gave no packet.
    using TailDrain = std::function<std::vector<std::optional<std::vector<std::uint8_t>>>()>;

    /// Larger than the jitter of a capture period (a 1024-frame quantum is 21 ms at 48 kHz)
    /// and below the offset a viewer notices between sound and lips (about 45 ms).
    static constexpr MediaTime reanchorThreshold{40, 1000};

    AudioPacketFramer(int frameSamples, int channels, double sampleRate);

    /// Buffers `frame` and runs every complete chunk through `encodeChunk`; each packet goes
    /// to `deliver` in order.
    void append(const TransportAudioFrame& frame, const ChunkEncoder& encodeChunk, const PacketSink& deliver);

    /// Ends the stream: pads what is buffered with silence to a whole chunk and encodes it,
    /// then stamps each unit `drain` (may be empty) gives at the slots that follow, so the
    /// last samples handed in and the codec's held-back units all go out. Clears the buffer.
    void finish(const ChunkEncoder& encodeChunk, const TailDrain& drain, const PacketSink& deliver);

    /// Drops whatever is buffered.
    void clear();

    int frameSamples() const { return frameSamples_; }
    std::int64_t bufferedSampleCount() const { return bufferedSampleCount_; }
    MediaTime firstBufferedPTS() const { return firstBufferedPTS_; }

private:
    MediaTime slotTime(std::int64_t slot) const;
    MediaTime offset(double seconds) const;
    double bufferedSeconds() const;
    void anchor(MediaTime firstSampleTime);

    int frameSamples_;
    int channels_;
    double sampleRate_;
    std::vector<std::uint8_t> pcmBuffer_;
    std::int64_t bufferedSampleCount_ = 0;
    MediaTime firstBufferedPTS_ = MediaTime::invalid();
    MediaTime timelineEnd_ = MediaTime::invalid(); // end of the last chunk taken
};

} // namespace velmora
