#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelBuffer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace velmora {
namespace {

TEST(PixelBuffer, PlaneLayoutIsAlignedAndSized)
{
    struct Case {
        PixelFormat format;
        int planes;
        int chromaBytesPerPair;
    } cases[] = {{PixelFormat::nv12VideoRange, 2, 2}, {PixelFormat::p010FullRange, 2, 4}, {PixelFormat::bgra, 1, 0}};
    for (const auto& c : cases) {
        auto b = PixelBuffer::create(1918, 1080, c.format);
        ASSERT_TRUE(b);
        ASSERT_EQ(b->planeCount(), c.planes);
        for (int i = 0; i < c.planes; ++i) {
            const auto& p = b->plane(i);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p.data) % 64, 0u);
            EXPECT_EQ(p.stride % 64, 0u);
            EXPECT_GE(p.stride, std::size_t(p.width) * bytesPerPixel(c.format, i));
        }
        if (c.planes == 2) {
            EXPECT_EQ(b->plane(1).width, 959);
            EXPECT_EQ(b->plane(1).height, 540);
            // The planes must not overlap: the chroma plane starts after the last luma row.
            EXPECT_GE(b->plane(1).data, b->plane(0).data + b->plane(0).stride * 1080);
        }
    }
    EXPECT_FALSE(PixelBuffer::create(0, 10, PixelFormat::bgra));
    EXPECT_FALSE(PixelBuffer::create(11, 10, PixelFormat::nv12VideoRange)); // odd 4:2:0 width
}

TEST(PixelBufferPool, RecyclesMemoryCapsOutstandingAndOutlivesThePool)
{
    auto pool = std::make_unique<PixelBufferPool>(64, 32, PixelFormat::nv12FullRange, 2);
    const std::uint8_t* first = nullptr;
    const std::uint8_t* second = nullptr;
    {
        auto a = pool->acquire();
        a->attachments["k"] = std::int64_t(1);
        a->colorTags.transfer = TransferFunction::hlg;
        first = a->plane(0).data;
        auto b = pool->acquire();
        ASSERT_TRUE(b);
        second = b->plane(0).data;
        EXPECT_FALSE(pool->acquire()) << "cap of 2 reached";
        EXPECT_EQ(pool->outstanding(), 2);
    }
    EXPECT_EQ(pool->outstanding(), 0);
    auto again = pool->acquire();
    EXPECT_TRUE(again->plane(0).data == first || again->plane(0).data == second) << "memory is recycled";
    EXPECT_TRUE(again->attachments.empty());
    EXPECT_EQ(again->colorTags, ColorTags{});
    pool.reset();   // a buffer still out must stay valid and free itself later
    again->plane(0).data[0] = 42;
    again.reset();
}

TEST(PixelBufferPool, ConcurrentAcquireAndRelease)
{
    PixelBufferPool pool(32, 32, PixelFormat::bgra, 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto b = pool.acquire();
                if (b) b->plane(0).data[0] = std::uint8_t(i);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.outstanding(), 0);
}

TEST(PixelBuffer, WrapCallsReleaseOnceWithoutCopying)
{
    std::vector<std::uint8_t> memory(16 * 4 * 4);
    int released = 0;
    PixelBuffer::Plane plane{memory.data(), 64, 16, 4};
    auto b = PixelBuffer::wrap(16, 4, PixelFormat::bgra, &plane, [&] { ++released; });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->plane(0).data, memory.data());
    auto copy = b;
    b.reset();
    EXPECT_EQ(released, 0);
    copy.reset();
    EXPECT_EQ(released, 1);
}

TEST(MediaTime, ExactAcrossTimescales)
{
    EXPECT_EQ(MediaTime(1001, 30000), MediaTime(3003, 90000));
    EXPECT_LT(MediaTime(1, 3), MediaTime(333334, 1000000));
    EXPECT_LT(MediaTime::invalid(), MediaTime(-5, 1));
    EXPECT_EQ(MediaTime(1, 30) + MediaTime(1, 48000), MediaTime(1601, 48000));
    EXPECT_EQ(MediaTime(-1, 3).convertScale(90000).value, -30000);
    EXPECT_EQ(MediaTime(-1, 7).convertScale(10).value, -2); // rounds toward negative infinity
    const MediaTime nanos(200'000'000'000'000, 1'000'000'000);
    EXPECT_EQ(nanos.convertScale(90000).value, 18'000'000'000);
}

} // namespace
} // namespace velmora
