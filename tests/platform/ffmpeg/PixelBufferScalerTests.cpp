/*
 * Checks the scaler by reading back the bytes it writes. Flat pictures go from YCbCr to BGRA and
 * one pixel is compared with the expected colour; a half black, half white picture checks geometry
 * across sizes. The other tests compare whole outputs: one thread against four over noise, and
 * 10-bit planar input against a direct libswscale call. Exact equality is asked only in those last
 * two, while the colour and geometry tests allow a small tolerance for rounding and filtering.
 */
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"

#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace velmora {
namespace {

struct RGB {
    int r, g, b;
};

// Expects a BGRA buffer: four bytes a pixel with blue first, so red is read from byte 2. Rows are
// stepped by the stride, which may be larger than width * 4.
RGB pixelAt(const PixelBuffer& bgra, int x, int y)
{
    const auto* p = bgra.plane(0).data + y * bgra.plane(0).stride + x * 4;
    return {p[2], p[1], p[0]};
}

// Each channel is checked by itself and a miss does not end the test, so one wrong colour reports
// all the channels that are off.
void expectNear(RGB actual, RGB expected, int tolerance, const std::string& what)
{
    EXPECT_LE(std::abs(actual.r - expected.r), tolerance) << what << " r=" << actual.r << " want " << expected.r;
    EXPECT_LE(std::abs(actual.g - expected.g), tolerance) << what << " g=" << actual.g << " want " << expected.g;
    EXPECT_LE(std::abs(actual.b - expected.b), tolerance) << what << " b=" << actual.b << " want " << expected.b;
}

// The same YCbCr triple means different colours under different matrices and ranges: the
// tags and the format must decide, or reds turn orange and blacks turn grey.
TEST(PixelBufferScaler, ReadsYCbCrWithTheBuffersMatrixAndRange)
{
    struct Case {
        const char* name;
        PixelFormat format;
        YCbCrMatrix matrix;
        // Codes on the 8-bit scale, for the 10-bit rows too: "10-bit 709 red" has the same triple
        // as the 8-bit one and expects the same colour.
        int y, cb, cr;
        // Worked for 63, 102, 240 in video range: luma gives (63 - 16) * 255 / 219 = 55. Under 709
        // red adds about 1.79 * (240 - 128) = 201 and reaches 255; under 601 it adds about 1.60 *
        // 112 = 179 and stops near 233.
        RGB expected;
    } cases[] = {
        {"709 video-range red", PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 63, 102, 240, {255, 0, 0}},
        {"601 video-range red", PixelFormat::nv12VideoRange, YCbCrMatrix::bt601, 81, 90, 240, {255, 0, 0}},
        {"709 triple read as 601", PixelFormat::nv12VideoRange, YCbCrMatrix::bt601, 63, 102, 240, {233, 0, 2}},
        {"video-range black", PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 16, 128, 128, {0, 0, 0}},
        {"video-range white", PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 235, 128, 128, {255, 255, 255}},
        {"full-range black", PixelFormat::nv12FullRange, YCbCrMatrix::bt709, 0, 128, 128, {0, 0, 0}},
        {"full-range 16 is grey", PixelFormat::nv12FullRange, YCbCrMatrix::bt709, 16, 128, 128, {16, 16, 16}},
        {"10-bit 709 red", PixelFormat::p010VideoRange, YCbCrMatrix::bt709, 63, 102, 240, {255, 0, 0}},
        {"2020 video-range green", PixelFormat::p010VideoRange, YCbCrMatrix::bt2020, 165, 47, 25, {0, 255, 0}},
        {"untagged HD uses 709", PixelFormat::nv12VideoRange, YCbCrMatrix::unknown, 63, 102, 240, {255, 0, 0}},
    };
    PixelBufferScaler scaler; // one scaler for all: a change of tags must reconfigure it
    for (const auto& c : cases) {
        // Only the matrix is tagged. The size matters to the untagged case, which expects 709 for
        // a picture of 1280x720.
        auto source = test::solidPicture(1280, 720, c.format, c.y, c.cb, c.cr, {{}, {}, c.matrix});
        auto target = PixelBuffer::create(64, 36, PixelFormat::bgra);
        ASSERT_TRUE(scaler.scale(*source, *target)) << c.name;
        // The centre pixel is read, within 6. That is narrower than the gaps the cases must tell
        // apart: red 233 against 255 for a wrong matrix, 0 against 16 for a wrong range.
        expectNear(pixelAt(*target, 32, 18), c.expected, 6, c.name);
    }
}

TEST(PixelBufferScaler, ScalesBetweenSizesAndFormats)
{
    PixelBufferScaler scaler;
    // Left half black, right half white, scaled down and up.
    auto source = test::solidPicture(64, 32, PixelFormat::nv12FullRange, 0, 128, 128);
    // Only luma is changed; chroma stays at the neutral 128, so full-range 255 is pure white.
    for (int row = 0; row < 32; ++row)
        for (int x = 32; x < 64; ++x) source->plane(0).data[row * source->plane(0).stride + x] = 255;
    // 16x8 is a quarter of the source and 200x100 about three times it, so both directions go
    // through the same scaler in turn.
    for (auto [w, h] : {std::pair{16, 8}, std::pair{200, 100}}) {
        auto target = PixelBuffer::create(w, h, PixelFormat::bgra);
        ASSERT_TRUE(scaler.scale(*source, *target));
        // The samples lie an eighth of the width in from each side, at x = 2 and 13 of 16 or 25
        // and 174 of 200, far from the middle edge that the filter blurs.
        expectNear(pixelAt(*target, w / 8, h / 2), {0, 0, 0}, 4, "left");
        expectNear(pixelAt(*target, w - 1 - w / 8, h / 2), {255, 255, 255}, 4, "right");
    }
    // YCbCr to YCbCr keeps the values.
    auto nv12 = PixelBuffer::create(32, 16, PixelFormat::nv12FullRange);
    ASSERT_TRUE(scaler.scale(*source, *nv12));
    // Row 8 of 16, at columns 2 and 30 of 32, either side of the edge at 16. Both buffers are full
    // range, so 0 and 255 must survive rather than be squeezed into 16 to 235.
    EXPECT_NEAR(nv12->plane(0).data[8 * nv12->plane(0).stride + 2], 0, 2);
    EXPECT_NEAR(nv12->plane(0).data[8 * nv12->plane(0).stride + 30], 255, 2);
}

// Slice threads split the rows of one picture: the bytes must be those one thread writes, at
// every slice boundary, when scaling, and when the target is a window inside a larger buffer
// (whose surroundings stay as they were).
TEST(PixelBufferScaler, SliceThreadsGiveTheSameBytesAsOneThread)
{
    auto source = PixelBuffer::create(1920, 1080, PixelFormat::bgra);
    std::uint32_t noise = 12345;
    for (int row = 0; row < 1080; ++row) {
        std::uint8_t* line = source->plane(0).data + std::size_t(row) * source->plane(0).stride;
        // A generator with a fixed start gives the same noise on each run. The top byte is taken
        // because the low bits of such a generator repeat after short periods. With noise, a row
        // that is misplaced or filtered from wrong neighbours changes the bytes.
        for (int i = 0; i < 1920 * 4; ++i) line[i] = std::uint8_t((noise = noise * 1103515245u + 12345u) >> 24);
    }
    struct Case {
        const char* name;
        // The buffer's size, then the window's origin and size within it. The origins are even
        // because 4:2:0 chroma has half the resolution: luma 240, 134 is chroma 120, 67.
        int bufferW, bufferH, x, y, w, h;
    } cases[] = {
        {"same size", 1920, 1080, 0, 0, 1920, 1080},
        {"scaled down", 1280, 720, 0, 0, 1280, 720},
        {"scaled up", 2560, 1440, 0, 0, 2560, 1440},
        {"window of a larger buffer", 1920, 1080, 240, 134, 1440, 810},
        {"window of a width short of whole blocks", 1920, 1080, 240, 134, 1438, 808},
        // Rows without room past their last pixel: whole-block writes there would reach into
        // the next row, which another slice thread writes.
        {"rows without padding", 284, 160, 0, 0, 284, 160},
    };
    // Collects the picture bytes of each plane and leaves out the padding after each row, which is
    // no part of the result. For a window case the surroundings are included, so they are compared
    // as well.
    auto bytes = [](const PixelBuffer& b) {
        std::vector<std::uint8_t> all;
        for (int p = 0; p < b.planeCount(); ++p)
            for (int row = 0; row < b.plane(p).height; ++row) {
                const std::uint8_t* line = b.plane(p).data + std::size_t(row) * b.plane(p).stride;
                all.insert(all.end(), line, line + std::size_t(b.plane(p).width) * bytesPerPixel(b.format(), p));
            }
        return all;
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> results[2];
        for (int threads : {1, 4}) {
            PixelBufferScaler scaler({PixelBufferScaler::Filter::bicubic, threads});
            // The target starts as flat video-range black, so the luma around a window has the
            // known value 16 to be checked for below.
            auto target = test::solidPicture(c.bufferW, c.bufferH, PixelFormat::nv12VideoRange, 16, 128, 128);
            ASSERT_TRUE(scaler.scale(PixelBufferScaler::planes(*source),
                                     PixelBufferScaler::planes(*target, c.x, c.y, c.w, c.h)))
                << c.name << ", " << threads << " threads";
            results[threads == 1 ? 0 : 1] = bytes(*target);
            // Only the window cases start at x > 0. The strip checked on the right ends at column
            // 1711 at most, inside the 1920 of the buffer.
            if (c.x > 0) {
                const auto& luma = target->plane(0);
                EXPECT_EQ(luma.data[std::size_t(c.y - 1) * luma.stride + std::size_t(c.x)], 16)
                    << c.name << ": the row above the window was written";
                for (int x = c.x + c.w; x < c.x + c.w + 32; ++x)
                    EXPECT_EQ(luma.data[std::size_t(c.y + 1) * luma.stride + std::size_t(x)], 16)
                        << c.name << ": written right of the window at " << x;
            }
        }
        EXPECT_TRUE(results[0] == results[1]) << c.name;
    }
}


// A 10-bit decoder's planar pictures go into P010 buffers at their own size: the samples the
// scaler writes are libswscale's, bit for bit, for either range and with padded rows.
TEST(PixelBufferScaler, Planar10BitIntoP010IsLibswscalesBytes)
{
    struct Case {
        // `pad` counts samples of two bytes at the end of each source row. For {6, 4, 10} the luma
        // stride is 12 + 20 = 32 bytes, and the chroma stride, with three samples a row, 6 + 20 =
        // 26.
        int width, height, pad;
        bool fullRange;
    };
    const Case cases[] = {{1920, 1080, 0, false}, {6, 4, 10, true}, {2, 2, 2, false}, {34, 18, 6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int lumaStride = c.width * 2 + c.pad * 2, chromaStride = c.width + c.pad * 2;
        std::vector<std::uint8_t> y(std::size_t(lumaStride) * c.height), u(std::size_t(chromaStride) * c.height / 2),
            v(u.size());
        std::srand(unsigned(c.width * 31 + c.height));
        for (auto* plane : {&y, &u, &v})
            for (std::size_t i = 0; i + 1 < plane->size(); i += 2) {
                // Ten-bit values, 0 to 1023, stored low byte first in the low bits of each 16. The
                // padding is filled with them too, so a scaler that took it for picture would give
                // other bytes.
                const int sample = std::rand() % 1024;
                (*plane)[i] = std::uint8_t(sample & 0xff);
                (*plane)[i + 1] = std::uint8_t(sample >> 8);
            }
        PixelBufferScaler::Planes source;
        source.avPixelFormat = AV_PIX_FMT_YUV420P10LE;
        source.width = c.width;
        source.height = c.height;
        source.data[0] = y.data();
        source.data[1] = u.data();
        source.data[2] = v.data();
        source.stride[0] = lumaStride;
        source.stride[1] = source.stride[2] = chromaStride;
        source.matrix = YCbCrMatrix::bt2020;
        source.fullRange = c.fullRange;
        const int outStride = c.width * 2 + 16;
        // Room for the luma rows and half as many rows of interleaved chroma, which are equally
        // wide in bytes. P010 leaves the low six bits of a sample zero, so a leftover 0xee cannot
        // pass for a written low byte.
        std::vector<std::uint8_t> ours(std::size_t(outStride) * c.height * 3 / 2, 0xee), theirs(ours);
        // Copying the source keeps size, matrix and range equal on both sides, so only the layout
        // of the samples changes. The third plane is then cleared, since P010 has two.
        PixelBufferScaler::Planes target = source;
        target.avPixelFormat = AV_PIX_FMT_P010LE;
        target.data[0] = ours.data();
        target.data[1] = ours.data() + std::ptrdiff_t(outStride) * c.height;
        target.data[2] = nullptr;
        target.stride[0] = target.stride[1] = outStride;
        target.stride[2] = 0;
        PixelBufferScaler scaler;
        ASSERT_TRUE(scaler.scale(source, target));

        SwsContext* sws = sws_getContext(c.width, c.height, AV_PIX_FMT_YUV420P10LE, c.width, c.height, AV_PIX_FMT_P010LE,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        const int* coefficients = sws_getCoefficients(SWS_CS_BT2020);
        // Same coefficients and range in and out, with neutral brightness, contrast and saturation
        // (1 << 16 is 1.0 in 16.16 fixed point), so the reference alters no sample value beyond
        // the repacking.
        sws_setColorspaceDetails(sws, coefficients, c.fullRange, coefficients, c.fullRange, 0, 1 << 16, 1 << 16);
        std::uint8_t* dst[4] = {theirs.data(), theirs.data() + std::ptrdiff_t(outStride) * c.height, nullptr, nullptr};
        const int dstStride[4] = {outStride, outStride, 0, 0};
        EXPECT_EQ(sws_scale(sws, source.data, source.stride, 0, c.height, dst, dstStride), c.height);
        // Freed before the comparison, because a failing ASSERT there returns from the test at
        // once.
        sws_freeContext(sws);
        // The rows' padding is the caller's, left as it was on both sides.
        for (int row = 0; row < c.height * 3 / 2; ++row)
            for (int x = 0; x < c.width * 2; ++x)
                ASSERT_EQ(ours[std::size_t(row) * outStride + x], theirs[std::size_t(row) * outStride + x])
                    << "row " << row << " byte " << x;
    }
}

} // namespace
} // namespace velmora
