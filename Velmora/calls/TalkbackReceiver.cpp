#include "Velmora/calls/TalkbackReceiver.h"

#include "Velmora/media/mpegts/MPEGTSDemuxer.h"
#include "Velmora/media/srt/SRTReceiver.h"
#include "Velmora/platform/AudioPlayerNode.h"
#include "Velmora/platform/AudioRoute.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "bridge/opus_bridge.h"

#include <algorithm>
#include <cstdlib>

namespace velmora {

namespace {

Error stoppedWhileStarting() { return Error{"Talkback", -999, "The talkback turn was stopped while starting."}; }
Error startedBefore() { return Error{"Talkback", -998, "The talkback turn was already started."}; }

} // namespace

bool isHeadphoneRoute()
{
    auto monitor = AudioRouteMonitor::makeDefault();
    const auto facts = monitor->current();
    return facts && isHeadphoneRoute(*facts);
}

std::shared_ptr<TalkbackReceiver> TalkbackReceiver::create(std::string streamPath, Parts parts)
{
    auto receiver = std::shared_ptr<TalkbackReceiver>(new TalkbackReceiver(std::move(streamPath), std::move(parts)));
    std::weak_ptr<TalkbackReceiver> weak = receiver;
    receiver->reader_->onData = [weak](std::vector<std::uint8_t> chunk) {
        if (auto self = weak.lock()) self->receive(std::move(chunk));
    };
    // The demuxer is owned by the receiver and only called on its queue: a plain pointer is safe.
    receiver->demuxer_->onAudioPacket = [raw = receiver.get()](std::span<const std::uint8_t> packet, std::int64_t) {
        raw->audioPacket(packet);
    };
    return receiver;
}

TalkbackReceiver::TalkbackReceiver(std::string streamPath, Parts parts)
    : streamID_("read:" + streamPath),
      reader_(SRTReceiver::create(parts.host, parts.port, {streamID_}, latencyMicros)),
      route_(parts.route ? std::move(parts.route) : AudioRouteMonitor::makeDefault()),
      demuxer_(std::make_unique<MPEGTSDemuxer>(Clock::system(), streamID_)),
      node_(parts.node ? std::move(parts.node) : AudioPlayerNode::makeDefault("velmora-talkback"))
{
}

TalkbackReceiver::~TalkbackReceiver() { stop(); }

void TalkbackReceiver::start(std::function<void(Result<void>)> done)
{
    if (startAsked_.exchange(true)) {
        // A receiver plays one turn: a second start would open a second decoder and start the
        // output and the reader again under the running turn. It reports, and changes nothing.
        MainQueue::post([done = std::move(done)] {
            if (done) done(startedBefore());
        });
        return;
    }
    // Everything that may wait (the output asks the sound server, the reader's start, the route
    // monitor) runs on the receiver's queue; the caller is usually the GUI thread.
    queue_.async([self = shared_from_this(), done = std::move(done)]() mutable {
        Result<void> result = self->startOnQueue();
        std::weak_ptr<TalkbackReceiver> weak = self;
        MainQueue::post([weak, result = std::move(result), done = std::move(done)] {
            auto receiver = weak.lock();
            if (!receiver || receiver->stopped_) {
                // The stop was asked for first: it wins, and the start reports that.
                if (done) done(stoppedWhileStarting());
                return;
            }
            if (done) done(result);
        });
    });
}

Result<void> TalkbackReceiver::startOnQueue()
{
    if (stopped_) return stoppedWhileStarting();
    std::int32_t code = 0;
    void* decoder = opus_bridge_decoder_create(48000, 1, &code);
    if (!decoder || code != 0) {
        opus_bridge_decoder_destroy(decoder);
        return makeError(TalkbackError::audioUnavailable);
    }
    decoder_ = decoder;
    if (auto started = node_->start(); !started.ok()) return started.error();
    if (stopped_) return stoppedWhileStarting(); // the stop queued behind closes the output
    running_ = true;
    reader_->start();

    std::weak_ptr<TalkbackReceiver> weak = weak_from_this();
    route_->onChange = [weak] {
        MainQueue::post([weak] {
            auto self = weak.lock();
            if (self && !self->stopped_ && self->onRouteChange) self->onRouteChange();
        });
    };
    if (!route_->start()) log::line("[Talkback] audio route changes cannot be followed " + streamID_);
    return {};
}

void TalkbackReceiver::stop()
{
    if (stopped_.exchange(true)) return;
    if (queue_.isCurrent()) return stopOnQueue();
    if (auto self = weak_from_this().lock()) {
        // Stopping joins the reader's thread (up to one connect attempt) and stops the output:
        // the queue does it, after a start still under way. The task holds the receiver, so an
        // owner letting go of it now leaves its last release, and the end of the queue's
        // thread, to the queue itself.
        queue_.async([self] { self->stopOnQueue(); });
        return;
    }
    // From the destructor of a receiver never stopped: nothing can hold it any more.
    queue_.sync([this] { stopOnQueue(); });
}

void TalkbackReceiver::stopOnQueue()
{
    route_->stop();
    reader_->stop();
    running_ = false;
    node_->stop();
    opus_bridge_decoder_destroy(decoder_);
    decoder_ = nullptr;
    scheduledFrames_ = 0;
    playbackStarted_ = false;
}

void TalkbackReceiver::receive(std::vector<std::uint8_t> chunk)
{
    std::weak_ptr<TalkbackReceiver> weak = weak_from_this();
    queue_.async([weak, chunk = std::move(chunk)] {
        auto self = weak.lock();
        if (!self || !self->running_) return;
        self->demuxer_->feed(chunk);
    });
}

void TalkbackReceiver::audioPacket(std::span<const std::uint8_t> packet)
{
    if (!running_ || !decoder_) return;
    const int frames = opus_bridge_decode(decoder_, packet.data(), std::int32_t(packet.size()), decoded_.data(),
                                          decodeBufferFrames);
    if (frames <= 0) return;
    if (onLevel) {
        int peak = 0;
        for (int i = 0; i < frames; ++i) peak = std::max(peak, std::abs(int(decoded_[std::size_t(i)])));
        onLevel(float(peak) / 32768.0f);
    }
    const std::int64_t pending = std::max<std::int64_t>(0, scheduledFrames_ - node_->consumedFrames());
    if (pending + frames > pendingCap) {
        ++overflowCount_;
        if (overflowCount_ == 1 || overflowCount_ % 100 == 0)
            log::line(strprintf("[Talkback] playback queue overflow count=%lld %s",
                                static_cast<long long>(overflowCount_), streamID_.c_str()));
        return;
    }
    for (int i = 0; i < frames; ++i) converted_[std::size_t(i)] = float(decoded_[std::size_t(i)]) / 32768.0f;
    if (!node_->schedule(converted_.data(), frames)) return;
    scheduledFrames_ += frames;
    if (!playbackStarted_ && pending + frames >= startCushion) {
        playbackStarted_ = true;
        node_->play();
    }
    if (onAudio) onAudio();
}

std::int64_t TalkbackReceiver::overflowCount()
{
    return queue_.sync([this] { return overflowCount_; });
}

std::int64_t TalkbackReceiver::pendingFrames()
{
    return queue_.sync([this] { return std::max<std::int64_t>(0, scheduledFrames_ - node_->consumedFrames()); });
}

bool TalkbackReceiver::playbackStarted()
{
    return queue_.sync([this] { return playbackStarted_; });
}

} // namespace velmora
