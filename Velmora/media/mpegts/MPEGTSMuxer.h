// The MPEG transport stream writer: encoded video access units and audio packets in, 188-byte
// transport packets out, one single-program stream.
//
// Layout of every stream the system writes and reads: PAT on PID 0, PMT on PID 0x1000, video on
// PID 0x100 (also the PCR PID; stream type 0x1B H.264 or 0x24 HEVC), audio on PID 0x101 (0x0F
// AAC in ADTS frames, 0x06 Opus in the Opus control-header framing), PTS-only PES headers.
//
// Threads: all muxing runs on the muxer's serial queue "io.velmora.mpegts". appendVideo() and
// appendAudio() post their work and return at once; units still queued when the muxer is
// destroyed are dropped. The life-cycle calls (setPacketHandler, resetDebugCapture, emitTables,
// reset, stop) and the destructor run synchronously on the queue; never call them, or release
// the last owner of the muxer, from the packet handler. The packet handler runs on the queue,
// one packet at a time, in stream order.
#pragma once

#include "Velmora/media/MediaFrames.h"
#include "Velmora/media/mpegts/TransportPacket.h"
#include "Velmora/media/TransportProfile.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

class MPEGTSMuxer final : public std::enable_shared_from_this<MPEGTSMuxer> {
public:
    using Packet = TransportPacket;
    using PacketMetadata = TransportPacket::Metadata;
    /// Receives every packet. The packet is only valid during the call.
    using PacketHandler = std::function<void(const Packet&)>;

    static constexpr std::uint16_t videoPID = 0x100;
    static constexpr std::uint16_t audioPID = 0x101;
    static constexpr std::uint16_t pmtPID = 0x1000;
    /// Seconds between repetitions of the program tables.
    static constexpr double tableInterval = 0.1;
    /// Cap of the debug capture file "app.ts".
    static constexpr std::int64_t debugMaxBytes = 0x500000;
    /// How far the PCR runs behind the PTS of the video frame it opens, in 90 kHz ticks: one
    /// frame at 30 fps (33.3 ms). The PCR says when a unit arrives, the PTS when it is due, so
    /// this is the time a decoder that follows the PCR has for every unit. Audio goes out
    /// behind the frame with the same or an earlier PTS and, counted by the bytes between two
    /// PCRs, arrives up to one frame after that frame's PCR: at the three quality presets'
    /// bitrates tstools' buffering report finds audio up to 2990 ticks behind the PCR without
    /// the margin, and no unit late with it.
    static constexpr std::int64_t pcrDelay = 3000;
    /// How far the sound may fall behind the pictures and still hold the PCR back, in 90 kHz
    /// ticks (0.5 s): the PCR never passes the last sound unit's time, so the next one (an AAC
    /// encoder hands its units over a frame late) is not late on arrival; sound that stopped
    /// must not stop the clock.
    static constexpr std::int64_t maxSoundLag = 45000;

    /// Where a stream's time base (PTS 0) lies.
    enum class TimeBase {
        /// At the first unit handed in; a unit stamped before it is clamped to 0.
        firstUnit,
        /// At the earliest unit of either stream, whichever is handed in first: the first
        /// units wait until both streams have reached the time the later of them begins, then
        /// go out in time order, so sound stamped before the first picture (and handed in
        /// after it) keeps its time and is not late by the PCR. For a stream that carries
        /// both; a stream that has not caught up within maxSoundLag of the other's time (or
        /// firstUnitsHeld units) no longer holds it up.
        earliestOfBoth,
    };
    /// Units held at most while the time base waits for the other stream.
    static constexpr std::size_t firstUnitsHeld = 256;

    /// Creates a muxer for one stream. Reads the verbose switch once, to decide on the debug
    /// capture; `clock` stamps packets and paces the tables.
    static std::shared_ptr<MPEGTSMuxer> make(const TransportProfile& profile, Clock& clock = Clock::system(),
                                             TimeBase timeBase = TimeBase::firstUnit);
    ~MPEGTSMuxer();
    MPEGTSMuxer(const MPEGTSMuxer&) = delete;
    MPEGTSMuxer& operator=(const MPEGTSMuxer&) = delete;

    /// The profile the muxer was made for (its video codec may since have changed).
    const TransportProfile& profile() const { return profile_; }
    TransportProfile::AudioCodec audioCodec() const { return audioCodec_; }
    /// The verbose switch as read at creation: the owner then calls resetDebugCapture().
    bool debugCaptureEnabled() const { return debugCaptureEnabled_; }

    /// Sets where packets go; while none is set, packets are built and dropped. Synchronous.
    void setPacketHandler(PacketHandler handler);

    /// Queues one Annex-B access unit (pts in 90 kHz ticks). Its codec field is not consulted:
    /// the program map follows the profile, or the last updateVideoCodec().
    void appendVideo(CompressedVideoFrame frame);
    /// Queues one audio packet: an ADTS frame for AAC, a raw packet for Opus.
    void appendAudio(AudioEncoderPacket packet);

    /// Declares another video codec from now on (the encoder was rebuilt for it): the program
    /// map gets the new stream type and a new version and goes out at once. Synchronous; call
    /// it before the first unit of the new codec is appended.
    void updateVideoCodec(TransportProfile::VideoCodec codec);
    /// Writes the PAT and the PMT when forced or when 0.1 s have passed since the last ones.
    /// Synchronous.
    void emitTables(bool force);
    /// Forgets the time base and the continuity counters; the next unit starts again at PTS 0
    /// behind fresh tables. Synchronous.
    void reset();
    /// Starts a fresh debug capture file "app.ts" in the documents folder. Synchronous.
    void resetDebugCapture();
    /// After stop() returns the packet handler is never called again and queued units are
    /// dropped. Synchronous; idempotent.
    void stop();

private:
    struct Tag {};

public:
    MPEGTSMuxer(Tag, const TransportProfile& profile, Clock& clock, TimeBase timeBase);

private:
    // A payload in up to three pieces (PES header, Opus control header, media data), so the
    // media bytes go straight from the caller's buffer into the packets.
    struct Payload {
        std::array<std::span<const std::uint8_t>, 3> parts;
        std::size_t size() const { return parts[0].size() + parts[1].size() + parts[2].size(); }
    };

    void muxVideo(const CompressedVideoFrame& frame);
    void muxAudio(const AudioEncoderPacket& packet);
    // TimeBase::earliestOfBoth: whether a first unit waits for the other stream (true: it was
    // held); fixes the base and lets the held units go once it need not.
    bool holdForTimeBase(const CompressedVideoFrame* frame, const AudioEncoderPacket* packet);
    std::int64_t normalizePTS(std::int64_t raw, const char* source);
    void emitTablesOnQueue(bool force, Clock::TimePoint now);
    std::span<const std::uint8_t> makePESHeader(std::uint8_t streamID, std::int64_t pts, std::size_t dataSize);
    std::span<const std::uint8_t> wrapOpusAccessUnit(std::size_t packetSize);
    // Every packet advances the PID's continuity counter, also while no handler is set.
    void packetize(std::uint16_t pid, const Payload& payload, bool payloadUnitStart, bool includePCR,
                   PacketMetadata::Origin origin, std::int64_t pcr, Clock::TimePoint now);
    void emit(const Packet& packet);
    void capture(const Packet& packet); // into the debug capture file
    void openDebugFile();
    void closeDebugFile();

    // Set at creation, read-only afterwards.
    const TransportProfile profile_;
    const TransportProfile::AudioCodec audioCodec_;
    Clock& clock_;
    const TimeBase timeBase_;
    // The verbose switch as read at creation: it decides on the debug capture and on the timing
    // lines of a stream's first seconds, so no unit reads the settings.
    const bool verbose_;
    const bool debugCaptureEnabled_;
    std::vector<std::uint8_t> pat_; // pointer field and section

    // Everything below lives on queue_.
    std::vector<std::uint8_t> pmt_;
    TransportProfile::VideoCodec videoCodec_;
    int pmtVersion_ = 0;
    PacketHandler packetHandler_;
    bool stopped_ = false;
    // Set first by the destructor: the units it finds queued are dropped. Posted work holds the
    // muxer by a plain pointer (a weak one costs every unit atomic updates of a count both
    // threads touch); the queue is the last member, so it is drained before the rest goes.
    std::atomic<bool> released_{false};
    std::array<std::uint8_t, 0x2000> continuityCounters_{}; // next counter per PID
    std::optional<Clock::TimePoint> lastTableEmission_;     // none: the distant past
    std::optional<std::int64_t> basePTS_;
    std::vector<CompressedVideoFrame> heldVideo_; // first units waiting for the time base
    std::vector<AudioEncoderPacket> heldAudio_;
    std::int64_t lastPCR_ = 0;                    // the PCR never goes back
    std::optional<std::int64_t> lastAudioTime_;   // the latest sound unit's time since the base
    Packet packet_;                               // the packet being built, reused
    std::array<std::uint8_t, 14> pesHeader_{};    // the PES header being built
    std::vector<std::uint8_t> opusHeader_;        // the Opus control header being built
    std::FILE* debugFileHandle_ = nullptr;
    std::optional<std::filesystem::path> debugFileURL_;
    bool hasLoggedDebugPath_ = false;
    std::int64_t debugBytesWritten_ = 0;

    // Last, so it is drained (and its work finds the muxer released) before the rest is
    // destroyed. The encoders hand in a video unit and the audio packets around it close
    // together: lingering a little after each unit takes the next one without a wake-up call,
    // and costs at most that much CPU time per unit (under 0.1% of a core at a stream's rate).
    DispatchQueue queue_{"io.velmora.mpegts", std::chrono::microseconds(10)};
};

} // namespace velmora
