#include "Velmora/platform/CaptureOutput.h"

#include "base/DispatchQueue.h"

namespace velmora {

CaptureOutput::CaptureOutput(CaptureMediaType mediaType, std::string tag, int maximumPending)
    : mediaType_(mediaType), slots_(std::move(tag), maximumPending)
{
}

void CaptureOutput::setSampleBufferDelegate(Delegate delegate, DispatchQueue& queue)
{
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
    post_ = queue.poster();
}

void CaptureOutput::clearSampleBufferDelegate()
{
    std::lock_guard lock(mutex_);
    delegate_ = nullptr;
    post_ = nullptr;
}

void CaptureOutput::deliver(const SampleBufferRef& buffer)
{
    std::function<void(std::function<void()>)> post;
    {
        std::lock_guard lock(mutex_);
        if (!delegate_ || !post_) return;
        post = post_;
    }
    if (!slots_.tryAcquire()) return;
    int transform = transformAtCapture();
    std::weak_ptr<CaptureOutput> weak = weak_from_this();
    // The slot is given back when the task runs or, if the queue is gone, when it is dropped.
    struct SlotGuard {
        SlotGuard(std::weak_ptr<CaptureOutput> o, BoundedSlots* s) : owner(std::move(o)), slots(s) {}
        SlotGuard(const SlotGuard&) = delete;
        SlotGuard& operator=(const SlotGuard&) = delete;
        std::weak_ptr<CaptureOutput> owner;
        BoundedSlots* slots;
        ~SlotGuard()
        {
            if (owner.lock()) slots->release();
        }
    };
    auto guard = std::make_shared<SlotGuard>(weak, &slots_);
    // Preparing (mirroring) runs on the delegate's queue, not on the stream's thread, which
    // also carries the microphone.
    post([weak, buffer, guard, transform] {
        auto self = weak.lock();
        if (!self) return;
        Delegate delegate;
        {
            std::lock_guard lock(self->mutex_);
            delegate = self->delegate_;
        }
        if (!delegate) return;
        if (auto prepared = self->prepare(buffer, transform)) delegate(*self, prepared);
    });
}

} // namespace velmora
