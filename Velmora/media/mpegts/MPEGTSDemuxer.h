// The MPEG transport stream reader: raw bytes in (chunks of any size), whole video access units
// and Opus packets out, with their presentation times.
//
// It reads the layout MPEGTSMuxer writes: one program learned from the PAT and the PMT (read
// again whenever its version changes: a writer restarted with another codec), H.264
// or HEVC video, Opus audio in the Opus control-header framing (one packet per PES, or several
// as other writers group them). An AAC stream is recognised and collected but never delivered.
// A video unit is delivered as soon as its end shows: its PES_packet_length is reached, or its
// packet carries adaptation-field stuffing (a writer stuffs only the last packet of a PES, since
// the next PES must begin a packet of its own). Either sign is trusted once the stream has shown
// it keeps to it (the sign was followed by a new unit, not by more of the same one); until then,
// and for writers that break it, a unit ends where the next one on its PID begins. Audio units
// always end there. A packet counts once the sync byte of the packet after it confirms it (or
// the stream is in step); a unit that lost packets (a continuity gap on its PID) is dropped, not
// delivered short.
//
// Threads: none of its own. feed() and reset() are called from one thread at a time; the
// callbacks run on that thread, inside feed().
#pragma once

#include "base/Clock.h"
#include "base/Log.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class MPEGTSDemuxer final {
public:
    enum class VideoCodec { h264, hevc };

    /// Receives one unit and its PTS in 90 kHz ticks. The bytes are only valid during the call.
    using FrameHandler = std::function<void(std::span<const std::uint8_t>, std::int64_t)>;

    /// A video PES above this size is dropped and counted: no compressed frame is larger than
    /// a raw 4K 10-bit 4:2:0 picture (15.6 MB).
    static constexpr std::size_t maxVideoPESBytes = 16 * 1024 * 1024;
    /// The audio limit: a PES length field describes at most 65,535 bytes; real audio PES
    /// (grouped AAC or Opus frames) stay far below this.
    static constexpr std::size_t maxAudioPESBytes = 256 * 1024;

    /// `clock` paces the drop log lines; `streamID`, the stream read (when known), ends each of them.
    explicit MPEGTSDemuxer(Clock& clock = Clock::system(), std::string streamID = {});

    /// One video access unit, Annex-B as sent.
    FrameHandler onVideoFrame;
    /// One Opus packet, control header removed. Several packets of one PES each come with their
    /// own PTS: the PES PTS plus the durations of the packets before them.
    FrameHandler onAudioPacket;
    /// Told when the video codec becomes known or changes.
    std::function<void(VideoCodec)> onVideoCodec;
    /// Told when packets of the video stream were lost (a continuity gap on its PID): the unit
    /// they belonged to is not delivered, and what decodes the video should wait for the next
    /// key frame.
    std::function<void()> onVideoUnitLost;

    /// Takes the next bytes of the stream (possibly none) and delivers every unit they complete.
    void feed(std::span<const std::uint8_t> chunk);
    /// Forgets the buffered bytes, the open units and the program; delivers nothing.
    void reset();

    /// PES dropped for exceeding the size limits, since creation.
    std::uint64_t droppedOversizedUnits() const { return droppedOversizedUnits_; }
    /// Units dropped because packets of them were lost, since creation.
    std::uint64_t droppedIncompleteUnits() const { return droppedIncompleteUnits_; }
    /// PAT and PMT sections ignored because their CRC did not match, since creation.
    std::uint64_t rejectedTables() const { return rejectedTables_; }

    /// The case name ("h264", "hevc").
    static std::string_view name(VideoCodec codec);

private:
    // The continuity counter of one media PID.
    struct Continuity {
        enum class Arrival { next, duplicate, gap };
        // Classifies one packet and remembers it; `payloadStart` is where its payload begins.
        Arrival check(const std::uint8_t* packet, std::size_t payloadStart, bool hasPayload, bool discontinuity);

        // Copies the last packet out of the chunk it lies in, before that chunk goes.
        void keep();

        int last = -1;         // counter of the last packet with payload; -1: nothing expected
        bool repeated = false; // that packet has already come twice
        std::size_t lastPayloadStart = 0;
        // The last packet, to tell a repeated packet from a loss. Only a repeated counter needs
        // its bytes, so it is read where it lies in the chunk being fed (`borrowed`) and copied
        // once per chunk, not once per packet.
        const std::uint8_t* borrowed = nullptr;
        std::array<std::uint8_t, 188> lastPacket{};
    };
    void keepLastPackets();

    // Whether a stream's writer ends its units where their length or stuffing says: unknown
    // until a sign of an end is followed by the next packet of the PID.
    enum class EndSigns { unknown, kept, broken };

    // The bytes of the unit being put together. Unlike a vector it appends a whole packet's
    // payload with a copy of fixed size, and keeps its room from one unit to the next.
    class UnitBytes {
    public:
        void append(const std::uint8_t* bytes, std::size_t count)
        {
            if (count > capacity_ - size_) grow(count);
            if (count > 0) std::memcpy(data_.get() + size_, bytes, count);
            size_ += count;
        }
        // The payload of a packet without adaptation field.
        void appendWholePayload(const std::uint8_t* bytes)
        {
            if (capacity_ - size_ < 184) grow(184);
            std::memcpy(data_.get() + size_, bytes, 184);
            size_ += 184;
        }
        void assign(std::span<const std::uint8_t> bytes)
        {
            size_ = 0;
            append(bytes.data(), bytes.size());
        }
        void clear() { size_ = 0; }
        std::size_t size() const { return size_; }
        bool empty() const { return size_ == 0; }
        std::span<const std::uint8_t> bytes() const { return {data_.get(), size_}; }

    private:
        void grow(std::size_t count);
        std::unique_ptr<std::uint8_t[]> data_;
        std::size_t size_ = 0;
        std::size_t capacity_ = 0;
    };

    // One elementary stream being reassembled.
    struct PES {
        UnitBytes data;
        std::int64_t pts = 0;
        std::optional<std::size_t> declaredSize; // from PES_packet_length, when not 0
        bool open = false;
        bool endSignalled = false; // the last packet showed the end of a unit not yet delivered
        EndSigns endSigns = EndSigns::unknown;
        Continuity continuity;
    };

    void scan(const std::uint8_t* bytes, std::size_t size, std::size_t& at);
    void processPacket(const std::uint8_t* packet);
    // Takes a packet that only continues the open video unit, in sequence; false for any other.
    bool continueVideoUnit(const std::uint8_t* packet, std::uint16_t pid);
    void parsePAT(std::span<const std::uint8_t> payload, bool payloadUnitStart);
    void parsePMT(std::span<const std::uint8_t> payload, bool payloadUnitStart);
    std::optional<std::span<const std::uint8_t>> checkedSection(std::span<const std::uint8_t> payload,
                                                                bool payloadUnitStart, std::uint8_t tableID);
    void appendPayload(PES& pes, std::span<const std::uint8_t> payload, bool payloadUnitStart, bool video);
    void learnEndSigns(PES& pes, bool payloadUnitStart);
    void deliverIfEnded(bool stuffed);
    void packetsLost(PES& pes, bool video);
    void flushVideoPES();
    void flushAudioPES();
    void setCodec(VideoCodec codec);
    void countOversized(const char* kind);

    Clock& clock_;
    const std::string streamID_;
    // Bytes carried from one feed() to the next: at most one packet, waiting for the sync byte
    // that confirms it.
    std::array<std::uint8_t, 188> tail_{};
    // The last packet read ended where the next one begins: the stream is in step.
    bool inSync_ = false;
    std::size_t tailSize_ = 0;
    std::optional<std::uint16_t> pmtPID_;
    std::optional<int> pmtVersion_; // of the program map last read
    std::optional<std::uint16_t> videoPID_;
    std::optional<std::uint16_t> audioPID_;
    std::optional<VideoCodec> resolvedCodec_;
    PES video_;
    PES audio_;
    std::uint64_t droppedOversizedUnits_ = 0;
    std::uint64_t rejectedTables_ = 0;
    std::uint64_t droppedIncompleteUnits_ = 0;
    log::RateLimiter oversizedLog_;
    log::RateLimiter lossLog_;
    log::RateLimiter tableLog_;
};

} // namespace velmora
