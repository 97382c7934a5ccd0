// The viewing side's SRT caller: pulls one stream off the media server and passes each
// received message up, unparsed.
//
// The player gives it a path's "read:" stream-id candidates; talkback uses it too. The
// blocking connect and receive calls run on its own thread "io.velmora.srtreceiver", which
// walks the candidates from the one that last succeeded until a connect takes, and while
// running redials 0.5 s after any broken connection.
//
// Threads: start() and stop() return at once, from any thread (the owner's is often the GUI
// thread): the thread's start and its join run on the serial queue
// "io.velmora.srtreceiver.control", in the order asked, and start()'s outcome comes back on
// the main queue. A stop() made before a start has reported wins: that start reports false.
// `running`, `socket` and `preferredIndex` live on the serial queue
// "io.velmora.srtreceiver.state". The callbacks run on the receiver thread; none starts after
// stop() returns (one under way may still be finishing: owners that outlive it drop a late
// one, as the player does by generation). The queued work holds the receiver, so an owner
// that lets it go after stop() leaves the last release, and the join, to the control queue.
#pragma once

#include "Velmora/media/GuardedCallback.h"
#include "Velmora/media/srt/SRTCallerBridge.h"
#include "base/DispatchQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <pthread.h>

namespace velmora {

class SRTReceiver : public std::enable_shared_from_this<SRTReceiver> {
public:
    /// An idle receiver; an empty candidate list is kept as one empty stream id. `latencyMicros`
    /// goes to the bridge as it is.
    static std::shared_ptr<SRTReceiver> create(std::string host, int port, std::vector<std::string> streamIDs,
                                               int latencyMicros,
                                               std::shared_ptr<SRTCallerBridge> bridge = SRTCallerBridge::libsrt());
    /// A receiver whose thread runs in `priority`'s class: the player's decodes pictures in its
    /// callbacks, which yield to the GUI thread in the background class.
    static std::shared_ptr<SRTReceiver> create(std::string host, int port, std::vector<std::string> streamIDs,
                                               int latencyMicros, ThreadPriority priority);
    ~SRTReceiver();
    SRTReceiver(const SRTReceiver&) = delete;
    SRTReceiver& operator=(const SRTReceiver&) = delete;

    /// Starts the receiver thread, on the control queue; returns at once. While it runs, a second
    /// start() does nothing; after a stop() it starts a fresh thread. `started` (optional) gets
    /// the outcome on the main queue: whether the thread runs, false when a stop() came first.
    void start(std::function<void(bool)> started = {});
    /// Stops: no callback starts after it returns; closes the socket (which ends a blocking
    /// receive) and leaves the thread's join, after at most one more connect attempt or
    /// receive, to the control queue. Returns at once.
    void stop();

    /// Each received message, whole (one SRT message per call).
    GuardedCallback<void(std::vector<std::uint8_t>)> onData;
    /// true after a connection is made, false after it ends.
    GuardedCallback<void(bool)> onConnectedChange;

    const std::vector<std::string>& streamIDs() const { return streamIDs_; }
    /// Index into streamIDs() of the last stream id that connected.
    int preferredIndex();

    /// Tests only: runs `hook` on the control queue inside each start, after its first look at
    /// whether a later stop() came and before it marks the receiver running, to hold that
    /// window open. Set before the first start().
    void setStartWindowHookForTesting(std::function<void()> hook) { startWindowHook_ = std::move(hook); }

private:
    SRTReceiver(std::string host, int port, std::vector<std::string> streamIDs, int latencyMicros,
                std::shared_ptr<SRTCallerBridge> bridge);

    struct Connection {
        int handle;
        int index;
        std::string streamID;
    };

    bool startOnControlQueue(std::uint64_t wish);
    void joinOnControlQueue();
    void readLoop();
    std::optional<Connection> connectNextStreamID();
    bool isRunning();
    /// Waits for the reconnect pause, or less when stop() comes first.
    void pause();
    bool onOwnThread() const;

    static constexpr int readBufferSize_ = 2048;
    static constexpr double reconnectDelay_ = 0.5;

    std::shared_ptr<SRTCallerBridge> bridge_;
    const std::string host_;
    const int port_;
    const std::vector<std::string> streamIDs_;
    const int latencyMicros_;
    ThreadPriority priority_ = ThreadPriority::normal; // the receiver thread's, set before any start

    DispatchQueue stateQueue_{"io.velmora.srtreceiver.state"};
    // On stateQueue_.
    int socket_ = -1;
    int preferredIndex_ = 0;
    // Written on stateQueue_; also read by the connect's cancel question on the thread.
    std::atomic<bool> running_{false};
    // The thread makes no callback once this is false (set by a stop() from a callback).
    std::atomic<bool> deliver_{true};

    // Counts start() and stop() calls: a start acts, and reports success, only while no later
    // call has been made.
    std::atomic<std::uint64_t> wishes_{0};

    std::function<void()> startWindowHook_; // tests only; set before the first start

    std::mutex threadMutex_; // guards thread_ and hasThread_ (the control queue and the destructor)
    pthread_t thread_{};
    bool hasThread_ = false;

    std::mutex pauseMutex_; // pairs with pauseWake_; stop() wakes a pause
    std::condition_variable pauseWake_;

    DispatchQueue controlQueue_{"io.velmora.srtreceiver.control"}; // last: drained first on destruction
};

} // namespace velmora
