/*
 * Checks the memory contract of pixel buffers and their pool, then the exact arithmetic of media
 * times. The buffer cases cover created, pooled and wrapped memory, looking at addresses, strides
 * and release counts as well as sample values. Two longer cases hand over planar source samples
 * with a sentinel-filled destination, then let four threads race to trigger the conversion that a
 * plane read performs. Those threads only record results; the main thread joins them before it
 * asserts or drops the buffer, since they borrow its planes by reference.
 */
#include "mediatypes/MediaTime.h"
#include "mediatypes/PixelBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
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
        // 1918 is even, as 4:2:0 needs, but not a multiple of 64, so padding is needed in each
        // format: a luma row of 1918 bytes takes a stride of at least 1920, and a BGRA row of 7672
        // bytes at least 7680.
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
            // Plane 1's width counts Cb/Cr pairs, not bytes or samples: 1918 / 2 = 959 across and
            // 1080 / 2 = 540 down.
            EXPECT_EQ(b->plane(1).width, 959);
            EXPECT_EQ(b->plane(1).height, 540);
            // The planes must not overlap: the chroma plane starts after the last luma row.
            EXPECT_GE(b->plane(1).data, b->plane(0).data + b->plane(0).stride * 1080);
        }
    }
    // An empty picture gives a null result, not a buffer with no memory.
    EXPECT_FALSE(PixelBuffer::create(0, 10, PixelFormat::bgra));
    EXPECT_FALSE(PixelBuffer::create(11, 10, PixelFormat::nv12VideoRange)); // odd 4:2:0 width
}

TEST(PixelBufferPool, RecyclesMemoryCapsOutstandingAndOutlivesThePool)
{
    auto pool = std::make_unique<PixelBufferPool>(64, 32, PixelFormat::nv12FullRange, 2);
    // These addresses outlive the handles they come from, so they are only compared later, not
    // read through.
    const std::uint8_t* first = nullptr;
    const std::uint8_t* second = nullptr;
    {
        auto a = pool->acquire();
        // Dirty the metadata as well as taking the memory, so that the checks after reuse show
        // that acquire hands out a buffer with no trace of its last user.
        a->attachments["k"] = std::int64_t(1);
        a->colorTags.transfer = TransferFunction::hlg;
        first = a->plane(0).data;
        auto b = pool->acquire();
        ASSERT_TRUE(b);
        second = b->plane(0).data;
        // At the cap acquire must return null at once. Waiting would hang here, because this same
        // thread holds both buffers.
        EXPECT_FALSE(pool->acquire()) << "cap of 2 reached";
        EXPECT_EQ(pool->outstanding(), 2);
    }
    EXPECT_EQ(pool->outstanding(), 0);
    auto again = pool->acquire();
    // Either address is accepted, because the order in which the pool reuses its free buffers is
    // not part of the contract.
    EXPECT_TRUE(again->plane(0).data == first || again->plane(0).data == second) << "memory is recycled";
    EXPECT_TRUE(again->attachments.empty());
    EXPECT_EQ(again->colorTags, ColorTags{});
    pool.reset();   // a buffer still out must stay valid and free itself later
    again->plane(0).data[0] = 42;
    again.reset();
}

TEST(PixelBufferPool, ConcurrentAcquireAndRelease)
{
    // Four threads hold at most one buffer each, so no more than four of the eight allowed are out
    // at any time.
    PixelBufferPool pool(32, 32, PixelFormat::bgra, 8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto b = pool.acquire();
                // The handle goes out of scope at the end of each pass, so every iteration is one
                // acquire and one release racing with the other threads.
                if (b) b->plane(0).data[0] = std::uint8_t(i);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(pool.outstanding(), 0);
}

TEST(PixelBuffer, WrapCallsReleaseOnceWithoutCopying)
{
    // 16 pixels of 4 bytes over 4 rows: 256 bytes, with the stride of 64 leaving no padding.
    std::vector<std::uint8_t> memory(16 * 4 * 4);
    int released = 0;
    PixelBuffer::Plane plane{memory.data(), 64, 16, 4};
    auto b = PixelBuffer::wrap(16, 4, PixelFormat::bgra, &plane, [&] { ++released; });
    ASSERT_TRUE(b);
    EXPECT_EQ(b->plane(0).data, memory.data());
    // A second handle shares the buffer, so dropping the first must not run the release callback;
    // only the last one does.
    auto copy = b;
    b.reset();
    EXPECT_EQ(released, 0);
    copy.reset();
    EXPECT_EQ(released, 1);
}

// A picture whose chroma comes planar: reading the planar chroma or the luma leaves plane 1's
// memory untouched; the first plane(1), from whichever of several threads asking at once, gives
// every thread the interleaved rows, and nothing past a row's pairs is written. Widths on and off
// the 16-pair blocks.
TEST(PixelBuffer, PlanarChromaIsInterleavedOnlyWhenPlaneOneIsRead)
{
    for (int pairs : {1, 15, 16, 17, 40}) {
        const int rows = 3;
        // The three strides differ, so using one plane's stride for another reads or writes the
        // wrong place from the second row on. With 16 pairs they are 21, 25 and 39.
        const std::size_t cbStride = std::size_t(pairs) + 5, crStride = std::size_t(pairs) + 9;
        const std::size_t nv12Stride = std::size_t(pairs) * 2 + 7;
        std::vector<std::uint8_t> luma(std::size_t(4 * pairs * rows), 16), cb(cbStride * rows), cr(crStride * rows);
        std::vector<std::uint8_t> nv12(nv12Stride * rows, 0xee);
        // Different steps and offsets keep Cb and Cr apart: the first pair must come out as 1, 2,
        // so a swapped order shows.
        for (std::size_t i = 0; i < cb.size(); ++i) cb[i] = std::uint8_t(i * 7 + 1);
        for (std::size_t i = 0; i < cr.size(); ++i) cr[i] = std::uint8_t(i * 13 + 2);
        const PixelBuffer::Plane planes[2] = {{luma.data(), std::size_t(2 * pairs), 2 * pairs, 2 * rows},
                                              {nv12.data(), nv12Stride, pairs, rows}};
        const PixelBuffer::PlanarChroma planar{{cb.data(), cbStride, pairs, rows}, {cr.data(), crStride, pairs, rows}};
        int released = 0;
        auto b = PixelBuffer::wrapPlanarChroma(2 * pairs, 2 * rows, PixelFormat::nv12FullRange, planes, planar,
                                               [&] { ++released; });
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->planarChroma());
        EXPECT_EQ(b->planarChroma()->cb.data, cb.data());
        EXPECT_EQ(b->planarChroma()->cr.stride, crStride);
        // Luma is read before the sentinel check below, which thereby proves that plane(0) does
        // not start the interleaving.
        EXPECT_EQ(b->plane(0).data, luma.data());
        EXPECT_TRUE(std::all_of(nv12.begin(), nv12.end(), [](std::uint8_t v) { return v == 0xee; })) << pairs;

        // One slot per thread, so the threads can store their results without a lock.
        std::vector<const std::uint8_t*> seen(4);
        std::vector<std::thread> readers;
        for (std::size_t t = 0; t < seen.size(); ++t)
            readers.emplace_back([&, t] {
                // The first of these calls does the interleaving; the others must not return until
                // the rows are complete, or the comparison below would meet sentinel bytes.
                const auto& plane = b->plane(1);
                seen[t] = plane.data;
                for (int row = 0; row < rows; ++row) // every thread reads the finished rows
                    for (int i = 0; i < pairs; ++i)
                        if (plane.data[std::size_t(row) * plane.stride + std::size_t(2 * i)] !=
                                cb[std::size_t(row) * cbStride + std::size_t(i)] ||
                            plane.data[std::size_t(row) * plane.stride + std::size_t(2 * i + 1)] !=
                                cr[std::size_t(row) * crStride + std::size_t(i)])
                            seen[t] = nullptr;
            });
        for (auto& reader : readers) reader.join();
        // A mismatch has turned the slot to null, so this one comparison checks both the samples
        // and that every thread was given the caller's own memory.
        for (const auto* data : seen) EXPECT_EQ(data, nv12.data()) << pairs;
        // The sentinel must survive in the 7 padding bytes of each row. For one pair those are
        // bytes 2 to 8, which a block-wide write would hit.
        for (int row = 0; row < rows; ++row)
            for (std::size_t i = std::size_t(2 * pairs); i < nv12Stride; ++i)
                EXPECT_EQ(nv12[std::size_t(row) * nv12Stride + i], 0xee) << pairs << " row " << row;
        b.reset();
        EXPECT_EQ(released, 1);
    }
    // Only NV12 takes its chroma so; a picture wrapped plainly has none planar.
    std::vector<std::uint8_t> memory(64 * 4);
    const PixelBuffer::Plane plane{memory.data(), 64, 16, 4};
    EXPECT_FALSE(PixelBuffer::wrapPlanarChroma(16, 4, PixelFormat::bgra, &plane, {}, {}));
    EXPECT_EQ(PixelBuffer::wrap(16, 4, PixelFormat::bgra, &plane, {})->planarChroma(), nullptr);
}

// A 10-bit picture held as a decoder writes it (three planes, samples in the low ten bits):
// planarTenBit() gives those planes and fills nothing; the first plane(0) or plane(1), from
// whichever of several threads asking at once, gives every thread P010 (samples in the top bits,
// Cb and Cr interleaved), and nothing past a row is written. Widths on and off the 8-sample steps.
TEST(PixelBuffer, PlanarTenBitIsRepackedOnlyWhenAPlaneIsRead)
{
    for (int pairs : {1, 4, 5, 9, 20}) {
        const int width = 2 * pairs, height = 4;
        const std::size_t lumaStride = std::size_t(width) + 3, cbStride = std::size_t(pairs) + 5,
                          crStride = std::size_t(pairs) + 1; // in words
        std::vector<std::uint16_t> luma(lumaStride * height), cb(cbStride * height / 2), cr(crStride * height / 2);
        // The modulus keeps each sample within ten bits, 0 to 1023.
        for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = std::uint16_t((i * 37 + 5) % 1024);
        for (std::size_t i = 0; i < cb.size(); ++i) cb[i] = std::uint16_t((i * 91 + 7) % 1024);
        for (std::size_t i = 0; i < cr.size(); ++i) cr[i] = std::uint16_t((i * 53 + 3) % 1024);
        const std::size_t p010Stride = std::size_t(width) + 2; // in words, for either plane
        // The low six bits of 0xeeee are not zero, while a ten-bit sample shifted up by six has
        // them clear, so no converted sample can be mistaken for an unwritten word.
        std::vector<std::uint16_t> p010Luma(p010Stride * height, 0xeeee), p010Chroma(p010Stride * height / 2, 0xeeee);
        // Strides here are counted in words but Plane takes bytes, hence the doubling.
        auto plane = [](std::vector<std::uint16_t>& words, std::size_t stride, int w, int h) {
            return PixelBuffer::Plane{reinterpret_cast<std::uint8_t*>(words.data()), stride * 2, w, h};
        };
        const PixelBuffer::Plane planes[2] = {plane(p010Luma, p010Stride, width, height),
                                              plane(p010Chroma, p010Stride, pairs, height / 2)};
        const PixelBuffer::PlanarTenBit source{plane(luma, lumaStride, width, height),
                                               plane(cb, cbStride, pairs, height / 2), plane(cr, crStride, pairs, height / 2)};
        int released = 0;
        auto b = PixelBuffer::wrapPlanarTenBit(width, height, PixelFormat::p010VideoRange, planes, source,
                                               [&] { ++released; });
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->planarTenBit());
        EXPECT_EQ(b->planarTenBit()->luma.data, source.luma.data);
        EXPECT_EQ(b->planarTenBit()->cr.stride, crStride * 2);
        EXPECT_EQ(b->planarChroma(), nullptr); // not 8-bit chroma
        auto untouched = [](const std::vector<std::uint16_t>& words) {
            return std::all_of(words.begin(), words.end(), [](std::uint16_t w) { return w == 0xeeee; });
        };
        EXPECT_TRUE(untouched(p010Luma) && untouched(p010Chroma)) << pairs;

        // Starting at -1 makes a thread that stored no count fail the check for zero.
        std::vector<int> wrong(4, -1);
        std::vector<std::thread> readers;
        for (std::size_t t = 0; t < wrong.size(); ++t)
            readers.emplace_back([&, t] {
                // Even threads enter through plane 0 and odd ones through plane 1, so the two
                // entry points race for the same single conversion.
                const auto& y = b->plane(t % 2 == 0 ? 0 : 1); // either plane fills both
                const auto& c = b->plane(1);
                int differing = y.data == nullptr;
                for (int row = 0; row < height; ++row)
                    for (int x = 0; x < width; ++x) {
                        // The row offset is added to the byte pointer before the cast, because
                        // stride is in bytes.
                        const auto* lumaWords = reinterpret_cast<const std::uint16_t*>(b->plane(0).data + row * b->plane(0).stride);
                        // Ten bits move to the top of the word: the first luma sample, 5, becomes
                        // 320, and 1023 would become 65472.
                        differing += lumaWords[x] != std::uint16_t(luma[std::size_t(row) * lumaStride + std::size_t(x)] << 6);
                    }
                for (int row = 0; row < height / 2; ++row)
                    for (int x = 0; x < pairs; ++x) {
                        const auto* pair = reinterpret_cast<const std::uint16_t*>(c.data + row * c.stride) + 2 * x;
                        differing += pair[0] != std::uint16_t(cb[std::size_t(row) * cbStride + std::size_t(x)] << 6);
                        differing += pair[1] != std::uint16_t(cr[std::size_t(row) * crStride + std::size_t(x)] << 6);
                    }
                wrong[t] = differing;
            });
        for (auto& reader : readers) reader.join();
        for (int w : wrong) EXPECT_EQ(w, 0) << pairs;
        for (int row = 0; row < height; ++row)
            for (std::size_t i = std::size_t(width); i < p010Stride; ++i) {
                EXPECT_EQ(p010Luma[std::size_t(row) * p010Stride + i], 0xeeee) << pairs << " row " << row;
                // Chroma has half as many rows, so without this guard the index would run past the
                // end of its vector.
                if (row < height / 2) {
                    EXPECT_EQ(p010Chroma[std::size_t(row) * p010Stride + i], 0xeeee) << pairs;
                }
            }
        b.reset();
        EXPECT_EQ(released, 1);
    }
    // Only P010 is held so.
    std::vector<std::uint8_t> memory(64 * 4);
    // Both planes may share one block here, since no sample is read or written.
    const PixelBuffer::Plane planes[2] = {{memory.data(), 64, 16, 4}, {memory.data(), 64, 8, 2}};
    EXPECT_FALSE(PixelBuffer::wrapPlanarTenBit(16, 4, PixelFormat::nv12VideoRange, planes, {}, {}));
    EXPECT_EQ(PixelBuffer::wrap(16, 4, PixelFormat::p010VideoRange, planes, {})->planarTenBit(), nullptr);
}

TEST(MediaTime, ExactAcrossTimescales)
{
    // Equality compares the time, not the fields: 1001 * 90000 and 3003 * 30000 are both 90090000.
    EXPECT_EQ(MediaTime(1001, 30000), MediaTime(3003, 90000));
    // The two differ by less than a millionth of a second; cross-multiplied, 1000000 against
    // 1000002.
    EXPECT_LT(MediaTime(1, 3), MediaTime(333334, 1000000));
    // An invalid time sorts before even a negative one.
    EXPECT_LT(MediaTime::invalid(), MediaTime(-5, 1));
    // 1/30 is 1600/48000, so the sum is exactly 1601/48000.
    EXPECT_EQ(MediaTime(1, 30) + MediaTime(1, 48000), MediaTime(1601, 48000));
    EXPECT_EQ(MediaTime(-1, 3).convertScale(90000).value, -30000);
    // -10/7 is about -1.43, which plain integer division would cut to -1.
    EXPECT_EQ(MediaTime(-1, 7).convertScale(10).value, -2); // rounds toward negative infinity
    // 200000 seconds in nanoseconds. Multiplying by 90000 before dividing gives 1.8e19, beyond a
    // signed 64-bit integer, although the result, 1.8e10, fits easily.
    const MediaTime nanos(200'000'000'000'000, 1'000'000'000);
    EXPECT_EQ(nanos.convertScale(90000).value, 18'000'000'000);
}

} // namespace
} // namespace velmora
