// Feeds the decoded sound of one destination into its virtual microphone: 16-bit PCM at
// 48 kHz becomes interleaved float stereo frames in the destination's audio ring, by one of
// two transports chosen at start: through the audio helper service (which writes the ring),
// or, when the helper cannot be reached, straight into the ring file.
//
// One writer per ring: whichever transport is chosen holds an exclusive lock on the ring file
// while it runs (the helper takes it when it accepts a connection's configuration, this
// output itself for the direct transport), so a second app (or a second output) cannot feed
// the same ring through either transport at the same time; it fails to start instead. The
// ring file is the helper's (0600 in the private runtime folder); this output never widens it.
//
// When the helper goes away mid-stream, the output does not pretend to run: it says so
// through onStatusChange, reconnects with back-off (0.25 s doubling to 4 s) and says so
// again when sound flows once more. While the helper is reached, its ring statistics are
// polled every 0.5 s; a ring that overflows while nobody records from the microphone is reset.
//
// Threads: the output's serial queue owns everything. send() posts to it; start() and stop()
// dispatch to it and wait (never call them from it). onStatusChange runs on the queue.
#pragma once

#include "Velmora/avfeed/AudioHelperTransport.h"
#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "audio-helper/AudioRingMapping.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Timer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora {

class VelmoraAudioOutput : public std::enable_shared_from_this<VelmoraAudioOutput> {
public:
    enum class Transport { helper, directRing };

    struct Environment {
        Clock* clock = nullptr;                                        // the system clock
        AudioHelperConnector connector;                                // the helper's socket
        std::function<std::optional<std::filesystem::path>()> ringPath; // the destination's ring
        std::function<bool()> isDeviceRunning;                         // the microphone is recorded
    };

    /// A user-facing text while something is wrong with the sound (none once it is fine again).
    using StatusHandler = std::function<void(const std::optional<std::string>&)>;

    static constexpr double statsInterval = 0.5;
    static constexpr double firstReconnectDelay = 0.25;
    static constexpr double maxReconnectDelay = 4.0;
    /// A reader not seen consuming the ring for this long does not take sound out of it.
    static constexpr double readerIdleLimit = 0.25;

    static std::shared_ptr<VelmoraAudioOutput> make(VelmoraCameraDestination destination);
    static std::shared_ptr<VelmoraAudioOutput> make(VelmoraCameraDestination destination, Environment environment);
    ~VelmoraAudioOutput();

    DispatchQueue& queue() { return queue_; }
    void setOnStatusChange(StatusHandler handler);

    /// Starts feeding; fails with the user-facing reason. Nothing happens while running.
    Result<void> start();
    /// Told, on the output's queue, when a block is on its way into the ring: the host time
    /// (seconds of the output's clock) at which its first frame leaves the microphone, as far
    /// as the frames ahead of it in the ring tell.
    using LeaveHandler = std::function<void(double leavesAt)>;

    /// Any thread: one block of 16-bit interleaved PCM; `onQueued` as above (not for a block
    /// that is dropped). `continuesUnit`: the block came in one unit of the stream with the
    /// block sent before it (a stream that carries a tenth of a second of sound in five
    /// packets delivers them at once). The ring's latency limit judges a unit by its first
    /// block: the rest go in with it (as far as the ring holds them) or are dropped with it,
    /// so the limit never cuts the tail off every unit of such a stream.
    void send(std::vector<std::byte> pcm, std::int32_t sampleRate, std::int32_t channels, LeaveHandler onQueued = {},
              bool continuesUnit = false);
    /// Stops, resets the ring's indices and lets the ring go.
    void stop();

    /// The chosen transport while running (waits for the queue).
    std::optional<Transport> transport();
    /// Whether the helper is connected right now (waits for the queue).
    bool helperConnected();

    /// 16-bit interleaved PCM to float stereo frames: only 48 kHz with at least one channel;
    /// mono is doubled, channels past the second are left out, a trailing part frame ignored.
    static std::optional<std::vector<float>> makePacket(std::span<const std::byte> pcm, std::int32_t sampleRate,
                                                        std::int32_t channels);

private:
    VelmoraAudioOutput(VelmoraCameraDestination destination, Environment environment);
    Result<void> startOnQueue();
    void stopOnQueue();
    Result<void> lockRing();
    /// Frames in the ring not yet read, from its header; none when it cannot be read.
    std::optional<std::uint64_t> ringFill();
    Result<std::unique_ptr<AudioHelperTransport>> connectHelper();
    Result<void> openRing();
    void sendOnQueue(const std::vector<float>& packet, const LeaveHandler& onQueued, bool continuesUnit);
    double now() const;
    void startStatsTimer();
    void fetchStats();
    void helperLost(const std::string& why);
    void scheduleReconnect();
    void reconnect();
    void setStatus(std::optional<std::string> status);

    VelmoraCameraDestination destination_;
    Environment environment_;
    Clock& clock_;
    DispatchQueue queue_;
    // Owned by queue_.
    StatusHandler onStatusChange_;
    std::optional<std::string> status_;
    int lockFd_ = -1;
    int ringReadFd_ = -1; // the ring file, read-only, for its level while the helper writes it
    std::optional<std::uint64_t> lastReadIndex_;
    std::optional<double> readerSeenAt_; // when the ring's read index was last seen to move
    std::uint64_t ringEnd_ = 0;                 // where the next packet lands, as last read
    std::optional<std::uint64_t> expectedRingEnd_; // where the helper will have written up to
    AudioRingMapping mapping_;
    bool running_ = false;
    std::optional<Transport> transport_;
    std::unique_ptr<AudioHelperTransport> helper_;
    std::uint64_t sequenceNumber_ = 0;
    bool unitAdmitted_ = false; // the last block sent went into the ring (or to the helper)
    std::unique_ptr<Timer> statsTimer_;
    std::unique_ptr<Timer> reconnectTimer_;
    double reconnectDelay_ = firstReconnectDelay;
    std::uint64_t lastOverrunCount_ = 0;
};

} // namespace velmora
