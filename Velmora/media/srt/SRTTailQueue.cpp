#include "Velmora/media/srt/SRTTailQueue.h"

#include "Velmora/media/LogIdentity.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/ProcessEnd.h"

#include <algorithm>
#include <chrono>

namespace velmora {
namespace {

// How long after its last message a stopped stream's socket stays open: the peer hands each
// packet on its latency after it was sent, and forgets what it still holds when the socket
// closes. Nothing tells the sender when the peer's reader has taken a packet, and a busy peer
// takes it late (its reader thread starved for a few hundred milliseconds at load 60 lost the
// tail with half a latency's grace): the grace is a second, which a socket open in the
// background costs nothing.
Clock::Duration tailHold(int peerLatencyMs)
{
    return std::chrono::milliseconds(peerLatencyMs) + std::chrono::seconds(1);
}
// Beyond the hold, how long a peer may take to acknowledge the tail (a lossy link; live mode
// gives up on a packet about a latency after it was sent, so a live peer is done by then); and
// the longest any tail keeps its socket, which the process's end waits for.
constexpr Clock::Duration tailAcknowledgement = std::chrono::seconds(1);
constexpr Clock::Duration longestTail = std::chrono::seconds(5);
constexpr Clock::Duration tailPoll = std::chrono::milliseconds(10);

bool tailDelivered(const std::optional<SRTCallerBridge::Backlog>& backlog, Clock::TimePoint lastSend,
                   Clock::TimePoint now)
{
    // A connection already gone can deliver nothing more.
    return !backlog || (backlog->unacknowledged == 0 && now >= lastSend + tailHold(backlog->peerLatencyMs));
}

} // namespace

struct SRTTailQueue::Tail {
    std::shared_ptr<SRTCallerBridge> bridge;
    int socket = -1;
    Clock* clock = nullptr;
    Clock::TimePoint stoppedAt;
    Clock::TimePoint lastSend;
    Clock::TimePoint deadline;
    std::string owner;
    std::string streamID;
    UnfinishedWork::Ticket ticket;
};

SRTTailQueue& SRTTailQueue::shared()
{
    static SRTTailQueue queue;
    // Its worker ends with the process's, before libsrt's (started before it was made).
    static const bool ends = [] {
        processEnd::add(queue.queue_.label(), [] { queue.end(); });
        return true;
    }();
    (void)ends;
    return queue;
}

SRTTailQueue::~SRTTailQueue() { end(); }

void SRTTailQueue::end()
{
    if (tally_.waitUntilFinished(std::chrono::duration_cast<std::chrono::milliseconds>(longestTail + tailPoll * 10))) {
        queue_.finish();
        return;
    }
    // A tail still open past the longest it may take (its peer vanished mid-tail): closed now.
    queue_.sync([this] {
        const auto open = open_;
        for (const auto& tail : open) close(tail, "[" + tail->owner + "] tail closed: the process ends");
    });
    queue_.finish();
}

bool SRTTailQueue::keep(std::shared_ptr<SRTCallerBridge> bridge, int socket, std::optional<Clock::TimePoint> lastSend,
                        Clock& clock, std::string owner, std::string streamID)
{
    if (socket < 0) return false;
    const Clock::TimePoint now = clock.now();
    const auto backlog = bridge->backlog(socket);
    if (!lastSend || tailDelivered(backlog, *lastSend, now)) {
        bridge->close(socket);
        return false;
    }
    auto tail = std::make_shared<Tail>();
    tail->bridge = std::move(bridge);
    tail->socket = socket;
    tail->clock = &clock;
    tail->stoppedAt = now;
    tail->lastSend = *lastSend;
    tail->deadline = now + std::min(tailHold(backlog->peerLatencyMs) + tailAcknowledgement, longestTail);
    tail->owner = std::move(owner);
    tail->streamID = std::move(streamID);
    tail->ticket = tally_.begin();
    queue_.sync([&] { open_.push_back(tail); });
    queue_.asyncAfter(tailPoll, [this, tail] { watch(tail); }, clock);
    return true;
}

void SRTTailQueue::closeStream(std::string_view owner, std::string_view streamID, std::string_view why)
{
    queue_.sync([&] {
        const auto open = open_;
        for (const auto& tail : open)
            if (tail->owner == owner && tail->streamID == streamID)
                close(tail, strprintf("[%s] tail closed: %.*s", tail->owner.c_str(), static_cast<int>(why.size()),
                                      why.data()));
    });
}

// On queue_.
void SRTTailQueue::close(const std::shared_ptr<Tail>& tail, const std::string& line)
{
    tail->bridge->close(tail->socket);
    log::line(identified(line, tail->streamID));
    tail->ticket.reset();
    std::erase(open_, tail);
}

// On queue_.
void SRTTailQueue::watch(const std::shared_ptr<Tail>& tail)
{
    if (std::find(open_.begin(), open_.end(), tail) == open_.end()) return; // superseded
    const Clock::TimePoint now = tail->clock->now();
    const auto backlog = tail->bridge->backlog(tail->socket);
    const bool delivered = tailDelivered(backlog, tail->lastSend, now);
    if (!delivered && now < tail->deadline) {
        queue_.asyncAfter(tailPoll, [this, tail] { watch(tail); }, *tail->clock);
        return;
    }
    const long long waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - tail->stoppedAt).count();
    close(tail, delivered ? strprintf("[%s] tail delivered, socket closed %lldms after stop", tail->owner.c_str(), waited)
                          : strprintf("[%s] WARNING: %d packets still unacknowledged %lldms after stop, socket closed",
                                      tail->owner.c_str(), backlog->unacknowledged, waited));
}

} // namespace velmora
