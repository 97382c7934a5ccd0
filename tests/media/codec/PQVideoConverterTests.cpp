#include "Velmora/media/codec/PQVideoConverter.h"

#include "tests/support/TestPattern.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace velmora {
namespace {

const ColorTags hlgTags{ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};

/// A smooth HLG picture inside the gamut: luma ramps across, chroma sweeps down and across.
PixelBufferRef hlgPicture(int w, int h, ColorTags tags = hlgTags, PixelFormat format = PixelFormat::p010VideoRange,
                          int chromaSwing = 80)
{
    auto p = PixelBuffer::create(w, h, format);
    if (!p) return p;
    p->colorTags = tags;
    const bool tenBit = isTenBit(format);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const int v = 128 + 752 * c / (w - 1);
            if (tenBit)
                reinterpret_cast<std::uint16_t*>(p->plane(0).data + std::size_t(r) * p->plane(0).stride)[c] = std::uint16_t(v << 6);
            else
                p->plane(0).data[std::size_t(r) * p->plane(0).stride + c] = std::uint8_t(v >> 2);
        }
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            const int cb = 512 + int(chromaSwing * std::sin(r * 6.28 / (h / 2)));
            const int cr = 512 + int(chromaSwing * std::cos(c * 6.28 / (w / 2)));
            if (tenBit) {
                auto* row = reinterpret_cast<std::uint16_t*>(p->plane(1).data + std::size_t(r) * p->plane(1).stride);
                row[2 * c] = std::uint16_t(cb << 6);
                row[2 * c + 1] = std::uint16_t(cr << 6);
            }
        }
    return p;
}

// Only HLG BT.2020 'x420' pictures are converted; the output is the same size and format,
// tagged PQ, and the input is left alone.
TEST(PQVideoConverter, ConvertsOnlyHlgBt2020TenBit)
{
    auto converter = std::move(*PQVideoConverter::create());
    const auto input = hlgPicture(64, 32);
    std::vector<std::uint8_t> before(input->plane(0).data, input->plane(0).data + input->plane(0).stride * 32);
    const auto out = converter->convert(input);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->format(), PixelFormat::p010VideoRange);
    EXPECT_EQ(out->width(), 64);
    EXPECT_EQ(out->colorTags, (ColorTags{ColorPrimaries::bt2020, TransferFunction::pq, YCbCrMatrix::bt2020}));
    EXPECT_EQ(std::memcmp(before.data(), input->plane(0).data, before.size()), 0);

    struct Case {
        const char* name;
        PixelBufferRef picture;
    };
    const std::vector<Case> refused = {
        {"8-bit", hlgPicture(64, 32, hlgTags, PixelFormat::nv12VideoRange)},
        {"tagged PQ", hlgPicture(64, 32, {ColorPrimaries::bt2020, TransferFunction::pq, YCbCrMatrix::bt2020})},
        {"tagged BT.709", hlgPicture(64, 32, {ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709})},
        {"no transfer tag", hlgPicture(64, 32, {ColorPrimaries::bt2020, TransferFunction::unknown, YCbCrMatrix::bt2020})},
        {"full range", hlgPicture(64, 32, hlgTags, PixelFormat::p010FullRange)},
    };
    for (const auto& c : refused) EXPECT_EQ(converter->convert(c.picture), nullptr) << c.name;
}

// The pool follows the frame size and caps the pictures in use at eight.
TEST(PQVideoConverter, PoolFollowsSizeAndCapsBuffersInUse)
{
    auto converter = std::move(*PQVideoConverter::create());
    std::vector<PixelBufferRef> held;
    const auto big = hlgPicture(96, 54);
    for (int i = 0; i < 8; ++i) {
        held.push_back(converter->convert(big));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(converter->convert(big), nullptr);
    held.pop_back();
    EXPECT_NE(converter->convert(big), nullptr);
    EXPECT_EQ(converter->poolBuilds(), 1);

    const auto small = hlgPicture(64, 36);
    EXPECT_NE(converter->convert(small), nullptr);
    EXPECT_NE(converter->convert(small), nullptr);
    EXPECT_EQ(converter->poolBuilds(), 2);
    EXPECT_EQ(converter->poolWidth(), 64);
}

// A frame large enough to be split over several threads comes out exactly as when one thread
// converts it whole: the bands share no state and read their neighbours' chroma rows.
TEST(PQVideoConverter, ThreadedBandsMatchOneThread)
{
    auto converter = std::move(*PQVideoConverter::create());
    auto input = test::movingPattern(1920, 1080, PixelFormat::p010VideoRange, 2);
    input->colorTags = hlgTags;
    const auto threaded = converter->convert(input);
    ASSERT_NE(threaded, nullptr);
    const PQVideoConverterKernel kernel;
    auto whole = PixelBuffer::create(1920, 1080, PixelFormat::p010VideoRange);
    kernel.convertRows(*input, *whole, 0, 540, PQVideoConverterKernel::fastest());
    for (int plane = 0; plane < 2; ++plane)
        for (int r = 0; r < whole->plane(plane).height; ++r)
            ASSERT_EQ(std::memcmp(threaded->plane(plane).data + std::size_t(r) * threaded->plane(plane).stride,
                                  whole->plane(plane).data + std::size_t(r) * whole->plane(plane).stride, 1920 * 2),
                      0)
                << "plane " << plane << " row " << r;
}

// Against ffmpeg's zscale (zimg) on the same 10-bit frames, HLG read as a 1000 cd/m² display
// (npl=1000; zscale's default of 100 cd/m² would put HLG's peak at 100 cd/m² in PQ). On
// grey the two agree to the code value. In colour they differ by design: zimg 3.0 applies
// the HLG system gamma to each channel, we apply it to luminance as BT.2100 defines it,
// which moves chroma by a few code values.
TEST(PQVideoConverter, MatchesZscale)
{
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* name;
        int chromaSwing;
        double maxLumaError, maxChromaError;
    };
    for (const Case& c : {Case{"grey", 0, 0.5, 0.5}, Case{"colour", 80, 1.5, 7.0}}) {
    SCOPED_TRACE(c.name);
    const int w = 320, h = 180;
    const auto input = hlgPicture(w, h, hlgTags, PixelFormat::p010VideoRange, c.chromaSwing);
    auto converter = std::move(*PQVideoConverter::create());
    const auto ours = converter->convert(input);
    ASSERT_NE(ours, nullptr);

    const auto planar = test::planarYuv420p10(*input);
    test::TemporaryDirectory dir;
    test::writeFile(dir / "in.yuv", planar);
    const auto r = test::runProcess(
        {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p10le", "-s", std::to_string(w) + "x" + std::to_string(h),
         "-i", (dir / "in.yuv").string(), "-vf",
         "zscale=tin=arib-std-b67:t=smpte2084:pin=bt2020:p=bt2020:min=bt2020nc:m=bt2020nc:rin=tv:r=tv:npl=1000",
         "-pix_fmt", "yuv420p10le", "-f", "rawvideo", "-"});
    ASSERT_EQ(r.exitCode, 0);
    ASSERT_EQ(r.out.size(), planar.size());
    const auto* ref = reinterpret_cast<const std::uint16_t*>(r.out.data());

    double lumaError = 0, chromaError = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = reinterpret_cast<const std::uint16_t*>(ours->plane(0).data + std::size_t(y) * ours->plane(0).stride)[x] >> 6;
            lumaError += std::abs(v - int(ref[std::size_t(y) * w + x]));
        }
    const auto* refCb = ref + std::size_t(w) * h;
    const auto* refCr = refCb + std::size_t(w / 2) * (h / 2);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const auto* row = reinterpret_cast<const std::uint16_t*>(ours->plane(1).data + std::size_t(y) * ours->plane(1).stride);
            chromaError += std::abs(int(row[2 * x] >> 6) - int(refCb[std::size_t(y) * (w / 2) + x]));
            chromaError += std::abs(int(row[2 * x + 1] >> 6) - int(refCr[std::size_t(y) * (w / 2) + x]));
        }
    lumaError /= double(w) * h;
    chromaError /= double(w / 2) * (h / 2) * 2;
    EXPECT_LT(lumaError, c.maxLumaError);
    EXPECT_LT(chromaError, c.maxChromaError);
    std::printf("%s: mean error against zscale: luma %.3f, chroma %.3f code values\n", c.name, lumaError, chromaError);
    }
}

} // namespace
} // namespace velmora
