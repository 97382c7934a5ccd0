/*
 * Moves pictures from push() to deliver_ through pending_, with at most one drain waiting on the
 * main queue. drain() takes the whole batch and delivers it without holding mutex_. close() sets a
 * flag that both sides check, so it also cuts short a batch under way.
 */
#include "Velmora/platform/SampleBufferHandoff.h"

#include "base/MainQueue.h"

#include <algorithm>
#include <chrono>

namespace velmora {

std::shared_ptr<SampleBufferHandoff> SampleBufferHandoff::make(std::string tag, std::size_t capacity,
                                                               Deliver deliver)
{
    // A capacity of 0 becomes 1, so a full queue is never empty when push() drops its front.
    return std::shared_ptr<SampleBufferHandoff>(
        new SampleBufferHandoff(std::move(tag), std::max<std::size_t>(capacity, 1), std::move(deliver)));
}

SampleBufferHandoff::SampleBufferHandoff(std::string tag, std::size_t capacity, Deliver deliver)
    : tag_(std::move(tag)), capacity_(capacity), deliver_(std::move(deliver))
{
}

void SampleBufferHandoff::push(SampleBufferRef sample)
{
    if (!sample || sample->kind() != SampleBuffer::Kind::image) {
        if (auto n = refusedLog_.tick(std::chrono::steady_clock::now().time_since_epoch()))
            log::line(tag_ + " refused " + std::to_string(n) + " samples that are not pictures");
        return;
    }
    bool post = false;
    std::uint64_t dropsToLog = 0;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        // With capacity 3 and A, B, C waiting, D pushes out A. A batch that drain() has already
        // taken does not count.
        if (pending_.size() >= capacity_) {
            pending_.pop_front();
            ++dropped_;
            dropsToLog = dropLog_.tick(std::chrono::steady_clock::now().time_since_epoch());
        }
        pending_.push_back(std::move(sample));
        post = !drainPosted_;
        drainPosted_ = true;
    }
    if (dropsToLog > 0)
        log::line(tag_ + " display is too slow, dropped " + std::to_string(dropsToLog) + " pictures");
    // The weak reference keeps a posted drain from prolonging the handoff's life.
    if (post) MainQueue::post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->drain();
    });
}

void SampleBufferHandoff::drain()
{
    std::deque<SampleBufferRef> ready;
    {
        std::lock_guard lock(mutex_);
        // Cleared under the same lock as the swap, so a picture pushed after it posts a new drain
        // and is not stranded.
        drainPosted_ = false;
        if (closed_) return;
        ready.swap(pending_);
    }
    for (const auto& sample : ready) {
        // A delivered buffer may close the handoff (its view goes away).
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
        }
        deliver_(sample);
    }
}

void SampleBufferHandoff::close()
{
    std::lock_guard lock(mutex_);
    closed_ = true;
    pending_.clear();
}

std::uint64_t SampleBufferHandoff::dropped() const
{
    std::lock_guard lock(mutex_);
    return dropped_;
}

} // namespace velmora
