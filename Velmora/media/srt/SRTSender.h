// The sending side's SRT caller: one connection to the media server carrying one transport
// stream.
//
// Owned by the contribution: it creates the sender from its SRT URL, sets onReconnectTimeout,
// starts it, hands it every muxer packet, reads stats() once a second and stops it. Latency
// wins over completeness: transport packets leave seven to a 1316-byte message from a
// bounded queue, whose oldest entries are dropped on overflow (reported at most once a
// second) and while the link is down; it redials on its own after a growing, jittered delay
// and warns its owner once if that lasts too long.
//
// A stream's end is not cut off: the peer holds every packet for its latency before handing
// it on, and forgets what it still holds when the caller closes. So stop() sends what it was
// handed and leaves the socket open, in the background (SRTTailQueue), until the peer has acknowledged
// everything and the latency and a second's grace have passed since the last send (at most a
// bound derived from the latency); then the socket closes. The process's end waits for such
// tails, within that bound.
//
// Threads: all state lives on the serial queue "io.velmora.srt". send() and
// updateMaxQueueSize() post to it; start(), stop(), stats() and the accessors run
// synchronously on it and must not be called from it. Connecting runs on a helper queue
// ("io.velmora.srt.connect"), so none of these waits for the library's connect timeout;
// start() alone waits for the first connect's outcome, outside the queue. Packets are
// ordered and scheduled by monotonic time on the injected clock.
#pragma once

#include "Velmora/media/srt/SRTCallerBridge.h"
#include "Velmora/media/srt/SRTSenderStats.h"
#include "Velmora/media/mpegts/TransportPacket.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "base/Log.h"
#include "base/Mutex.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

class Timer;

class SRTSender : public std::enable_shared_from_this<SRTSender> {
public:
    using Packet = TransportPacket;

    /// Builds an idle sender for `url` ("srt://host:port?streamid=ID&latency=µs"); `latency`
    /// in microseconds; no pacing without a target of 1 bit/s or more. Fails with -1 for a
    /// URL without host or port and -2 without a "streamid" query item.
    static Result<std::shared_ptr<SRTSender>> create(const std::string& url, int latency,
                                                     std::optional<std::int64_t> targetTransportBitrateBps,
                                                     int maxQueueSize, double reconnectTimeout,
                                                     Clock& clock = Clock::system(),
                                                     std::shared_ptr<SRTCallerBridge> bridge = SRTCallerBridge::libsrt());
    ~SRTSender();
    SRTSender(const SRTSender&) = delete;
    SRTSender& operator=(const SRTSender&) = delete;

    /// Starts and makes the first connection; fails with -1 when it cannot be made, or -999
    /// when stop() overtook it. A running sender succeeds at once.
    Result<void> start();
    /// Stops: packets handed in before go out at once (when connected), and the socket closes
    /// in the background once the peer has them (see above). No callback runs after it returns.
    void stop();
    /// Hands in one transport packet.
    void send(Packet packet);
    /// Sets the queue bound used while connected (at least 2000).
    void updateMaxQueueSize(int value);
    /// Who reads the statistics. Each reader gets the counts since its own previous read, so
    /// the frame report's reading never takes counts from the bitrate loop, or the other way round.
    enum class StatsReader { adaptiveBitrate, diagnostics };
    /// Statistics since `reader`'s previous call; none while not connected.
    std::optional<SRTSenderStats> stats(StatsReader reader = StatsReader::adaptiveBitrate);

    /// Called on the sender's queue once per run of reconnect attempts that lasts longer
    /// than the reconnect timeout. Set before start().
    std::function<void()> onReconnectTimeout;
    /// Called on the sender's queue once, after the library took the first message carrying
    /// pictures or sound (tables alone do not count). Set before start().
    std::function<void()> onFirstMediaSend;

    const std::optional<std::string>& streamID() const { return streamID_; }
    /// 10528 / target seconds (one 1316-byte message at the target rate), when pacing.
    std::optional<double> batchInterval() const { return batchInterval_; }
    int maxQueueSize();
    /// Latency in microseconds used for the next connect.
    int currentLatency();
    std::size_t queuedPacketCount();

private:
    SRTSender(Clock& clock, std::shared_ptr<SRTCallerBridge> bridge);

    bool isConnected() const { return socket_ >= 0; }
    /// Names this sender in its log lines: its stream id.
    std::string_view logID() const { return streamID_ ? std::string_view(*streamID_) : std::string_view(); }
    void connect();
    void finishConnect(int handle, std::uint64_t generation);
    struct QueueBound {
        int value;
    };
    using InboxEntry = std::variant<Packet, QueueBound>;

    // Queues one packet; true when the sender is connected and the packet waits to be sent.
    bool enqueue(Packet packet);
    void post(InboxEntry entry) VELMORA_EXCLUDES(inboxMutex_);
    void drainInbox() VELMORA_EXCLUDES(inboxMutex_);
    void startTimer();
    // Without pacing: a tick at the head's time, or, for a due rest shorter than a message
    // (`holdRest`), up to restHold_ later.
    void rescheduleTimer(bool holdRest = false);
    // Sends what is due, at most `limit` packets; `holdRest` as for rescheduleTimer();
    // `everything`: every queued packet counts as due, and no message is padded.
    void sendDuePackets(std::size_t limit = SIZE_MAX, bool holdRest = false, bool everything = false);
    // At stop: closes the socket once the peer has handed on what was sent, off this queue.
    void closeOnceDelivered();
    bool sendBatch(int& messagesSent);
    void logStatsIfDue(int packets, int bytes, int messages, Clock::TimePoint now);
    void scheduleReconnect();
    void attemptReconnect(std::uint64_t generation);
    void noteConnectionLoss(int errorCode);
    void bumpGeneration();
    /// A first connect refused because the stream is still held: true when another is under way.
    bool retryBusyStart(int handle);

    Clock& clock_;
    std::shared_ptr<SRTCallerBridge> bridge_;

    // Fixed at creation.
    std::string host_;
    int port_ = 0;
    int requestedLatency_ = 0;
    std::optional<std::string> streamID_;
    double reconnectTimeout_ = 15.0;
    std::optional<std::int64_t> targetTransportBitrateBps_;
    std::optional<double> batchInterval_;
    static constexpr double fastRetryWindowSeconds_ = 5.0;
    // How long a start waits for the media server to let go of the stream's earlier
    // connection: it does once it sees that connection end, or at its idle timeout (libsrt's
    // default is 5 s) when the connection went without a word (a process that was killed).
    static constexpr double busyStreamWaitSeconds_ = 6.0;
    static constexpr Clock::Duration busyStreamRetryInterval_ = std::chrono::milliseconds(250);
    static constexpr double rapidConnectionLossWindow_ = 12.0;
    static constexpr int maxAdaptiveLatencyMicros_ = 1500000;
    static constexpr int maxQueueWhileDisconnected_ = 50;
    static constexpr Clock::Duration restHold_ = std::chrono::milliseconds(2);

    // Everything below lives on queue_.
    int socket_ = -1;
    std::deque<Packet> packetQueue_;
    std::unique_ptr<Timer> timer_;
    std::optional<Clock::TimePoint> timerDeadline_; // of the one-shot timer, without pacing
    double reconnectDelay_ = 0.5;
    std::optional<Clock::TimePoint> reconnectStartTime_;
    bool reconnectNotified_ = false;
    bool reconnectScheduled_ = false;
    std::uint64_t reconnectGeneration_ = 0;
    bool connecting_ = false;
    bool isRunning_ = false;
    Clock::TimePoint lastLogTime_ = Clock::TimePoint::min();
    int maxQueueSize_ = 2000;
    bool loggedDisconnectedDrop_ = false;
    log::RateLimiter overflowLog_;
    std::size_t overflowDropped_ = 0; // packets dropped by overflows since the last overflow line
    bool batchHasMedia_ = false; // the message being filled carries pictures or sound
    bool sentMedia_ = false;     // onFirstMediaSend has been called
    int totalPacketsSentThisSecond_ = 0;
    std::int64_t totalBytesSentThisSecond_ = 0;
    int totalSRTMessagesSentThisSecond_ = 0;
    int currentLatency_ = 0;
    std::optional<Clock::TimePoint> connectedAt_;
    std::optional<Clock::TimePoint> lastSendAt_; // of the last message the library took, this run
    int rapidConnectionLossCount_ = 0;
    bool hasSeenTransportPackets_ = false;
    std::vector<std::uint8_t> batchBuffer_;
    std::optional<std::promise<int>> startWaiter_; // the outcome start() waits for
    Clock::TimePoint startedAt_{};                 // of this run's start()
    // Interval counts read from the library (which clears them) and not yet handed to each reader.
    std::array<SRTSenderStats, 2> unreadCounts_{};
    std::mt19937 random_{std::random_device{}()};

    // Packets (and queue bounds, in the order they were handed in) not yet taken onto queue_:
    // one drain task serves a run of them rather than one task per packet (a 30 Mbit/s stream
    // hands in 20000 packets a second).
    Mutex inboxMutex_;
    std::vector<InboxEntry> inbox_ VELMORA_GUARDED_BY(inboxMutex_);
    bool drainPosted_ VELMORA_GUARDED_BY(inboxMutex_) = false;       // a drain task is on its way
    bool producerMarksUnits_ VELMORA_GUARDED_BY(inboxMutex_) = false; // a packet ending a unit came in
    std::vector<InboxEntry> drained_; // on queue_: the inbox being taken in, kept for its capacity
    static constexpr std::size_t maxInbox_ = 65536; // only reached when queue_ is stalled
    log::RateLimiter inboxDrops_ VELMORA_GUARDED_BY(inboxMutex_);

    // The generation a connect in flight belongs to; written on queue_, read by the
    // connect's cancel question on the connector queue.
    std::shared_ptr<std::atomic<std::uint64_t>> liveGeneration_ = std::make_shared<std::atomic<std::uint64_t>>(0);

    DispatchQueue queue_{"io.velmora.srt"};
    // Declared last: destroyed first, after the destructor has cancelled its connect.
    DispatchQueue connector_{"io.velmora.srt.connect"};
};

} // namespace velmora
