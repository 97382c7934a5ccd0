#include "Velmora/media/srt/SRTSender.h"

#include "Velmora/media/LogIdentity.h"
#include "Velmora/media/srt/SRTTailQueue.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Timer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

namespace velmora {
namespace {

constexpr const char* errorDomain = "io.velmora.transport";
constexpr int packetsPerMessage = 7;         // 7 × 188 = 1316, the payload size of the socket
constexpr std::size_t messageBytes = 1316;
constexpr int overflowExtraDrop = 100;
constexpr int minimumQueueSize = 2000;
constexpr int notRunningCode = -999;

// One MPEG-TS null packet: PID 0x1FFF, payload only, continuity counter 0.
const std::array<std::uint8_t, TransportPacket::size>& nullTSPacket()
{
    static const auto packet = [] {
        std::array<std::uint8_t, TransportPacket::size> p{};
        p.fill(0xFF);
        p[0] = 0x47;
        p[1] = 0x1F;
        p[2] = 0xFF;
        p[3] = 0x10;
        return p;
    }();
    return packet;
}

double secondsBetween(Clock::TimePoint from, Clock::TimePoint to)
{
    return std::chrono::duration<double>(to - from).count();
}

std::string percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

struct ParsedURL {
    std::string host;
    std::optional<int> port;
    std::optional<std::string> query;
};

// scheme://[user@]host[:port][/path][?query][#fragment]; IPv6 hosts in brackets.
ParsedURL parseURL(std::string_view url)
{
    ParsedURL parsed;
    const auto schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return parsed;
    std::string_view rest = url.substr(schemeEnd + 3);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parsed.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return parsed;
        parsed.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        parsed.host = percentDecoded(authority.substr(0, colon));
        portText = authority.substr(colon + 1);
    } else {
        parsed.host = percentDecoded(authority);
    }
    if (!portText.empty() && portText.size() <= 5 &&
        std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        const int port = std::stoi(std::string(portText));
        if (port <= 65535) parsed.port = port;
    }
    return parsed;
}

// The value of the first query item named exactly `name`; none when absent or without "=".
std::optional<std::string> queryItem(const std::string& query, std::string_view name)
{
    std::size_t start = 0;
    while (start <= query.size()) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string_view item(query.data() + start, end - start);
        const auto equals = item.find('=');
        if (percentDecoded(item.substr(0, equals)) == name) {
            if (equals == std::string_view::npos) return std::nullopt;
            return percentDecoded(item.substr(equals + 1));
        }
        start = end + 1;
    }
    return std::nullopt;
}

} // namespace

SRTSender::SRTSender(Clock& clock, std::shared_ptr<SRTCallerBridge> bridge)
    : clock_(clock), bridge_(std::move(bridge))
{
    batchBuffer_.reserve(messageBytes);
}

Result<std::shared_ptr<SRTSender>> SRTSender::create(const std::string& url, int latency,
                                                     std::optional<std::int64_t> targetTransportBitrateBps,
                                                     int maxQueueSize, double reconnectTimeout, Clock& clock,
                                                     std::shared_ptr<SRTCallerBridge> bridge)
{
    const ParsedURL parsed = parseURL(url);
    if (parsed.host.empty() || !parsed.port) return Error{errorDomain, -1, "SRT URL missing host or port"};
    std::optional<std::string> streamID;
    if (parsed.query) streamID = queryItem(*parsed.query, "streamid");
    if (!streamID) return Error{errorDomain, -2, "SRT URL missing streamid query item"};

    std::shared_ptr<SRTSender> sender(new SRTSender(clock, std::move(bridge)));
    sender->host_ = parsed.host;
    sender->port_ = *parsed.port;
    sender->maxQueueSize_ = std::max(maxQueueSize, minimumQueueSize);
    sender->requestedLatency_ = latency;
    sender->currentLatency_ = latency;
    sender->reconnectTimeout_ = reconnectTimeout;
    sender->targetTransportBitrateBps_ = targetTransportBitrateBps;
    if (targetTransportBitrateBps && *targetTransportBitrateBps >= 1)
        sender->batchInterval_ = 10528.0 / static_cast<double>(*targetTransportBitrateBps);
    sender->streamID_ = std::move(streamID);
    return sender;
}

SRTSender::~SRTSender()
{
    // A connect still in flight gives up at its next cancel question; its socket is closed
    // by the connector task, which finds the sender gone.
    liveGeneration_->store(UINT64_MAX);
}

void SRTSender::bumpGeneration()
{
    ++reconnectGeneration_;
    liveGeneration_->store(reconnectGeneration_);
}

Result<void> SRTSender::start()
{
    // A stream started again goes on where its stopped run's tail is: that socket closes now
    // (a media server takes one publisher of a stream at a time).
    if (streamID_) SRTTailQueue::shared().closeStream("SRTSender", *streamID_, "the stream starts again");
    std::future<int> outcome;
    const bool alreadyRunning = queue_.sync([&] {
        if (isRunning_) return true;
        isRunning_ = true;
        bumpGeneration();
        reconnectScheduled_ = false;
        reconnectDelay_ = 0.5;
        reconnectStartTime_.reset();
        reconnectNotified_ = false;
        rapidConnectionLossCount_ = 0;
        hasSeenTransportPackets_ = false;
        lastSendAt_.reset();
        startWaiter_.emplace();
        outcome = startWaiter_->get_future();
        startedAt_ = clock_.now();
        connect();
        return false;
    });
    if (alreadyRunning) return {};
    const int handle = outcome.get();
    if (handle >= 0) return {};
    if (handle == notRunningCode) return Error{errorDomain, notRunningCode, "SRT sender is not running"};
    return Error{errorDomain, handle, "Failed to open SRT socket"};
}

void SRTSender::stop()
{
    queue_.sync([this] {
        const bool wasRunning = isRunning_;
        isRunning_ = false;
        bumpGeneration();
        reconnectScheduled_ = false;
        reconnectStartTime_.reset();
        reconnectNotified_ = false;
        // Everything handed in before the stop goes out now, also a short rest and packets
        // not yet due: the stream ends with the last unit its producer made.
        if (wasRunning && isConnected()) {
            drainInbox();
            sendDuePackets(SIZE_MAX, false, true);
        }
        timer_.reset();
        timerDeadline_.reset();
        closeOnceDelivered();
        socket_ = -1;
        packetQueue_.clear();
        batchBuffer_.clear();
        batchHasMedia_ = false;
        connectedAt_.reset();
        hasSeenTransportPackets_ = false;
        if (startWaiter_) {
            startWaiter_->set_value(notRunningCode);
            startWaiter_.reset();
        }
    });
}

void SRTSender::send(Packet packet) { post(std::move(packet)); }

void SRTSender::updateMaxQueueSize(int value) { post(QueueBound{value}); }

void SRTSender::post(InboxEntry entry)
{
    bool wake = false;
    std::size_t dropped = 0;
    {
        MutexLock lock(inboxMutex_);
        const auto* packet = std::get_if<Packet>(&entry);
        const bool endsUnit = packet && packet->metadata.endsUnit;
        if (endsUnit) producerMarksUnits_ = true;
        // A producer that marks where its units end (the muxer) hands a whole unit over within
        // microseconds: the queue is woken once, by the unit's last packet, not by its first to
        // find only part of it and come back for the rest. Packets of a producer that marks
        // nothing wake it as soon as none is waiting for it.
        if ((endsUnit || !packet || !producerMarksUnits_) && !drainPosted_) {
            drainPosted_ = true;
            wake = true;
        }
        if (inbox_.size() >= maxInbox_) {
            inbox_.erase(inbox_.begin());
            dropped = inboxDrops_.tick(clock_.now().time_since_epoch());
        }
        inbox_.push_back(std::move(entry));
    }
    if (dropped > 0)
        log::line(
            identified(strprintf("[SRTSender] WARNING: dropped %zu packets (send queue stalled)", dropped), logID()));
    if (!wake) return;
    queue_.async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drainInbox();
    });
}

void SRTSender::drainInbox()
{
    // The two buffers trade places and keep their capacity: a steady stream hands packets over
    // without allocating.
    {
        MutexLock lock(inboxMutex_);
        drained_.swap(inbox_);
        drainPosted_ = false;
    }
    bool queued = false;
    for (auto& entry : drained_) {
        if (auto* packet = std::get_if<Packet>(&entry)) {
            queued |= enqueue(std::move(*packet));
        } else {
            maxQueueSize_ = std::max(std::get<QueueBound>(entry).value, minimumQueueSize);
        }
    }
    drained_.clear();
    if (!queued) return;
    // Whole messages that are due go out now, from this task: a timer for a deadline already
    // passed would only wake this queue a second time. A short rest goes with them when it
    // ends a unit (the muxer hands in nothing more until its next unit) or has waited
    // restHold_ already; otherwise it waits for the packets that fill its message, at most
    // restHold_ (a producer that trickles packets in would get a short message per hand-over).
    if (!batchInterval_) {
        const Clock::TimePoint now = clock_.now();
        std::size_t due = 0;
        for (const auto& p : packetQueue_) {
            if (p.sendAfter > now) break;
            ++due;
        }
        if (due > 0) {
            const bool restGoes =
                packetQueue_[due - 1].metadata.endsUnit || packetQueue_.front().sendAfter + restHold_ <= now;
            const std::size_t take = restGoes ? due : due - due % packetsPerMessage;
            if (take > 0) {
                sendDuePackets(take, true);
                return;
            }
        }
    }
    rescheduleTimer(true);
}

void SRTSender::closeOnceDelivered()
{
    if (!isConnected()) return;
    SRTTailQueue::shared().keep(bridge_, socket_, lastSendAt_, clock_, "SRTSender", std::string(logID()));
}

int SRTSender::maxQueueSize()
{
    return queue_.sync([this] { return maxQueueSize_; });
}

int SRTSender::currentLatency()
{
    return queue_.sync([this] { return currentLatency_; });
}

std::size_t SRTSender::queuedPacketCount()
{
    return queue_.sync([this] { return packetQueue_.size(); });
}

// Starts a connect on the connector queue; its outcome comes back to finishConnect() on
// queue_. Meanwhile the queue keeps serving send(), stats() and stop().
void SRTSender::connect()
{
    if (!isRunning_) {
        finishConnect(notRunningCode, reconnectGeneration_);
        return;
    }
    log::line(identified(strprintf("[SRTSender] connecting latency=%dµs", currentLatency_), logID()));
    connecting_ = true;
    const std::uint64_t generation = reconnectGeneration_;
    connector_.async([weak = weak_from_this(), bridge = bridge_, live = liveGeneration_, host = host_, port = port_,
                      latency = currentLatency_, streamID = streamID_, generation] {
        const int handle = bridge->connect(host, port, latency, streamID, true,
                                           [live, generation] { return live->load() != generation; });
        auto self = weak.lock();
        if (!self) {
            bridge->close(handle);
            return;
        }
        self->queue_.async([weak, bridge, handle, generation] {
            if (auto sender = weak.lock()) {
                sender->finishConnect(handle, generation);
            } else {
                bridge->close(handle);
            }
        });
    });
}

void SRTSender::finishConnect(int handle, std::uint64_t generation)
{
    connecting_ = false;
    if (!isRunning_ || generation != reconnectGeneration_) {
        // Overtaken by stop() or a restart: whatever was opened is not ours any more.
        bridge_->close(handle);
        return;
    }
    const bool firstConnect = startWaiter_.has_value();
    if (handle < 0) {
        log::line(identified(strprintf("[SRTSender] connection FAILED: %d", handle), logID()));
        if (firstConnect && retryBusyStart(handle)) return;
        if (firstConnect) {
            isRunning_ = false;
            bumpGeneration();
            startWaiter_->set_value(handle);
            startWaiter_.reset();
        } else {
            scheduleReconnect();
        }
        return;
    }
    bridge_->close(socket_);
    socket_ = handle;
    log::line(identified(strprintf("[SRTSender] connected, socket=%d", handle), logID()));
    reconnectScheduled_ = false;
    reconnectDelay_ = 0.5;
    reconnectStartTime_.reset();
    reconnectNotified_ = false;
    connectedAt_ = clock_.now();
    if (!packetQueue_.empty()) rescheduleTimer();
    if (firstConnect) {
        startWaiter_->set_value(handle);
        startWaiter_.reset();
        startTimer();
    }
}

bool SRTSender::enqueue(Packet packet)
{
    hasSeenTransportPackets_ = true;
    if (!isConnected()) {
        if (packetQueue_.size() >= static_cast<std::size_t>(maxQueueWhileDisconnected_)) {
            const auto excess = packetQueue_.size() - (maxQueueWhileDisconnected_ - 1);
            packetQueue_.erase(packetQueue_.begin(), packetQueue_.begin() + static_cast<std::ptrdiff_t>(excess));
        }
        packetQueue_.push_back(std::move(packet));
        if (!loggedDisconnectedDrop_) {
            log::line(identified("[SRTSender] not connected; trimming queue to stay real-time", logID()));
            loggedDisconnectedDrop_ = true;
        }
        return false;
    }
    loggedDisconnectedDrop_ = false;
    if (packetQueue_.size() >= static_cast<std::size_t>(maxQueueSize_)) {
        const auto dropCount =
            std::min(packetQueue_.size(), packetQueue_.size() - static_cast<std::size_t>(maxQueueSize_) + overflowExtraDrop);
        packetQueue_.erase(packetQueue_.begin(), packetQueue_.begin() + static_cast<std::ptrdiff_t>(dropCount));
        // A stalled link overflows the queue again every hundred packets: one line a second
        // carries every packet dropped since the previous line.
        overflowDropped_ += dropCount;
        if (overflowLog_.tick(clock_.now().time_since_epoch()) > 0) {
            log::line(identified(
                strprintf("[SRTSender] WARNING: dropped %zu old packets (queue overflow)", overflowDropped_), logID()));
            overflowDropped_ = 0;
        }
    }
    // Keep the queue ordered by sendAfter; equal times keep their arrival order.
    if (packetQueue_.empty() || packet.sendAfter >= packetQueue_.back().sendAfter) {
        packetQueue_.push_back(std::move(packet));
    } else {
        auto it = packetQueue_.end();
        while (it != packetQueue_.begin() && std::prev(it)->sendAfter > packet.sendAfter) --it;
        packetQueue_.insert(it, std::move(packet));
    }
    return true;
}

void SRTSender::startTimer()
{
    if (timer_ || !batchInterval_) return;
    // Pacing: one tick now, then one every batchInterval.
    auto tick = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sendDuePackets();
    };
    timer_ = Timer::onQueue(queue_, seconds(*batchInterval_), true, tick, clock_);
    queue_.async(tick);
}

void SRTSender::rescheduleTimer(bool holdRest)
{
    if (batchInterval_) {
        startTimer();
        return;
    }
    if (!isRunning_ || packetQueue_.empty()) {
        timer_.reset();
        timerDeadline_.reset();
        return;
    }
    const Clock::TimePoint now = clock_.now();
    const Clock::TimePoint head = packetQueue_.front().sendAfter;
    const Clock::TimePoint deadline = std::max(now, holdRest && head <= now ? head + restHold_ : head);
    // A pending tick that comes no later than the new deadline already serves it: the tick
    // sends what is due and schedules the next one itself.
    if (timer_ && timer_->isActive() && timerDeadline_ && *timerDeadline_ <= deadline) return;
    timerDeadline_ = deadline;
    timer_ = Timer::onQueue(
        queue_, deadline - now, false,
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->sendDuePackets();
        },
        clock_);
}

void SRTSender::sendDuePackets(std::size_t limit, bool holdRest, bool everything)
{
    const Clock::TimePoint now = clock_.now();
    if (!isConnected()) {
        logStatsIfDue(0, 0, 0, now);
        return;
    }
    batchBuffer_.clear();
    batchHasMedia_ = false;
    int taken = 0;
    int bytes = 0;
    int messages = 0;
    int inBatch = 0;
    const auto isDue = [&](const Packet& p) { return everything || p.sendAfter <= now; };
    while (!packetQueue_.empty() && isDue(packetQueue_.front()) && std::size_t(taken) < limit) {
        const auto& data = packetQueue_.front().data;
        batchBuffer_.insert(batchBuffer_.end(), data.begin(), data.end());
        const auto origin = packetQueue_.front().metadata.origin;
        if (origin == TransportPacket::Metadata::Origin::video || origin == TransportPacket::Metadata::Origin::audio)
            batchHasMedia_ = true;
        packetQueue_.pop_front();
        ++taken;
        bytes += static_cast<int>(TransportPacket::size);
        ++inBatch;
        const bool headNotDue = packetQueue_.empty() || !isDue(packetQueue_.front());
        if (inBatch == packetsPerMessage || (!batchInterval_ && headNotDue)) {
            if (!sendBatch(messages)) break;
            inBatch = 0;
        }
    }
    if (isConnected()) {
        if (!batchInterval_ || !hasSeenTransportPackets_ || everything) {
            if (inBatch > 0) sendBatch(messages);
        } else if (inBatch < packetsPerMessage) {
            // Pacing keeps the rate steady: every tick sends one full message, padded with
            // null packets (or made of them alone) when too little is due.
            while (batchBuffer_.size() < messageBytes) {
                batchBuffer_.insert(batchBuffer_.end(), nullTSPacket().begin(), nullTSPacket().end());
                ++taken;
                bytes += static_cast<int>(TransportPacket::size);
            }
            sendBatch(messages);
        }
    }
    logStatsIfDue(taken, bytes, messages, now);
    if (!batchInterval_ && isConnected()) rescheduleTimer(holdRest);
}

bool SRTSender::sendBatch(int& messagesSent)
{
    if (batchBuffer_.empty()) return true;
    const int result = bridge_->send(socket_, batchBuffer_.data(), static_cast<int>(batchBuffer_.size()));
    if (result >= 0) {
        ++messagesSent;
        lastSendAt_ = clock_.now();
        batchBuffer_.clear();
        if (std::exchange(batchHasMedia_, false) && !std::exchange(sentMedia_, true) && onFirstMediaSend)
            onFirstMediaSend();
        return true;
    }
    const int code = bridge_->lastError();
    const std::string text = bridge_->lastErrorText();
    const double uptime = connectedAt_ ? secondsBetween(*connectedAt_, clock_.now()) : 0.0;
    log::line(identified(
        strprintf("[SRTSender] send failed: error=%d (%s) uptime=%.2fs, closing socket", code, text.c_str(), uptime),
        logID()));
    noteConnectionLoss(code);
    bridge_->close(socket_);
    socket_ = -1;
    scheduleReconnect();
    batchBuffer_.clear();
    batchHasMedia_ = false;
    return false;
}

void SRTSender::logStatsIfDue(int packets, int bytes, int messages, Clock::TimePoint now)
{
    totalPacketsSentThisSecond_ += packets;
    totalBytesSentThisSecond_ += bytes;
    totalSRTMessagesSentThisSecond_ += messages;
    if (lastLogTime_ != Clock::TimePoint::min() && secondsBetween(lastLogTime_, now) < 1.0) return;
    const long long head = packetQueue_.empty()
                               ? 0
                               : static_cast<long long>(secondsBetween(now, packetQueue_.front().sendAfter) * 1000);
    const double perMessage = totalSRTMessagesSentThisSecond_ > 0
                                  ? static_cast<double>(totalPacketsSentThisSecond_) / totalSRTMessagesSentThisSecond_
                                  : 0.0;
    std::string text = strprintf("[SRTSender] queue=%zu head=%lldms sent=%dpkts/%dmsgs(%.1favg)/%lldkbps",
                                 packetQueue_.size(), head, totalPacketsSentThisSecond_,
                                 totalSRTMessagesSentThisSecond_, perMessage,
                                 static_cast<long long>(totalBytesSentThisSecond_ * 8 / 1000));
    if (batchInterval_) text += strprintf(" target=%lldkbps", static_cast<long long>(*targetTransportBitrateBps_ / 1000));
    log::line(identified(text, logID()));
    lastLogTime_ = now;
    totalPacketsSentThisSecond_ = 0;
    totalBytesSentThisSecond_ = 0;
    totalSRTMessagesSentThisSecond_ = 0;
}

// A media server holds one publisher a stream and lets the last one go only once it has seen
// it end. A start right after our own stop (a restart, or the tail of the last run closed by
// this start) or after a killed process of ours finds the stream still held for a moment: that
// refusal is the earlier connection's, so the start asks again until the server can have let
// it go. A stream another publisher really holds is refused after that wait, as before.
bool SRTSender::retryBusyStart(int handle)
{
    if (handle != SRTCallerBridge::streamBusy) return false;
    if (secondsBetween(startedAt_, clock_.now()) >= busyStreamWaitSeconds_) return false;
    log::line(identified(
        "[SRTSender] the media server still holds this stream for an earlier connection: trying again", logID()));
    const std::uint64_t generation = reconnectGeneration_;
    queue_.asyncAfter(
        busyStreamRetryInterval_,
        [weak = weak_from_this(), generation] {
            auto self = weak.lock();
            // A stop meanwhile has answered the start already.
            if (!self || !self->isRunning_ || generation != self->reconnectGeneration_ || !self->startWaiter_ ||
                self->connecting_)
                return;
            self->connect();
        },
        clock_);
    return true;
}

void SRTSender::scheduleReconnect()
{
    if (!isRunning_ || isConnected() || reconnectScheduled_ || connecting_) return;
    const Clock::TimePoint now = clock_.now();
    if (!reconnectStartTime_) reconnectStartTime_ = now;
    const double elapsed = secondsBetween(*reconnectStartTime_, now);
    if (elapsed >= reconnectTimeout_ && !reconnectNotified_) {
        reconnectNotified_ = true;
        if (onReconnectTimeout) onReconnectTimeout();
    }
    double delay = elapsed <= fastRetryWindowSeconds_ ? std::min(reconnectDelay_, 1.0) : reconnectDelay_;
    delay *= std::uniform_real_distribution<double>(0.8, 1.2)(random_);
    reconnectDelay_ = std::min(reconnectDelay_ * 2, 10.0);
    reconnectScheduled_ = true;
    const std::uint64_t generation = reconnectGeneration_;
    queue_.asyncAfter(
        seconds(delay),
        [weak = weak_from_this(), generation] {
            if (auto self = weak.lock()) self->attemptReconnect(generation);
        },
        clock_);
}

void SRTSender::attemptReconnect(std::uint64_t generation)
{
    if (!isRunning_) {
        reconnectScheduled_ = false;
        return;
    }
    // A stale attempt (from before a stop or restart) must not clear the current run's flag.
    if (generation != reconnectGeneration_) return;
    reconnectScheduled_ = false;
    if (!isConnected() && !connecting_) connect();
}

void SRTSender::noteConnectionLoss(int errorCode)
{
    constexpr int connectionFailed = 2000; // SRT_ECONNFAIL
    constexpr int connectionLost = 2001;   // SRT_ECONNLOST
    const bool rapid = (errorCode == connectionFailed || errorCode == connectionLost) && connectedAt_ &&
                       secondsBetween(*connectedAt_, clock_.now()) <= rapidConnectionLossWindow_;
    if (!rapid) {
        rapidConnectionLossCount_ = 0;
        return;
    }
    if (++rapidConnectionLossCount_ < 2) return;
    rapidConnectionLossCount_ = 0;
    const int raised = std::min(std::max(currentLatency_ + 200000, static_cast<int>(currentLatency_ * 1.5)),
                                maxAdaptiveLatencyMicros_);
    if (raised <= currentLatency_) return;
    currentLatency_ = raised;
    log::line(identified(strprintf("[SRTSender] adaptive latency bump: %dµs -> %dµs after repeated rapid disconnects",
                                   requestedLatency_, raised),
                         logID()));
    if (streamID_)
        log::line(
            identified("[SRTSender] rapid disconnect hint: another publisher may be active on this stream", logID()));
}

std::optional<SRTSenderStats> SRTSender::stats(StatsReader reader)
{
    return queue_.sync([this, reader]() -> std::optional<SRTSenderStats> {
        if (!isConnected()) return std::nullopt;
        const auto raw = bridge_->stats(socket_);
        if (!raw) return std::nullopt;
        // The library clears its counts at every read: hand them to every reader's tally.
        for (auto& unread : unreadCounts_) {
            unread.packetLoss += raw->packetLoss;
            unread.retransmissions += raw->retransmissions;
            unread.packetsSent += raw->packetsSent;
            unread.dropped += raw->dropped;
            unread.bytesSent += raw->bytesSent;
        }
        SRTSenderStats s = std::exchange(unreadCounts_[static_cast<std::size_t>(reader)], SRTSenderStats{});
        s.rtt = raw->rtt;
        int buffered = raw->bufferedMilliseconds;
        if (!packetQueue_.empty()) {
            const double overdue = std::max(0.0, secondsBetween(packetQueue_.front().sendAfter, clock_.now()));
            buffered = std::max(static_cast<int>(overdue * 1000), buffered);
        }
        s.bufferedMilliseconds = std::max(buffered, 0);
        return s;
    });
}

} // namespace velmora
