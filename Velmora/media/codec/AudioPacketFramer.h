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
//
// A packet is stamped with the time of the first sample it decodes to, as a transport stream
// and every player of one read it. Codecs delay their sound: the packet the k-th chunk gives
// decodes to sound that begins `codecDelay` samples before that chunk (AAC's priming and the
// chunk it holds back before its first packet; Opus's lookahead), so it takes the time of
// that earlier sample, counted on the chunks it came from; the first packets, which open
// with the codec's priming, are stamped before the first sample handed in. A chunk that
// yields no packet still uses up its slot, so later packets keep their place.
// Not thread-safe: the owning encoder's queue is its guard.
#pragma once

#include "Velmora/media/MediaFrames.h"
#include "mediatypes/MediaTime.h"

#include <cstdint>
#include <deque>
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

    /// `codecDelay`: how many samples before its chunk a packet's sound begins (see above).
    AudioPacketFramer(int frameSamples, int channels, double sampleRate, int codecDelay = 0);

    /// Buffers `frame` and runs every complete chunk through `encodeChunk`; each packet goes
    /// to `deliver` in order.
    void append(const TransportAudioFrame& frame, const ChunkEncoder& encodeChunk, const PacketSink& deliver);

    /// Ends the stream: pads what is buffered with silence to a whole chunk and encodes it,
    /// then stamps each unit `drain` (may be empty) gives at the slots that follow, so the
    /// last samples handed in and the codec's held-back units all go out. Clears the buffer
    /// and the chunks' times: a stream after it starts afresh.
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
    // Hands one chunk stamped `time` to the codec and delivers the packet it gives.
    void encode(const std::int16_t* chunk, MediaTime time, const ChunkEncoder& encodeChunk, const PacketSink& deliver);
    // Delivers the packet of the `slot`-th chunk handed to the codec (counting on past the
    // last one for the units a drain gives).
    void deliverAt(std::int64_t slot, std::vector<std::uint8_t> data, const PacketSink& deliver) const;
    MediaTime packetTime(std::int64_t slot) const;

    int frameSamples_;
    int channels_;
    double sampleRate_;
    int codecDelay_;
    std::deque<MediaTime> recentChunkTimes_; // of the last chunks handed to the codec, oldest first
    std::int64_t chunksEncoded_ = 0;         // chunks handed to the codec since the start
    std::vector<std::uint8_t> pcmBuffer_;
    std::int64_t bufferedSampleCount_ = 0;
    MediaTime firstBufferedPTS_ = MediaTime::invalid();
    MediaTime timelineEnd_ = MediaTime::invalid(); // end of the last chunk taken
};

} // namespace velmora
