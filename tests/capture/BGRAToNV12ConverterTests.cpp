/*
 * Checks a BGRA to NV12 converter against libswscale by running both on the same generated
 * pictures and comparing the output sample by sample. Each picture is painted pixel by pixel from
 * a function of its coordinates, so a failure repeats exactly. The two wrappers return buffers of
 * the same size and format, and the comparison reduces them to the largest difference and where it
 * first occurs. Small pictures go through a converter built with 1, a large one also through a
 * converter built with 4, and refused sizes are tried last.
 */
#include "Velmora/capture/BGRAToNV12Converter.h"

#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "mediatypes/PixelBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace velmora {
namespace {

using Paint = std::function<void(int x, int y, std::uint8_t* bgra)>;

// Rows are addressed through the plane's stride, not w * 4, so padding at the end of a row is
// skipped and left unpainted.
PixelBufferRef painted(int w, int h, const Paint& paint)
{
    PixelBufferRef b = PixelBuffer::create(w, h, PixelFormat::bgra);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) paint(x, y, b->plane(0).data + std::size_t(y) * b->plane(0).stride + x * 4);
    return b;
}

// Takes the colour in R, G, B order but stores it as B, G, R, A with opaque alpha: setRGB(p, 255,
// 0, 0) writes 0, 0, 255, 255.
void setRGB(std::uint8_t* p, int r, int g, int b)
{
    p[0] = std::uint8_t(b), p[1] = std::uint8_t(g), p[2] = std::uint8_t(r), p[3] = 255;
}

// libswscale's conversion as the screen capture set it up before: bicubic, BT.709, to video range.
PixelBufferRef withLibswscale(const PixelBuffer& source)
{
    PixelBufferRef out = PixelBuffer::create(source.width(), source.height(), PixelFormat::nv12VideoRange);
    PixelBufferScaler scaler({PixelBufferScaler::Filter::bicubic, 1});
    PixelBufferScaler::Planes planes = PixelBufferScaler::planes(source);
    // The matrix has to be set before scale() reads the planes; it is part of the reference that
    // the converter is measured against.
    planes.matrix = YCbCrMatrix::bt709;
    EXPECT_TRUE(scaler.scale(planes, PixelBufferScaler::planes(*out)));
    return out;
}

// The converter is passed in by reference so that a test can run it twice and exercise the buffers
// it keeps. A refused conversion is recorded as a failure, but the buffer is still returned.
PixelBufferRef withConverter(BGRAToNV12Converter& converter, const PixelBuffer& source)
{
    PixelBufferRef out = PixelBuffer::create(source.width(), source.height(), PixelFormat::nv12VideoRange);
    const auto& y = out->plane(0);
    const auto& c = out->plane(1);
    EXPECT_TRUE(converter.convert(source.plane(0).data, source.plane(0).stride, source.width(), source.height(),
                                  {y.data, y.stride, c.data, c.stride}));
    return out;
}

struct Difference {
    int largest = 0;
    std::string where; // the first sample with the largest difference
};

// Both buffers must have the same size, since the loop limits come from expected alone. Each
// buffer is indexed with its own stride, so the two may be padded differently, and padding is
// never compared.
Difference compare(const PixelBuffer& expected, const PixelBuffer& actual)
{
    Difference d;
    for (int p = 0; p < 2; ++p) {
        const auto& e = expected.plane(p);
        const auto& a = actual.plane(p);
        // Chroma is interleaved, two bytes for each position across the plane, so a 6 pixel wide
        // picture has 6 bytes per row in both planes.
        const int bytes = p == 0 ? e.width : e.width * 2;
        for (int row = 0; row < e.height; ++row)
            for (int i = 0; i < bytes; ++i) {
                const int diff = std::abs(int(e.data[std::size_t(row) * e.stride + i]) -
                                          int(a.data[std::size_t(row) * a.stride + i]));
                // Strictly greater, so a later sample with an equal difference doesn't replace the
                // first; identical pictures leave 0 and an empty text.
                if (diff > d.largest) {
                    d.largest = diff;
                    d.where = std::string(p == 0 ? "luma" : "chroma") + " row " + std::to_string(row) + " byte " +
                              std::to_string(i) + ": libswscale " +
                              std::to_string(e.data[std::size_t(row) * e.stride + i]) + ", ours " +
                              std::to_string(a.data[std::size_t(row) * a.stride + i]);
                }
            }
    }
    return d;
}

struct Fixture {
    const char* name;
    int width, height;
    Paint paint;
};

// Seeds a new generator from the coordinates for every pixel, so a pixel's colour doesn't depend
// on the order of painting.
Paint noise(unsigned seed)
{
    return [seed](int x, int y, std::uint8_t* p) {
        std::minstd_rand r(seed + unsigned(y) * 100003u + unsigned(x));
        r.discard(2);
        setRGB(p, int(r() & 255), int(r() & 255), int(r() & 255));
    };
}

const Fixture kFixtures[] = {
    // Every level of each primary and of grey, one per column, down the rows.
    {"ramps of each primary and grey", 256, 64,
     [](int x, int y, std::uint8_t* p) {
         const int band = y / 16;
         setRGB(p, band == 0 || band == 3 ? x : 0, band == 1 || band == 3 ? x : 0, band == 2 || band == 3 ? x : 0);
     }},
    // Saturated colours against each other in blocks: the largest chroma steps.
    {"saturated blocks", 96, 48,
     [](int x, int y, std::uint8_t* p) {
         static const int c[8][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0},
                                     {0, 255, 255}, {255, 0, 255}, {255, 255, 255}, {0, 0, 0}};
         // Blocks are 5 by 3 pixels, odd on purpose of the sampling: the edge at x = 5 falls
         // inside the chroma pair of columns 4 and 5. Pixel (12, 4) gives 2 + 1 = 3, yellow.
         const int* v = c[(x / 5 + y / 3) % 8];
         setRGB(p, v[0], v[1], v[2]);
     }},
    // Black and white lines one and two rows thick: the vertical filter's overshoot is clipped.
    {"thin black and white lines", 64, 40,
     [](int, int y, std::uint8_t* p) {
         // Rows 0, 1, 3, 6, 8 and 9 are white and 2, 4, 5 and 7 black, which mixes both
         // thicknesses in both colours.
         const bool white = y % 3 == 0 || y % 7 == 1;
         setRGB(p, white ? 255 : 0, white ? 255 : 0, white ? 255 : 0);
     }},
    {"a diagonal gradient", 200, 120,
     [](int x, int y, std::uint8_t* p) { setRGB(p, (x + y) % 256, (x * 3) % 256, (255 - y * 2) % 256); }},
    {"noise", 136, 90, noise(1)},
    // Sizes that leave a tail after whole vector steps, and the smallest pictures, where the
    // chroma filter is folded at both edges at once.
    {"noise 2x2", 2, 2, noise(2)},
    {"noise 4x4", 4, 4, noise(3)},
    {"noise 6x6", 6, 6, noise(4)},
    {"noise 10x8", 10, 8, noise(5)},
    {"noise 14x10", 14, 10, noise(6)},
    {"noise 18x12", 18, 12, noise(7)},
    {"noise 2x40", 2, 40, noise(8)},
    {"noise 130x2", 130, 2, noise(9)},
    {"noise 34x18", 34, 18, noise(10)},
};

TEST(BGRAToNV12Converter, MatchesLibswscaleWithinOneCodeValueOnEverySample)
{
    for (const Fixture& f : kFixtures) {
        SCOPED_TRACE(f.name);
        const PixelBufferRef source = painted(f.width, f.height, f.paint);
        const PixelBufferRef expected = withLibswscale(*source);
        // A new converter for each fixture, so no result can depend on buffers left from a picture
        // of another size.
        BGRAToNV12Converter converter(1);
        const Difference d = compare(*expected, *withConverter(converter, *source));
        EXPECT_LE(d.largest, 1) << d.where;
    }
}

// A frame large enough to be cut into bands: the rows on either side of each band's edge need
// the chroma rows of the band beside it.
TEST(BGRAToNV12Converter, BandsOfALargeFrameMatchLibswscaleAndOneThread)
{
    // Strips of nine rows alternate between a pattern and noise. In the pattern, green flips
    // between 0 and 255 on every row, so a chroma row taken from the wrong place at a band's edge
    // would show.
    const PixelBufferRef source = painted(1920, 1080, [](int x, int y, std::uint8_t* p) {
        if ((y / 9) % 2) return noise(11)(x, y, p);
        setRGB(p, (x + y) % 256, y % 2 ? 255 : 0, (x / 7) % 2 ? 200 : 30);
    });
    // Without more than one band the comparisons below would pass without testing any band edge,
    // so the test stops here.
    ASSERT_GT(BGRAToNV12Converter::bandCount(1920, 1080, 4), 1);
    BGRAToNV12Converter banded(4), single(1);
    const PixelBufferRef inBands = withConverter(banded, *source);
    const Difference againstLibswscale = compare(*withLibswscale(*source), *inBands);
    EXPECT_LE(againstLibswscale.largest, 1) << againstLibswscale.where;
    const Difference againstOneThread = compare(*withConverter(single, *source), *inBands);
    // One code value of tolerance is for libswscale only; cutting the frame into bands must not
    // change a single byte.
    EXPECT_EQ(againstOneThread.largest, 0) << againstOneThread.where;
    // The same converter again, with its buffers kept, gives the same frame.
    EXPECT_EQ(compare(*inBands, *withConverter(banded, *source)).largest, 0);
}

TEST(BGRAToNV12Converter, TakesEvenSizesOnlyAndWritesNothingOtherwise)
{
    struct Case {
        int width, height;
        bool taken;
    };
    for (const Case c : {Case{2, 2, true}, Case{1920, 1080, true}, Case{3, 4, false}, Case{4, 3, false},
                         Case{0, 2, false}, Case{2, 0, false}, Case{1919, 1080, false}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(BGRAToNV12Converter::handles(c.width, c.height), c.taken);
        if (c.taken) continue;
        // Room for 4 by 4 pixels at most, so the 1919x1080 case depends on convert() refusing
        // before it reads or writes. The 7 is a marker that a write to the first luma sample would
        // replace.
        std::uint8_t source[64] = {}, luma[16], chroma[16];
        std::fill(std::begin(luma), std::end(luma), 7);
        BGRAToNV12Converter converter;
        EXPECT_FALSE(converter.convert(source, 16, c.width, c.height, {luma, 4, chroma, 4}));
        EXPECT_EQ(luma[0], 7);
    }
}

} // namespace
} // namespace velmora
