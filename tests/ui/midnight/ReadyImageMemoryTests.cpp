/*
 * Checks a one-image store that has picture memory made on another thread, so that the caller need
 * not make it. A request goes out through prepare(), and the result becomes visible to fits() once
 * the main queue has run; take() then moves it out and leaves the store empty. An image already
 * drawn can also be handed back through give(). The tests tell the two sources apart by writer(),
 * the thread the memory came from.
 */
#include "Velmora/ui/midnight/ReadyImageMemory.h"
#include "base/MainQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace velmora {
namespace {

using Shape = ReadyImageMemory::Shape;

// Runs the main queue while it waits, since the hand-over happens there; a plain sleep would never
// see the memory arrive. The bound turns a lost result into a failure.
bool waitUntilReady(ReadyImageMemory& memory, const Shape& shape)
{
    return MainQueue::runUntil([&] { return memory.fits(shape); }, std::chrono::seconds(20));
}

TEST(ReadyImageMemory, IsMadeOffTheCallersThreadAndTakenOnce)
{
    ReadyImageMemory memory;
    const Shape shape{QSize(640, 360), QImage::Format_ARGB32_Premultiplied, 2};
    memory.prepare(shape);
    // The main queue has not run since prepare(), so this holds however quickly the other thread
    // finishes.
    EXPECT_FALSE(memory.fits(shape)) << "ready before the main queue handed it over";
    ASSERT_TRUE(waitUntilReady(memory, shape));
    EXPECT_NE(memory.writer(), std::this_thread::get_id());

    // A format of the same bytes a pixel is served by relabelling the same memory.
    const Shape opaque{shape.pixels, QImage::Format_RGB32, 2};
    ASSERT_TRUE(memory.fits(opaque));
    const QImage taken = memory.take(opaque);
    EXPECT_EQ(taken.format(), QImage::Format_RGB32);
    EXPECT_EQ(taken.size(), shape.pixels);
    EXPECT_EQ(taken.devicePixelRatio(), 2);
    EXPECT_FALSE(memory.fits(shape)) << "taken twice";
    EXPECT_TRUE(memory.take(shape).isNull());
}

TEST(ReadyImageMemory, ALaterSizeWinsAndAnOtherSizeOrDepthDoesNotFit)
{
    ReadyImageMemory memory;
    const Shape first{QSize(320, 200), QImage::Format_ARGB32_Premultiplied, 1};
    const Shape second{QSize(400, 300), QImage::Format_ARGB32_Premultiplied, 1};
    memory.prepare(first);
    memory.prepare(second); // asked again before the first came back
    ASSERT_TRUE(waitUntilReady(memory, second));
    // Lets a late result of the first request arrive, so the next check can catch it.
    MainQueue::drain();
    EXPECT_FALSE(memory.fits(first)) << "the first size, no longer wanted, replaced the second";
    EXPECT_FALSE(memory.fits(Shape{second.pixels, QImage::Format_RGB16, 1})) << "16 bits a pixel fits 32";
}

TEST(ReadyImageMemory, MemoryHandedBackIsKeptOnlyWhenNoneIsReady)
{
    ReadyImageMemory memory;
    const Shape shape{QSize(200, 100), QImage::Format_ARGB32_Premultiplied, 1};
    QImage drawn(shape.pixels, shape.format);
    drawn.fill(Qt::transparent);
    // The buffer's address is noted before the move, to show later that the same memory comes back
    // and not a copy.
    const uchar* bits = drawn.constBits();
    memory.give(std::move(drawn));
    ASSERT_TRUE(memory.fits(shape));
    EXPECT_EQ(memory.writer(), std::this_thread::get_id());
    EXPECT_EQ(memory.take(shape).constBits(), bits) << "not the memory handed back";

    // The store is empty again after take(), so this starts a new request, still pending when
    // give() is called.
    memory.prepare(shape);
    QImage other(shape.pixels, shape.format);
    memory.give(std::move(other)); // on its way already: the made memory is the one kept
    ASSERT_TRUE(waitUntilReady(memory, shape));
    EXPECT_NE(memory.writer(), std::this_thread::get_id());
}

} // namespace
} // namespace velmora
