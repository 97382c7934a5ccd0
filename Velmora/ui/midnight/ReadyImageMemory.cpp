/*
 * Holds at most one picture buffer ahead of need, made on a worker queue and passed to the main
 * thread. prepare records the wanted shape in onItsWay_, and the finished buffer moves to memory_
 * only if it still matches. At most one of those two is set, a rule that both prepare and give
 * keep.
 */
#include "Velmora/ui/midnight/ReadyImageMemory.h"

#include "base/DispatchQueue.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"

#include <utility>

namespace velmora {

namespace {

int bitsPerPixel(QImage::Format format) { return QImage::toPixelFormat(format).bitsPerPixel(); }

// The formats may differ as long as the depth agrees: ARGB32 memory serves ARGB32_Premultiplied,
// both 32 bits a pixel, because take relabels it.
bool sameMemory(QSize pixels, QImage::Format format, const ReadyImageMemory::Shape& shape)
{
    return pixels == shape.pixels && bitsPerPixel(format) == bitsPerPixel(shape.format);
}

} // namespace

ReadyImageMemory::ReadyImageMemory(Worker worker) : worker_(worker) {}
ReadyImageMemory::~ReadyImageMemory() = default;

void ReadyImageMemory::prepare(const Shape& shape)
{
    if (shape.pixels.isEmpty() || fits(shape)) return;
    if (onItsWay_ && sameMemory(onItsWay_->pixels, onItsWay_->format, shape)) return;
    memory_ = QImage();
    onItsWay_ = shape;
    if (!queue_) {
        queue_ = std::make_unique<DispatchQueue>("velmora.ui.ready-memory");
        if (worker_ == Worker::endedWithTheProcess) processEnd::add(*queue_);
    }
    // The worker only carries `this` along; it is used on the main thread, after the check of
    // `alive`.
    queue_->async([this, alive = std::weak_ptr<int>(alive_), shape] {
        QImage memory(shape.pixels, shape.format);
        if (!memory.isNull()) memory.fill(0); // every page written once, here
        memory.setDevicePixelRatio(shape.ratio);
        // The writer's id is read in the capture list, still on the worker; in the body it would
        // be the main thread's.
        MainQueue::post([this, alive, memory = std::move(memory), writer = std::this_thread::get_id()]() mutable {
            if (!alive.lock()) return;
            // Asked again meanwhile for memory of another size: this one is not wanted.
            if (!onItsWay_ || !sameMemory(memory.size(), memory.format(), *onItsWay_)) return;
            // With the request cleared, results that come later are dropped: after asking for
            // sizes A, B, A, the first A is kept and the other two go.
            onItsWay_.reset();
            memory_ = std::move(memory);
            writer_ = writer;
        });
    });
}

bool ReadyImageMemory::fits(const Shape& shape) const
{
    return !memory_.isNull() && sameMemory(memory_.size(), memory_.format(), shape);
}

QImage ReadyImageMemory::take(const Shape& shape)
{
    if (!fits(shape)) return {};
    QImage memory = std::move(memory_);
    memory_ = QImage();
    if (memory.format() != shape.format) memory.reinterpretAsFormat(shape.format); // the same bytes a pixel
    memory.setDevicePixelRatio(shape.ratio);
    return memory;
}

void ReadyImageMemory::give(QImage memory)
{
    if (memory.isNull() || !memory_.isNull() || onItsWay_) return;
    memory_ = std::move(memory);
    writer_ = std::this_thread::get_id();
}

} // namespace velmora
