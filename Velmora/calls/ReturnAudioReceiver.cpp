/*
 * Plays incoming PCM through an output node, with all state kept on one serial queue. receive()
 * copies a buffer onto that queue, where schedule() checks it, converts it to 16-bit mono, bounds
 * the backlog, reports the peak and passes floats to the node. Starting, stopping and silencing
 * are tasks on the same queue, so they take effect in call order between buffers. running_ and
 * silenced_ decide whether a buffer is played, and stopped_ makes a stop final.
 */
#include "Velmora/calls/ReturnAudioReceiver.h"

#include "Velmora/platform/ffmpeg/PCMFormatConverter.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <cmath>

namespace velmora {

std::shared_ptr<ReturnAudioReceiver> ReturnAudioReceiver::create(std::unique_ptr<AudioPlayerNode> node)
{
    if (!node) node = AudioPlayerNode::makeDefault("Velmora open voice");
    return std::shared_ptr<ReturnAudioReceiver>(new ReturnAudioReceiver(std::move(node)));
}

ReturnAudioReceiver::ReturnAudioReceiver(std::unique_ptr<AudioPlayerNode> node)
    : node_(std::move(node)), converter_(std::make_unique<PCMFormatConverter>(sampleRate, 1))
{
}

ReturnAudioReceiver::~ReturnAudioReceiver()
{
    // The last owner may be a block being scheduled on the queue itself.
    if (queue_.isCurrent()) stopOnQueue();
    else queue_.sync([this] { stopOnQueue(); });
}

void ReturnAudioReceiver::start(std::function<void(Result<void>)> done)
{
    // Opening the output asks the sound server: on the queue, the outcome on the main one.
    queue_.async([self = shared_from_this(), done = std::move(done)]() mutable {
        Result<void> started = self->startOnQueue();
        MainQueue::post([done = std::move(done), started = std::move(started)] {
            if (done) done(started);
        });
    });
}

Result<void> ReturnAudioReceiver::startOnQueue()
{
    // stopped_ is never cleared, so a start that runs after a stop opens nothing.
    if (running_ || stopped_) return {};
    if (auto started = node_->start(); !started) return started.error();
    node_->play();
    // The count restarts with the node because pending() subtracts the node's consumed frames from
    // it.
    scheduled_ = 0;
    running_ = true;
    return {};
}

void ReturnAudioReceiver::stop()
{
    if (queue_.isCurrent()) return stopOnQueue();
    // The task holds the receiver: a start queued before it runs first and is closed here.
    queue_.async([self = shared_from_this()] { self->stopOnQueue(); });
}

void ReturnAudioReceiver::stopOnQueue()
{
    stopped_ = true;
    if (running_) node_->stop();
    running_ = false;
    scheduled_ = 0;
}

void ReturnAudioReceiver::setSilenced(bool silenced)
{
    queue_.async([weak = weak_from_this(), silenced] {
        auto self = weak.lock();
        if (!self) return;
        // Only the change to silenced flushes; repeating the call does not restart the node.
        if (silenced && self->running_ && !self->silenced_) {
            // Restarting the node forgets everything scheduled on it.
            self->node_->stop();
            self->scheduled_ = 0;
            // When the node cannot reopen, clearing running_ makes schedule() drop later buffers.
            if (self->node_->start()) self->node_->play();
            else self->running_ = false;
        }
        self->silenced_ = silenced;
    });
}

void ReturnAudioReceiver::receive(const PCMBuffer& buffer)
{
    if (buffer.frameCount <= 0) return;
    // The conversion happens on the queue: the client's thread only copies.
    std::weak_ptr<ReturnAudioReceiver> weak = weak_from_this();
    queue_.async([weak, copy = buffer] {
        if (auto self = weak.lock()) self->schedule(copy);
    });
}

std::int64_t ReturnAudioReceiver::pending() const
{
    return std::max<std::int64_t>(0, scheduled_ - node_->consumedFrames());
}

void ReturnAudioReceiver::schedule(const PCMBuffer& buffer)
{
    if (!running_ || silenced_) return;
    const auto& format = buffer.format;
    if (format.channels < 1 || format.channels > PCMFormatConverter::maximumChannels || !(format.sampleRate > 0) ||
        format.sampleRate > PCMFormatConverter::maximumSampleRate)
        return;
    // receive() has already dropped counts of zero or less, so the cast cannot wrap. A buffer
    // holding less data than its frame count claims is dropped before conversion.
    if (buffer.data.size() < buffer.bytesPerFrame() * std::size_t(buffer.frameCount)) return;
    auto converted = converter_->convert(buffer, "ReturnAudio");
    if (!converted) return;
    if (converted->builtConverter) ++convertersBuilt_;
    const int frames = converted->frames;
    if (frames <= 0) return;
    // A block is dropped whole, not trimmed: 11520 waiting plus 480 makes exactly 12000 and
    // passes, while 11521 plus 480 does not.
    if (pending() + frames > pendingLimit) {
        ++dropped_;
        return;
    }
    block_.resize(std::size_t(frames));
    const auto* samples = reinterpret_cast<const std::int16_t*>(converted->pcm.data());
    float peak = 0.0f;
    for (int i = 0; i < frames; ++i) {
        // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5, so the peak stays within 0..1.
        block_[std::size_t(i)] = float(samples[i]) / 32768.0f;
        peak = std::max(peak, std::fabs(block_[std::size_t(i)]));
    }
    if (onLevel) onLevel(peak);
    // Only accepted blocks count; a refused one would never be consumed and would keep pending()
    // too high.
    if (node_->schedule(block_.data(), frames)) scheduled_ += frames;
}

std::int64_t ReturnAudioReceiver::pendingFrames()
{
    // Waits on the queue, so calling it from a task there, onLevel included, would deadlock.
    return queue_.sync([this] { return running_ ? pending() : std::int64_t(0); });
}

std::int64_t ReturnAudioReceiver::droppedBlocks()
{
    return queue_.sync([this] { return dropped_; });
}

int ReturnAudioReceiver::convertersBuilt()
{
    return queue_.sync([this] { return convertersBuilt_; });
}

} // namespace velmora
