/*
 * Joins an SRT contribution and a discovery object into one output for the capture side. Buffers
 * pass straight through to the contribution; its bitrate reports come back through handleKbps,
 * which updates the state under the mutex and hands a copy to publish for the main thread. The
 * mutex guards only running_ and currentState_, and it is released before the contribution is
 * called or a state is published.
 */
#include "Velmora/avfeed/LANFeedCoordinator.h"

#include "Velmora/media/SRTListenerContribution.h"
#include "base/Log.h"
#include "base/MainQueue.h"

namespace velmora {

std::optional<std::string> srtURL(const VelmoraAVState& state)
{
    // The pointers' targets are read only after this test, so a state with any part still unknown
    // gives no URL.
    if (!state.host || !state.port || !state.streamPath) return std::nullopt;
    return "srt://" + *state.host + ":" + std::to_string(*state.port) + "?streamid=" + *state.streamPath +
           "&latency=80000";
}

std::shared_ptr<LANFeedCoordinator> LANFeedCoordinator::make(std::shared_ptr<SRTListenerContribution> contribution,
                                                                       std::unique_ptr<VelmoraLANFeedDiscovery> discovery)
{
    if (!contribution) contribution = std::make_shared<SRTListenerContribution>();
    if (!discovery) discovery = std::make_unique<VelmoraLANFeedDiscovery>();
    // publish uses weak_from_this, which needs an object owned by a shared_ptr; this is also why
    // the callback is set here and not in the constructor.
    std::shared_ptr<LANFeedCoordinator> coordinator(
        new LANFeedCoordinator(std::move(contribution), std::move(discovery)));
    // A strong pointer in the callback would form a cycle, coordinator to contribution and back,
    // and neither would be freed.
    std::weak_ptr<LANFeedCoordinator> weak = coordinator;
    coordinator->contribution_->setOnKbpsUpdate([weak](int kbps) {
        if (auto self = weak.lock()) self->handleKbps(kbps);
    });
    return coordinator;
}

LANFeedCoordinator::LANFeedCoordinator(std::shared_ptr<SRTListenerContribution> contribution,
                                                 std::unique_ptr<VelmoraLANFeedDiscovery> discovery)
    : contribution_(std::move(contribution)), discovery_(std::move(discovery))
{
}

// The contribution is shared and may outlive this object, so its callback is taken back.
LANFeedCoordinator::~LANFeedCoordinator() { contribution_->setOnKbpsUpdate({}); }

bool LANFeedCoordinator::running() const
{
    MutexLock lock(mutex_);
    return running_;
}

VelmoraAVState LANFeedCoordinator::currentState() const
{
    MutexLock lock(mutex_);
    return currentState_;
}

void LANFeedCoordinator::stop()
{
    {
        MutexLock lock(mutex_);
        const bool was = running_;
        // The flag is tested and cleared under one lock, so of two stops at once only one goes on
        // to the teardown. Clearing it first also makes a bitrate report that comes later return
        // early.
        running_ = false;
        if (!was) return;
    }
    // The lock is not held here, since handleKbps takes it on the contribution's thread and could
    // otherwise block a stop that waits for that thread.
    discovery_->stopAdvertising();
    contribution_->stop();
    VelmoraAVState state;
    {
        MutexLock lock(mutex_);
        currentState_ = VelmoraAVState{};
        state = currentState_;
    }
    publish(state);
    log::line("[IOSVelmoraAV] stopped");
}

void LANFeedCoordinator::setOnStateChange(std::function<void(VelmoraAVState)> callback)
{
    // onStateChange is read on the main thread without a lock, so it must be set there too. The
    // wrapper lets an empty callback be passed in.
    onStateChange = [callback = std::move(callback)](const VelmoraAVState& state) {
        if (callback) callback(state);
    };
}

// The fan-out asks isRunning() before each buffer and the contribution drops what comes
// while it is idle: no second lock per buffer here.
void LANFeedCoordinator::appendVideo(const PixelBufferRef& image, MediaTime presentationTime)
{
    contribution_->appendVideo(image, presentationTime);
}

void LANFeedCoordinator::appendAudio(const SampleBufferRef& buffer, bool muted)
{
    contribution_->appendAudio(buffer, muted);
}

void LANFeedCoordinator::handleKbps(int kbps)
{
    if (!running()) return;
    // Asked outside our lock: the contribution takes its own.
    const int watchers = contribution_->clientCount();
    VelmoraAVState state;
    {
        MutexLock lock(mutex_);
        // Checked again because a stop may have come while the watchers were counted; without this
        // the idle state would get a bitrate.
        if (!running_) return;
        currentState_.bitrateKbps = kbps;
        currentState_.watcherCount = watchers;
        state = currentState_;
    }
    publish(state);
}

void LANFeedCoordinator::publish(const VelmoraAVState& state)
{
    std::weak_ptr<LANFeedCoordinator> weak = weak_from_this();
    // The state is copied now, but the callback is looked up on delivery: one set in between still
    // gets this state, and a coordinator that has gone gets no call.
    MainQueue::post([weak, state] {
        auto self = weak.lock();
        if (self && self->onStateChange) self->onStateChange(state);
    });
}

} // namespace velmora
