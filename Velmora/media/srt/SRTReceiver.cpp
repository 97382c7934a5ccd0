#include "Velmora/media/srt/SRTReceiver.h"

#include "Velmora/media/LogIdentity.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/SwapLog.h"
#include "base/UnfinishedWork.h"

#include <chrono>

namespace velmora {
namespace {

thread_local const SRTReceiver* currentReceiver = nullptr;

constexpr std::size_t threadStackSize = 524288;

bool isReturnPath(const std::string& streamID) { return streamID.find("/return-") != std::string::npos; }

// The stopped receivers whose threads the control queues are still joining. The process's end
// waits for them (each ends after at most one more connect attempt or receive): a receiver
// thread still running while the process's statics (the log, libsrt's state) go would use
// them after they are gone. Made at the first stop, after libsrt's state (started when its
// bridge was made, before any receiver), so it goes first.
UnfinishedWork& joins()
{
    // Never destroyed: a release that comes while the process's statics go still counts.
    static auto* tally = new UnfinishedWork();
    static const UnfinishedWork::WaitAtExit wait{*tally, std::chrono::seconds(5)};
    return *tally;
}

} // namespace

std::shared_ptr<SRTReceiver> SRTReceiver::create(std::string host, int port, std::vector<std::string> streamIDs,
                                                 int latencyMicros, std::shared_ptr<SRTCallerBridge> bridge)
{
    return std::shared_ptr<SRTReceiver>(
        new SRTReceiver(std::move(host), port, std::move(streamIDs), latencyMicros, std::move(bridge)));
}

std::shared_ptr<SRTReceiver> SRTReceiver::create(std::string host, int port, std::vector<std::string> streamIDs,
                                                 int latencyMicros, ThreadPriority priority)
{
    auto receiver = create(std::move(host), port, std::move(streamIDs), latencyMicros);
    receiver->priority_ = priority;
    return receiver;
}

SRTReceiver::SRTReceiver(std::string host, int port, std::vector<std::string> streamIDs, int latencyMicros,
                         std::shared_ptr<SRTCallerBridge> bridge)
    : bridge_(std::move(bridge)),
      host_(std::move(host)),
      port_(port),
      streamIDs_(streamIDs.empty() ? std::vector<std::string>{""} : std::move(streamIDs)),
      latencyMicros_(latencyMicros)
{
}

SRTReceiver::~SRTReceiver()
{
    // The loop holds the receiver while it runs, so the thread has left the loop by now.
    std::lock_guard lock(threadMutex_);
    if (!hasThread_) return;
    if (onOwnThread()) {
        pthread_detach(thread_);
    } else {
        pthread_join(thread_, nullptr);
    }
}

bool SRTReceiver::onOwnThread() const { return currentReceiver == this; }

void SRTReceiver::start(std::function<void(bool)> started)
{
    // The thread's start (and the join of a previous loop still finishing) runs on the control
    // queue: the caller is often the GUI thread. The task holds the receiver.
    const std::uint64_t wish = ++wishes_;
    controlQueue_.async([self = shared_from_this(), wish, started = std::move(started)]() mutable {
        const bool running = self->startOnControlQueue(wish);
        if (!started) return;
        std::weak_ptr<SRTReceiver> weak = self;
        MainQueue::post([weak, wish, running, started = std::move(started)] {
            auto receiver = weak.lock();
            // A stop() asked for before this report wins, also over a thread already started.
            started(running && receiver && receiver->wishes_ == wish);
        });
    });
}

bool SRTReceiver::startOnControlQueue(std::uint64_t wish)
{
    if (wishes_ != wish) return false; // a later stop() (or start()) decides
    std::lock_guard lock(threadMutex_);
    if (running_) return true; // one thread per receiver, never two
    if (hasThread_) {
        // The previous loop was stopped from its own callback and is finishing.
        pthread_join(thread_, nullptr);
        hasThread_ = false;
    }
    if (startWindowHook_) startWindowHook_();
    stateQueue_.sync([this] { running_ = true; });
    deliver_ = true;
    // A stop() between the first check and here may have cleared both before they were set:
    // looked at again now, that stop still wins.
    if (wishes_ != wish) {
        deliver_ = false;
        running_ = false;
        return false;
    }

    auto* weak = new std::weak_ptr<SRTReceiver>(weak_from_this());
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, threadStackSize);
    const int created = pthread_create(
        &thread_, &attributes,
        [](void* argument) -> void* {
            std::unique_ptr<std::weak_ptr<SRTReceiver>> weakSelf(static_cast<std::weak_ptr<SRTReceiver>*>(argument));
            // Named by itself, before its first step: "io.velmora.srtreceiver" cut to 15
            // characters, as queues are.
            pthread_setname_np(pthread_self(), "ora.srtreceiver");
            if (auto self = weakSelf->lock()) {
                setCurrentThreadPriority(self->priority_);
                currentReceiver = self.get();
                self->readLoop();
                // The owner may have let go meanwhile: this may be the last reference, and
                // the destructor must still see its own thread (a join of itself fails and
                // leaks the thread's stack).
                self.reset();
                currentReceiver = nullptr;
            }
            return nullptr;
        },
        weak);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        delete weak;
        stateQueue_.sync([this] { running_ = false; });
        log::error(identified("[SRTReceiver] cannot start the receiver thread", streamIDs_.front()));
        return false;
    }
    hasThread_ = true;
    return true;
}

void SRTReceiver::stop()
{
    ++wishes_;
    deliver_ = false; // no callback starts from here on
    running_ = false; // ends a connect attempt and the receive loop
    std::shared_ptr<SRTReceiver> self = weak_from_this().lock();
    auto closeSocket = [this] {
        running_ = false;
        if (socket_ >= 0) {
            bridge_->close(socket_);
            socket_ = -1;
        }
    };
    if (self) {
        stateQueue_.async([self, closeSocket] { closeSocket(); });
    } else {
        stateQueue_.sync(closeSocket); // from the destructor: the thread has left its loop
    }
    {
        std::lock_guard lock(pauseMutex_);
    }
    pauseWake_.notify_all();
    // The join waits for at most one more connect attempt or receive: the control queue does
    // it, after a start still under way. Stopped from the thread itself, the thread ends on
    // its own and a later start (or the destructor) joins it.
    if (!self || onOwnThread()) return;
    controlQueue_.async([self = std::move(self), ticket = joins().begin()]() mutable {
        self->joinOnControlQueue();
        self.reset(); // the owner may have let go: the receiver ends here, on its own queue
        ticket.reset();
    });
}

void SRTReceiver::joinOnControlQueue()
{
    std::lock_guard lock(threadMutex_);
    if (running_ || !hasThread_) return; // started again meanwhile, or nothing to join
    pthread_join(thread_, nullptr);
    hasThread_ = false;
}

int SRTReceiver::preferredIndex()
{
    return stateQueue_.sync([this] { return preferredIndex_; });
}

bool SRTReceiver::isRunning()
{
    return stateQueue_.sync([this] { return running_.load(); });
}

void SRTReceiver::pause()
{
    std::unique_lock lock(pauseMutex_);
    pauseWake_.wait_for(lock, std::chrono::duration<double>(reconnectDelay_), [this] { return !running_.load(); });
}

void SRTReceiver::readLoop()
{
    std::vector<std::uint8_t> buffer(readBufferSize_, 0);
    while (isRunning()) {
        const auto connection = connectNextStreamID();
        if (!connection) {
            if (isRunning()) pause();
            continue;
        }
        const bool kept = stateQueue_.sync([&] {
            if (!running_) {
                bridge_->close(connection->handle);
                return false;
            }
            socket_ = connection->handle;
            preferredIndex_ = connection->index;
            return true;
        });
        if (!kept) break;
        log::line(identified(strprintf("[SRTReceiver] connected via streamid=%s socket=%d",
                                       connection->streamID.c_str(), connection->handle),
                             streamIDs_.front()));
        if (auto callback = onConnectedChange.load(); callback && deliver_) callback(true);

        while (running_) {
            const int n = bridge_->recv(connection->handle, buffer.data(), readBufferSize_);
            if (n > 0) {
                if (auto callback = onData.load(); callback && deliver_)
                    callback(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
            } else if (n < 0) {
                log::line(identified("[SRTReceiver] recv error, reconnecting", streamIDs_.front()));
                break;
            }
        }
        stateQueue_.sync([this] {
            if (socket_ >= 0) {
                bridge_->close(socket_);
                socket_ = -1;
            }
        });
        if (auto callback = onConnectedChange.load(); callback && deliver_) callback(false);
        if (isRunning()) pause();
    }
    log::line(identified("[SRTReceiver] loop ended", streamIDs_.front()));
}

std::optional<SRTReceiver::Connection> SRTReceiver::connectNextStreamID()
{
    const int preferred = stateQueue_.sync([this] { return preferredIndex_; });
    std::vector<int> order{preferred};
    for (int i = 0; i < static_cast<int>(streamIDs_.size()); ++i)
        if (i != preferred) order.push_back(i);

    for (const int index : order) {
        if (!isRunning()) return std::nullopt;
        const std::string& id = streamIDs_[static_cast<std::size_t>(index)];
        if (isReturnPath(id)) swapLog("[swap] reader connecting host=%s path=%s", host_.c_str(), id.c_str());
        log::line(
            identified(strprintf("[SRTReceiver] connecting to %s:%d streamID=%s", host_.c_str(), port_, id.c_str()),
                       streamIDs_.front()));
        const int handle =
            bridge_->connect(host_, port_, latencyMicros_, id, false, [this] { return !running_.load(); });
        if (isReturnPath(id))
            swapLog("[swap] reader connection result=%s path=%s", handle >= 0 ? "accepted" : "rejected", id.c_str());
        if (handle >= 0) return Connection{handle, index, id};
        log::line(identified("[SRTReceiver] rejected streamid=" + id, streamIDs_.front()));
    }
    return std::nullopt;
}

} // namespace velmora
