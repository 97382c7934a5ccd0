#include "Velmora/media/display/NV12Drawing.h"
#include "Velmora/media/codec/ParallelRows.h"

#include "tests/media/display/ExactConversion.h"
#include "tests/media/display/PlanarChromaPicture.h"
#include "tests/media/display/TenBitPicture.h"
#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora {
namespace {

// Every luma value against a sweep of chroma pairs: row pairs walk Cb, columns walk Y and Cr.
PixelBufferRef sweepPicture(int width, int height, PixelFormat format, YCbCrMatrix matrix)
{
    auto picture = test::solidPicture(width, height, format, 16, 128, 128, {{}, {}, matrix});
    const auto& luma = picture->plane(0);
    const auto& chroma = picture->plane(1);
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) luma.data[std::size_t(row) * luma.stride + std::size_t(x)] = std::uint8_t((x + row * 3) % 256);
    for (int row = 0; row < height / 2; ++row)
        for (int x = 0; x < width / 2; ++x) {
            chroma.data[std::size_t(row) * chroma.stride + std::size_t(2 * x)] = std::uint8_t((row * 37 + x) % 256);
            chroma.data[std::size_t(row) * chroma.stride + std::size_t(2 * x + 1)] = std::uint8_t((x * 29 + row) % 256);
        }
    return picture;
}

// The matrices and ranges whose arithmetic the vector forms must repeat exactly.
struct MatrixCase {
    PixelFormat format;
    YCbCrMatrix matrix;
};
constexpr MatrixCase matrixCases[] = {
    {PixelFormat::nv12VideoRange, YCbCrMatrix::bt709},
    {PixelFormat::nv12FullRange, YCbCrMatrix::bt601},
    {PixelFormat::nv12VideoRange, YCbCrMatrix::bt2020},
};

// Each matrix and range the view meets, against the exact conversion: within one step everywhere,
// the chroma of each 2 x 2 block shared by its four pixels, the fourth byte opaque.
TEST(NV12Drawing, ConvertsEveryMatrixAndRangeWithinOneStep)
{
    struct Case {
        const char* name;
        PixelFormat format;
        YCbCrMatrix matrix;
        int height;
        double kr, kb;
    } cases[] = {
        {"BT.709 video range", PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 64, 0.2126, 0.0722},
        {"BT.601 full range", PixelFormat::nv12FullRange, YCbCrMatrix::bt601, 64, 0.299, 0.114},
        {"BT.2020 video range", PixelFormat::nv12VideoRange, YCbCrMatrix::bt2020, 64, 0.2627, 0.0593},
        {"untagged SD reads as BT.601", PixelFormat::nv12VideoRange, YCbCrMatrix::unknown, 64, 0.299, 0.114},
        {"untagged HD reads as BT.709", PixelFormat::nv12VideoRange, YCbCrMatrix::unknown, 720, 0.2126, 0.0722},
    };
    for (const auto& c : cases) {
        const int width = 542; // every luma value on each row; 30 pixels past the vector loop's blocks
        const auto picture = sweepPicture(width, c.height, c.format, c.matrix);
        ASSERT_TRUE(NV12Drawing::canConvert(*picture)) << c.name;
        const std::size_t stride = std::size_t(width) * 4 + 64; // rows longer than the picture
        std::vector<std::uint8_t> out(stride * std::size_t(c.height), 0x5a);
        NV12Drawing(*picture).convertRows(*picture, out.data(), stride, 0, c.height);
        const bool full = c.format == PixelFormat::nv12FullRange;
        int worst = 0;
        for (int row = 0; row < c.height; ++row) {
            for (int x = 0; x < width; ++x) {
                const auto& luma = picture->plane(0);
                const auto& chroma = picture->plane(1);
                const int y = luma.data[std::size_t(row) * luma.stride + std::size_t(x)];
                const std::uint8_t* cbcr = chroma.data + std::size_t(row / 2) * chroma.stride + std::size_t(x / 2 * 2);
                const auto want = test::exactRGB(y, cbcr[0], cbcr[1], c.kr, c.kb, full);
                const std::uint8_t* got = out.data() + std::size_t(row) * stride + std::size_t(x) * 4;
                worst = std::max({worst, std::abs(got[2] - want[0]), std::abs(got[1] - want[1]),
                                  std::abs(got[0] - want[2])});
                ASSERT_EQ(got[3], 0xff) << c.name << " at " << x << "," << row;
            }
            // Nothing past the picture's width.
            ASSERT_EQ(out[std::size_t(row) * stride + std::size_t(width) * 4], 0x5a) << c.name << " row " << row;
        }
        EXPECT_LE(worst, 1) << c.name;
    }
}

// P010 (HEVC Main10, the app's HLG streams) is converted by the same matrix: a 10-bit picture of an
// 8-bit picture's samples gives exactly the 8-bit picture's bytes, whole and in a part with odd
// edges; and 10-bit samples between the 8-bit steps, in the vector columns and the scalar tail, are
// within one step of the exact conversion of their own values (not of values cut to 8 bits first),
// with the same bytes from the decoder's own planes. The widths take every column loop: 542 is 512
// columns of 64 and a scalar tail, 552 also a run of 32 columns between them.
TEST(NV12Drawing, TenBitPicturesConvertByTheirOwnSamples)
{
    struct Case {
        const char* name;
        PixelFormat format;
        YCbCrMatrix matrix;
        double kr, kb;
        int width;
    } cases[] = {
        {"BT.2020 video range", PixelFormat::nv12VideoRange, YCbCrMatrix::bt2020, 0.2627, 0.0593, 542},
        {"BT.709 full range", PixelFormat::nv12FullRange, YCbCrMatrix::bt709, 0.2126, 0.0722, 542},
        {"BT.2020 video range, 552 wide", PixelFormat::nv12VideoRange, YCbCrMatrix::bt2020, 0.2627, 0.0593, 552},
    };
    for (const auto& c : cases) {
        const int width = c.width, height = 64;
        const auto eightBit = sweepPicture(width, height, c.format, c.matrix);
        const auto tenBit = test::tenBitCopy(*eightBit);
        ASSERT_TRUE(NV12Drawing::canConvert(*tenBit)) << c.name;
        const std::size_t stride = std::size_t(width) * 4;
        std::vector<std::uint8_t> want(stride * std::size_t(height)), got(want.size(), 0x5a);
        NV12Drawing(*eightBit).convertRows(*eightBit, want.data(), stride, 0, height);
        NV12Drawing(*tenBit).convertRows(*tenBit, got.data(), stride, 0, height);
        EXPECT_TRUE(got == want) << c.name << ": whole";
        // The same picture as the decoder hands it out (its own three planes) gives the same bytes,
        // whole and in a part, and nothing repacks it into P010 on the way.
        const auto planar = test::planarTenBitCopy(*tenBit);
        ASSERT_TRUE(planar.buffer && planar.buffer->planarTenBit()) << c.name;
        ASSERT_TRUE(NV12Drawing::canConvert(*planar.buffer)) << c.name;
        std::fill(got.begin(), got.end(), 0x5a);
        NV12Drawing(*planar.buffer).convertRows(*planar.buffer, got.data(), stride, 0, height);
        EXPECT_TRUE(got == want) << c.name << ": whole, planar";
        const int x = 3, y = 5, w = 519, h = 51;
        for (const auto* source : {tenBit.get(), planar.buffer.get()}) {
            std::vector<std::uint8_t> part(stride * std::size_t(height), 0x5a);
            NV12Drawing(*source).convertPart(*source, part.data() + (std::size_t(y) * stride + std::size_t(x) * 4), stride,
                                             x, y, w, h);
            for (int row = 0; row < height; ++row)
                for (int column = 0; column < width; ++column) {
                    const std::size_t at = std::size_t(row) * stride + std::size_t(column) * 4;
                    const bool inside = row >= y && row < y + h && column >= x && column < x + w;
                    ASSERT_TRUE(inside ? std::equal(&part[at], &part[at] + 4, &want[at])
                                       : std::all_of(&part[at], &part[at] + 4, [](std::uint8_t b) { return b == 0x5a; }))
                        << c.name << ": part at " << column << "," << row << (source == tenBit.get() ? "" : ", planar");
                }
        }
        EXPECT_TRUE(planar.stillMarked()) << c.name;

        // The sweep's samples moved by a quarter, half and three quarters of an 8-bit step.
        const auto& luma = tenBit->plane(0);
        const auto& chroma = tenBit->plane(1);
        auto sample = [](const PixelBuffer::Plane& plane, int row, int index) {
            std::uint16_t v;
            std::memcpy(&v, plane.data + std::size_t(row) * plane.stride + 2 * std::size_t(index), 2);
            return v >> 6;
        };
        for (int row = 0; row < height; ++row)
            for (int i = 0; i < width; ++i) {
                test::putTenBit(luma, row, i, std::min(1023, sample(luma, row, i) + (i + row) % 4));
                if (row < height / 2) test::putTenBit(chroma, row, i, std::min(1023, sample(chroma, row, i) + (i / 2 + row) % 4));
            }
        NV12Drawing(*tenBit).convertRows(*tenBit, got.data(), stride, 0, height);
        const auto planarSteps = test::planarTenBitCopy(*tenBit);
        std::vector<std::uint8_t> fromPlanes(got.size(), 0x5a);
        NV12Drawing(*planarSteps.buffer).convertRows(*planarSteps.buffer, fromPlanes.data(), stride, 0, height);
        EXPECT_TRUE(fromPlanes == got) << c.name << ": between the steps, planar";
        const bool full = isFullRange(c.format);
        int worst = 0;
        for (int row = 0; row < height; ++row)
            for (int i = 0; i < width; ++i) {
                const int pair = i / 2 * 2;
                const auto exact = test::exactRGB(sample(luma, row, i) / 4.0, sample(chroma, row / 2, pair) / 4.0,
                                                  sample(chroma, row / 2, pair + 1) / 4.0, c.kr, c.kb, full);
                const std::uint8_t* p = got.data() + std::size_t(row) * stride + std::size_t(i) * 4;
                worst = std::max({worst, std::abs(p[2] - exact[0]), std::abs(p[1] - exact[1]), std::abs(p[0] - exact[2])});
            }
        EXPECT_LE(worst, 1) << c.name;
    }
}

// Where the processor has vector units they convert 32 columns at a time and the scalar loop the
// rest of a row. In a 542-pixel sweep, columns 512-541 (the scalar tail) hold the same samples as
// columns 0-29 (the vector loop's): their bytes must be the same, for every matrix and range,
// and within one step of the exact conversion as the table above checks for whole rows.
TEST(NV12Drawing, TheTailOfARowMatchesTheVectorColumns)
{
    for (const auto& c : matrixCases) {
        const int width = 542, height = 64;
        const auto picture = sweepPicture(width, height, c.format, c.matrix);
        const std::size_t stride = std::size_t(width) * 4;
        std::vector<std::uint8_t> out(stride * std::size_t(height), 0);
        NV12Drawing(*picture).convertRows(*picture, out.data(), stride, 0, height);
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* line = out.data() + std::size_t(row) * stride;
            ASSERT_TRUE(std::equal(line + 512 * 4, line + 542 * 4, line))
                << int(c.format) << "/" << int(c.matrix) << " row " << row;
        }
    }
}

// A scaler's samples (7 fraction bits, any value a filter leaves) convert to the same bytes on the
// 512-bit units, the 256-bit ones and the portable loop, for every matrix and range: 200 pixels
// take three 64-pixel blocks, a 32-pixel one and a scalar tail in turn.
TEST(NV12Drawing, SamplesConvertToTheSameBytesOnEveryUnit)
{
    if (!NV12Drawing::vectorUnitsPresent()) GTEST_SKIP() << "no vector units to compare";
    constexpr int count = 200;
    std::vector<std::int16_t> y(count), cb(count / 2), cr(count / 2);
    std::uint32_t seed = 12345;
    auto next = [&] { return std::int16_t((seed = seed * 1103515245u + 12345u) >> 16) & 0x7fff; };
    for (auto& v : y) v = std::int16_t(next() % (256 << 7));
    for (std::size_t i = 0; i < cb.size(); ++i) {
        // Sweeps and extremes: the ends of the range saturate, the middle does not.
        cb[i] = i % 8 == 0 ? 0 : std::int16_t(next() % (256 << 7));
        cr[i] = i % 8 == 1 ? std::int16_t(255 << 7) : std::int16_t(next() % (256 << 7));
    }
    for (const auto& c : matrixCases) {
        const auto picture = test::solidPicture(64, 64, c.format, 16, 128, 128, {{}, {}, c.matrix});
        const NV12Drawing drawing(*picture);
        std::vector<std::uint32_t> wide(count), narrow(count), portable(count);
        drawing.convertSamples(y.data(), cb.data(), cr.data(), wide.data(), count, true, true);
        drawing.convertSamples(y.data(), cb.data(), cr.data(), narrow.data(), count, true, false);
        drawing.convertSamples(y.data(), cb.data(), cr.data(), portable.data(), count, false, false);
        EXPECT_EQ(narrow, portable) << int(c.format) << "/" << int(c.matrix);
        EXPECT_EQ(wide, portable) << int(c.format) << "/" << int(c.matrix);
    }
}

// A picture whose chroma is also planar (as the decoder hands them out) converts from the planar
// rows to the same bytes as from the interleaved ones, in the vector columns and the tail, and
// nothing interleaves its chroma on the way (plane 1's memory keeps its mark).
TEST(NV12Drawing, PlanarChromaGivesTheSameBytesWithoutBeingInterleaved)
{
    for (const auto& [format, matrix] : {std::pair{PixelFormat::nv12VideoRange, YCbCrMatrix::bt709},
                                         std::pair{PixelFormat::nv12FullRange, YCbCrMatrix::bt601}}) {
        const int width = 542, height = 64;
        const auto picture = sweepPicture(width, height, format, matrix);
        const auto planar = test::planarChromaCopy(*picture);
        ASSERT_TRUE(planar.buffer);
        ASSERT_TRUE(NV12Drawing::canConvert(*planar.buffer));
        const std::size_t stride = std::size_t(width) * 4;
        std::vector<std::uint8_t> interleaved(stride * std::size_t(height)), fromPlanes(interleaved.size());
        NV12Drawing(*picture).convertRows(*picture, interleaved.data(), stride, 0, height);
        NV12Drawing(*planar.buffer).convertRows(*planar.buffer, fromPlanes.data(), stride, 0, height);
        EXPECT_TRUE(fromPlanes == interleaved) << int(format);
        EXPECT_TRUE(planar.stillMarked()) << int(format);
    }
}

// A part converted alone gives the bytes of the whole picture's conversion there, at odd and even
// edges, in the vector columns and the tail, from interleaved and planar chroma, and writes nothing
// outside the part (the target starts marked around it).
TEST(NV12Drawing, APartGivesTheWholeConversionsBytesAndNothingAround)
{
    const int width = 542, height = 64;
    const auto picture = sweepPicture(width, height, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709);
    const auto planar = test::planarChromaCopy(*picture);
    const std::size_t stride = std::size_t(width) * 4;
    std::vector<std::uint8_t> whole(stride * std::size_t(height));
    NV12Drawing(*picture).convertRows(*picture, whole.data(), stride, 0, height);
    struct Part {
        int x, y, w, h;
    };
    for (const Part part : {Part{0, 0, width, height}, Part{1, 1, 1, 1}, Part{3, 5, 70, 9}, Part{10, 2, 64, 2},
                            Part{471, 31, 71, 33}, Part{500, 60, 100, 100}}) {
        for (const PixelBuffer* from : {picture.get(), planar.buffer.get()}) {
            SCOPED_TRACE(std::to_string(part.x) + "," + std::to_string(part.y) + " " + std::to_string(part.w) + "x" +
                         std::to_string(part.h) + (from == picture.get() ? " interleaved" : " planar"));
            // The part inside a target one pixel larger all round, marked.
            const int w = std::min(part.w, width - part.x), h = std::min(part.h, height - part.y);
            const std::size_t targetStride = std::size_t(w + 2) * 4;
            std::vector<std::uint8_t> target(targetStride * std::size_t(h + 2), 0xA5);
            NV12Drawing(*from).convertPart(*from, target.data() + targetStride + 4, targetStride, part.x, part.y, part.w,
                                           part.h);
            int wrong = 0, touched = 0;
            for (int row = 0; row < h + 2; ++row)
                for (int x = 0; x < w + 2; ++x) {
                    const std::uint8_t* got = target.data() + std::size_t(row) * targetStride + std::size_t(x) * 4;
                    const bool inside = row >= 1 && row <= h && x >= 1 && x <= w;
                    if (!inside) {
                        touched += std::any_of(got, got + 4, [](std::uint8_t b) { return b != 0xA5; });
                        continue;
                    }
                    const std::uint8_t* want = whole.data() + std::size_t(part.y + row - 1) * stride +
                                               std::size_t(part.x + x - 1) * 4;
                    wrong += !std::equal(got, got + 4, want);
                }
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(touched, 0);
        }
    }
}

TEST(NV12Drawing, TakesNV12AndP010Only)
{
    struct Case {
        int width, height;
        PixelFormat format;
        bool takes;
    } cases[] = {
        {64, 36, PixelFormat::nv12VideoRange, true}, {64, 36, PixelFormat::nv12FullRange, true},
        {64, 36, PixelFormat::p010VideoRange, true}, {64, 36, PixelFormat::p010FullRange, true},
        {64, 36, PixelFormat::bgra, false},
    };
    for (const auto& c : cases) {
        auto picture = PixelBuffer::create(c.width, c.height, c.format);
        ASSERT_TRUE(picture);
        EXPECT_EQ(NV12Drawing::canConvert(*picture), c.takes) << c.width << "x" << c.height;
    }
}

// Bands converted apart (on other threads) give the same bytes as the whole picture at once.
TEST(NV12Drawing, BandsOnOtherThreadsGiveTheSameBytesAsOnePass)
{
    const int width = 320, height = 182;
    const auto picture = sweepPicture(width, height, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709);
    const NV12Drawing drawing(*picture);
    const std::size_t stride = std::size_t(width) * 4;
    std::vector<std::uint8_t> whole(stride * height), banded(stride * height);
    drawing.convertRows(*picture, whole.data(), stride, 0, height);
    for (int bands : {1, 2, 3, 4, 7}) {
        ParallelRows workers(std::min(bands, 4));
        for (int round = 0; round < 3; ++round) { // the threads serve one job after another
            std::fill(banded.begin(), banded.end(), 0);
            workers.run(bands, [&](int band) { drawing.convertBand(*picture, banded.data(), stride, band, bands); });
            EXPECT_EQ(banded, whole) << bands << " bands, round " << round;
        }
    }
}

} // namespace
} // namespace velmora
