#include "Velmora/platform/SampleBufferHandoff.h"

#include "base/MainQueue.h"
#include "tests/platform/PictureFixtures.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora {
namespace {

SampleBufferRef frame(int index)
{
    return SampleBuffer::makeImage(test::solidPicture(16, 16, PixelFormat::nv12FullRange, 0, 128, 128),
                                   {MediaTime::invalid(), MediaTime(index, 30), MediaTime::invalid()});
}

// Frames pushed on another thread arrive on the main thread in order, through one post.
TEST(SampleBufferHandoff, DeliversInOrderOnTheMainThread)
{
    std::vector<std::int64_t> seen;
    bool onMain = true;
    auto handoff = SampleBufferHandoff::make("[Test]", 8, [&](const SampleBufferRef& s) {
        onMain = onMain && MainQueue::isMainThread();
        seen.push_back(s->presentationTimeStamp().value);
    });
    std::thread producer([&] {
        for (int i = 0; i < 5; ++i) handoff->push(frame(i));
    });
    producer.join();
    EXPECT_EQ(MainQueue::drain(), 1u);
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(handoff->dropped(), 0u);
}

// A stalled main thread loses the oldest frames, never memory without bound.
TEST(SampleBufferHandoff, DropsTheOldestWhenFull)
{
    std::vector<std::int64_t> seen;
    auto handoff = SampleBufferHandoff::make("[Test]", 3, [&](const SampleBufferRef& s) {
        seen.push_back(s->presentationTimeStamp().value);
    });
    for (int i = 0; i < 10; ++i) handoff->push(frame(i));
    MainQueue::drain();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{7, 8, 9}));
    EXPECT_EQ(handoff->dropped(), 7u);
}

// A compressed sample is no picture: dropping one would damage every picture decoded after
// it, so the hand-off refuses it outright (and says so) rather than queue it.
TEST(SampleBufferHandoff, RefusesSamplesThatAreNotPictures)
{
    test::LogCapture logs;
    std::vector<std::int64_t> seen;
    auto handoff = SampleBufferHandoff::make("[Test]", 4, [&](const SampleBufferRef& s) {
        seen.push_back(s->presentationTimeStamp().value);
    });
    auto format = std::make_shared<VideoFormatDescription>();
    const SampleTiming timing{MediaTime::invalid(), MediaTime(0, 30), MediaTime::invalid()};
    handoff->push(SampleBuffer::makeCompressed({0, 0, 0, 1, 0x65}, format, timing));
    handoff->push(nullptr);
    handoff->push(frame(1));
    MainQueue::drain();
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(handoff->dropped(), 0u);
    EXPECT_EQ(logs.count("[Test] refused 1 samples that are not pictures"), 1);
}

// Once closed, nothing is delivered: not what waits, not a drain already posted, not later pushes,
// and a handoff that is gone by the time its drain runs is simply skipped.
TEST(SampleBufferHandoff, NothingAfterCloseOrRelease)
{
    int delivered = 0;
    auto handoff = SampleBufferHandoff::make("[Test]", 4, [&](const SampleBufferRef&) { ++delivered; });
    handoff->push(frame(0));
    handoff->close();
    handoff->push(frame(1));
    MainQueue::drain();
    EXPECT_EQ(delivered, 0);

    auto released = SampleBufferHandoff::make("[Test]", 4, [&](const SampleBufferRef&) { ++delivered; });
    released->push(frame(0));
    released.reset();
    MainQueue::drain();
    EXPECT_EQ(delivered, 0);

    // A delivery that closes the handoff stops the rest of the batch.
    std::shared_ptr<SampleBufferHandoff> closing;
    closing = SampleBufferHandoff::make("[Test]", 4, [&](const SampleBufferRef&) {
        ++delivered;
        closing->close();
    });
    closing->push(frame(0));
    closing->push(frame(1));
    MainQueue::drain();
    EXPECT_EQ(delivered, 1);
}

} // namespace
} // namespace velmora
