// Picture memory of one shape made ready before the draw that needs it. Fresh memory costs a
// page fault a page the first time it is written (8-18 ms for a window-sized picture here), and
// whichever frame first draws into it pays that; here the memory is made and every page written
// once on a thread of this object's own, and handed over on the main queue.
//
// Threads: the main thread only (the making runs on the object's queue and never touches it).
#pragma once

#include <QImage>
#include <QSize>

#include <memory>
#include <optional>
#include <thread>

namespace velmora {

class DispatchQueue;

class ReadyImageMemory {
public:
    struct Shape {
        QSize pixels;
        QImage::Format format = QImage::Format_ARGB32_Premultiplied;
        qreal ratio = 1;
    };

    /// Whose end joins the making thread: the owner's (at this object's destruction), or the
    /// process's (ProcessEnd.h), for one made once and never destroyed.
    enum class Worker { joinedByOwner, endedWithTheProcess };

    explicit ReadyImageMemory(Worker worker = Worker::joinedByOwner);
    ~ReadyImageMemory();
    ReadyImageMemory(const ReadyImageMemory&) = delete;
    ReadyImageMemory& operator=(const ReadyImageMemory&) = delete;

    /// Has memory of `shape` made, unless memory of its size and bytes a pixel is ready or on its
    /// way. Ready memory of another size is let go.
    void prepare(const Shape& shape);
    /// Whether the ready memory serves `shape`: its size and bytes a pixel.
    bool fits(const Shape& shape) const;
    /// The ready memory as a picture of `shape` (relabelled, not copied, when only the format
    /// differs), leaving none; a null picture when none fits.
    QImage take(const Shape& shape);
    /// Memory already written, handed back for the next taker; kept unless other memory is
    /// ready or on its way.
    void give(QImage memory);
    /// The thread that first wrote the ready memory.
    std::thread::id writer() const { return writer_; }

private:
    Worker worker_;
    std::unique_ptr<DispatchQueue> queue_; // made with the first memory it makes
    std::shared_ptr<int> alive_ = std::make_shared<int>(); // the queue's posts check it
    std::optional<Shape> onItsWay_;
    QImage memory_;
    std::thread::id writer_;
};

} // namespace velmora
