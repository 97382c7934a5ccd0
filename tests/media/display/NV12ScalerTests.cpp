#include "Velmora/media/display/NV12Scaler.h"

#include "tests/media/display/ExactConversion.h"
#include "tests/media/display/PlanarChromaPicture.h"
#include "tests/media/display/TenBitPicture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <string>
#include <vector>

namespace velmora {
namespace {

// An NV12 picture in memory of the test's own, so that rows may carry any padding (a decoder's
// frames have strides of their own).
struct OwnPicture {
    std::vector<std::uint8_t> luma, chroma;
    PixelBufferRef buffer;
};

// Hard edges (luma bars a few pixels wide, each row shifted) over noise, chroma noise with bars
// of its own: a tap in the wrong place, a wrong weight or chroma read at the wrong position
// shows as a large error somewhere.
OwnPicture edgePicture(int width, int height, std::size_t lumaPadding, std::size_t chromaPadding, PixelFormat format,
                       YCbCrMatrix matrix)
{
    OwnPicture p;
    const int chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
    const std::size_t lumaStride = std::size_t(width) + lumaPadding;
    const std::size_t chromaStride = std::size_t(chromaWidth) * 2 + chromaPadding;
    p.luma.assign(lumaStride * std::size_t(height), 0xee); // padding that would show if read
    p.chroma.assign(chromaStride * std::size_t(chromaHeight), 0xee);
    auto noise = [](std::uint32_t x, std::uint32_t y, std::uint32_t salt) {
        std::uint32_t h = x * 0x9e3779b1u ^ (y + salt) * 0x85ebca77u;
        h ^= h >> 15;
        h *= 0x2c1b3c6du;
        h ^= h >> 12;
        return int(h & 0xff);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool bar = ((x + y / 3) / 5) % 2 == 0;
            p.luma[std::size_t(y) * lumaStride + std::size_t(x)] =
                std::uint8_t(bar ? 200 + noise(x, y, 1) % 56 : noise(x, y, 2) % 60);
        }
    for (int y = 0; y < chromaHeight; ++y)
        for (int x = 0; x < chromaWidth; ++x) {
            const bool bar = (x / 3) % 2 == 0;
            std::uint8_t* at = p.chroma.data() + std::size_t(y) * chromaStride + std::size_t(2 * x);
            at[0] = std::uint8_t(bar ? 40 + noise(x, y, 3) % 40 : 180 + noise(x, y, 4) % 60);
            at[1] = std::uint8_t(noise(x, y, 5));
        }
    const PixelBuffer::Plane planes[2] = {{p.luma.data(), lumaStride, width, height},
                                          {p.chroma.data(), chromaStride, chromaWidth, chromaHeight}};
    p.buffer = PixelBuffer::wrap(width, height, format, planes, {});
    if (p.buffer) p.buffer->colorTags.matrix = matrix;
    return p;
}

// The same filter computed in double precision, from its definition: for each output sample, the
// source samples within max(1, step) of its centre, weighed by a tent, edges repeating the
// outermost sample. Returns (sample, weight) pairs with weights summing to one.
std::vector<std::vector<std::pair<int, double>>> exactTaps(int samples, int outputs, double step, double origin)
{
    const double radius = std::max(1.0, step);
    std::vector<std::vector<std::pair<int, double>>> taps(static_cast<std::size_t>(outputs));
    for (int i = 0; i < outputs; ++i) {
        const double centre = origin + (i + 0.5) * step - 0.5;
        double total = 0;
        for (int j = int(std::floor(centre - radius)) - 1; j <= int(std::ceil(centre + radius)) + 1; ++j) {
            const double w = std::max(0.0, 1.0 - std::abs(j - centre) / radius);
            if (w > 0) taps[std::size_t(i)].emplace_back(std::clamp(j, 0, samples - 1), w), total += w;
        }
        for (auto& tap : taps[std::size_t(i)]) tap.second /= total;
    }
    return taps;
}

// Output pixels as R, G, B levels. Chroma sample j sits at luma column 2j and midway between luma
// rows 2j and 2j + 1; each pair of output pixels takes the chroma at its centre.
struct Model {
    Model(const PixelBuffer& picture, int width, int height, double kr, double kb)
        : picture(picture), kr(kr), kb(kb)
    {
        const int w = picture.width(), h = picture.height();
        const double across = double(w) / width, down = double(h) / height;
        lumaX = exactTaps(w, width, across, 0.0);
        lumaY = exactTaps(h, height, down, 0.0);
        chromaX = exactTaps((w + 1) / 2, (width + 1) / 2, across, 0.25);
        chromaY = exactTaps((h + 1) / 2, height, down / 2, 0.0);
    }

    std::array<int, 3> pixel(int x, int y) const
    {
        auto component = [&](const PixelBuffer::Plane& plane, const auto& across, const auto& down, int offset,
                             int spacing) {
            double sum = 0;
            for (const auto& [row, wy] : down[std::size_t(y)])
                for (const auto& [column, wx] : across[std::size_t(&across == &lumaX ? x : x / 2)])
                    sum += wy * wx * plane.data[std::size_t(row) * plane.stride + std::size_t(column * spacing + offset)];
            return sum;
        };
        const double Y = component(picture.plane(0), lumaX, lumaY, 0, 1);
        const double Cb = component(picture.plane(1), chromaX, chromaY, 0, 2);
        const double Cr = component(picture.plane(1), chromaX, chromaY, 1, 2);
        return test::exactRGB(Y, Cb, Cr, kr, kb, picture.format() == PixelFormat::nv12FullRange);
    }

    const PixelBuffer& picture;
    double kr, kb;
    std::vector<std::vector<std::pair<int, double>>> lumaX, lumaY, chromaX, chromaY;
};

struct Case {
    const char* name;
    int sourceWidth, sourceHeight, width, height;
    PixelFormat format;
    YCbCrMatrix matrix;
    double kr, kb;
    std::size_t lumaPadding, chromaPadding;
};

const Case cases[] = {
    // The view's own case: a 1080p picture in a 720p window.
    {"1080p to 720p, BT.709 video range", 1920, 1080, 1280, 720, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709,
     0.2126, 0.0722, 0, 0},
    {"2160p to 720p (3x: windows of 7 taps)", 3840, 2160, 1280, 720, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709,
     0.2126, 0.0722, 0, 0},
    {"1080p to 320x180 (6x: windows over 8 taps)", 1920, 1080, 320, 180, PixelFormat::nv12FullRange,
     YCbCrMatrix::bt709, 0.2126, 0.0722, 0, 0},
    {"360p up to 1080p, BT.601 full range", 640, 360, 1920, 1080, PixelFormat::nv12FullRange, YCbCrMatrix::bt601,
     0.299, 0.114, 0, 0},
    {"untagged SD reads as BT.601", 640, 480, 427, 321, PixelFormat::nv12VideoRange, YCbCrMatrix::unknown, 0.299,
     0.114, 0, 0},
    {"BT.2020, widths off the vector blocks", 542, 300, 333, 211, PixelFormat::nv12VideoRange, YCbCrMatrix::bt2020,
     0.2627, 0.0593, 0, 0},
    {"odd target sizes and odd strides", 322, 182, 147, 93, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 0.2126, 0.0722,
     13, 7},
    {"tiny source grown", 6, 4, 37, 29, PixelFormat::nv12FullRange, YCbCrMatrix::bt601, 0.299, 0.114, 3, 1},
    {"one block grown", 2, 2, 5, 3, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 0.2126, 0.0722, 0, 0},
    {"shrunk to one pixel", 64, 36, 1, 1, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 0.2126, 0.0722, 0, 0},
    {"the same size", 96, 54, 96, 54, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709, 0.2126, 0.0722, 0, 0},
    {"shrunk by 1.5 across only, odd strides", 966, 150, 644, 97, PixelFormat::nv12FullRange, YCbCrMatrix::bt601, 0.299,
     0.114, 5, 9},
};

// Every case against the double-precision model: within one step everywhere, and on average well
// inside it (a filter a fraction of a sample off would stay within one step on smooth parts, but
// not on the edges, and not on average). Nothing is written past a row's width, and every pixel
// is opaque.
TEST(NV12Scaler, MatchesTheExactFilterWithinOneStep)
{
    for (const auto& c : cases) {
        const auto picture =
            edgePicture(c.sourceWidth, c.sourceHeight, c.lumaPadding, c.chromaPadding, c.format, c.matrix);
        ASSERT_TRUE(picture.buffer) << c.name;
        ASSERT_TRUE(NV12Scaler::canScale(*picture.buffer)) << c.name;
        const std::size_t stride = std::size_t(c.width) * 4 + 12;
        std::vector<std::uint8_t> out(stride * std::size_t(c.height), 0x5a);
        NV12Scaler scaler;
        ASSERT_TRUE(scaler.scale(*picture.buffer, out.data(), stride, c.width, c.height)) << c.name;
        const Model model(*picture.buffer, c.width, c.height, c.kr, c.kb);
        int worst = 0;
        double total = 0;
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const auto want = model.pixel(x, y);
                const std::uint8_t* got = out.data() + std::size_t(y) * stride + std::size_t(x) * 4;
                const int error = std::max({std::abs(got[2] - want[0]), std::abs(got[1] - want[1]),
                                            std::abs(got[0] - want[2])});
                ASSERT_LE(error, 1) << c.name << " at " << x << "," << y << ": " << int(got[2]) << " " << int(got[1])
                                    << " " << int(got[0]) << " for " << want[0] << " " << want[1] << " " << want[2];
                worst = std::max(worst, error);
                total += error;
                ASSERT_EQ(got[3], 0xff) << c.name;
            }
            for (std::size_t b = std::size_t(c.width) * 4; b < stride; ++b)
                ASSERT_EQ(out[std::size_t(y) * stride + b], 0x5a) << c.name << " row " << y;
        }
        EXPECT_LT(total / (double(c.width) * c.height), 0.2) << c.name;
    }
}

// The vector units (512-bit where the processor has them, and 256-bit) and the portable form give
// the same bytes, and so do slice threads, for sizes on and off the vector blocks, shrunk and
// grown. A scaler kept across sizes (a window resized) sets itself up afresh.
TEST(NV12Scaler, VectorsThreadsAndPortableFormGiveTheSameBytes)
{
    struct Size {
        int sourceWidth, sourceHeight, width, height;
    } sizes[] = {{1920, 1080, 1280, 720}, {1920, 1080, 1279, 719}, {1920, 1080, 960, 540}, {642, 362, 1003, 587},
                 {3840, 2160, 640, 360}, {34, 18, 15, 9},
                 // Shrunk by 1.5 (repeating pairs across): portrait, rows off the vector blocks, and
                 // across only.
                 {1080, 1920, 720, 1280}, {1926, 1082, 1284, 721}, {960, 540, 640, 361},
                 // Windows of 5 and 7 rows (shrunk by 3 and 4): an odd count's last row alone.
                 {1920, 1080, 640, 360}, {1920, 1080, 480, 270}};
    NV12Scaler fast, threaded({3, true}), narrow({1, true, false}), portable({1, false});
    for (const auto& s : sizes) {
        const auto picture = edgePicture(s.sourceWidth, s.sourceHeight, 5, 3, PixelFormat::nv12VideoRange,
                                         YCbCrMatrix::bt709);
        ASSERT_TRUE(picture.buffer);
        const std::size_t stride = std::size_t(s.width) * 4;
        std::vector<std::uint8_t> a(stride * std::size_t(s.height)), b(a.size()), c(a.size()), d(a.size());
        ASSERT_TRUE(fast.scale(*picture.buffer, a.data(), stride, s.width, s.height));
        ASSERT_TRUE(threaded.scale(*picture.buffer, b.data(), stride, s.width, s.height));
        ASSERT_TRUE(portable.scale(*picture.buffer, c.data(), stride, s.width, s.height));
        ASSERT_TRUE(narrow.scale(*picture.buffer, d.data(), stride, s.width, s.height));
        const std::string name = std::to_string(s.sourceWidth) + "x" + std::to_string(s.sourceHeight) + " -> " +
                                 std::to_string(s.width) + "x" + std::to_string(s.height);
        EXPECT_TRUE(a == c) << name;
        EXPECT_TRUE(a == b) << name;
        EXPECT_TRUE(d == c) << name;
    }
}

// P010 pictures (the app's HLG streams) are scaled by the same filters: a 10-bit picture of an
// 8-bit picture's samples gives exactly the 8-bit picture's bytes, whole and in parts (columns
// and rows cut inside the picture, an odd left edge), on every path; and with samples between the
// 8-bit steps the vector, threaded and portable forms still agree to the byte.
TEST(NV12Scaler, TenBitPicturesScaleAsTheirEightBitSamplesDo)
{
    struct Size {
        int sourceWidth, sourceHeight, width, height;
        NV12Scaler::Part part; // empty: the whole picture
    } sizes[] = {{1920, 1080, 1280, 720, {}},        {3840, 2160, 1280, 720, {}}, {642, 362, 1003, 587, {}},
                 {1920, 1080, 1279, 719, {}},        {34, 18, 15, 9, {}},         {1920, 1080, 640, 360, {}},
                 {1920, 1080, 1280, 720, {301, 17, 517, 333}}};
    NV12Scaler fast, threaded({3, true}), narrow({1, true, false}), portable({1, false});
    NV12Scaler* scalers[] = {&fast, &threaded, &narrow, &portable};
    for (const auto& s : sizes) {
        const auto eightBit = edgePicture(s.sourceWidth, s.sourceHeight, 5, 3, PixelFormat::nv12VideoRange,
                                          YCbCrMatrix::bt2020);
        ASSERT_TRUE(eightBit.buffer);
        const auto tenBit = test::tenBitCopy(*eightBit.buffer);
        ASSERT_TRUE(NV12Scaler::canScale(*tenBit));
        const NV12Scaler::Part part = s.part.width > 0 ? s.part : NV12Scaler::Part{0, 0, s.width, s.height};
        const std::size_t stride = std::size_t(part.width) * 4;
        const std::string name = std::to_string(s.sourceWidth) + "x" + std::to_string(s.sourceHeight) + " -> " +
                                 std::to_string(s.width) + "x" + std::to_string(s.height);
        std::vector<std::uint8_t> want(stride * std::size_t(part.height));
        ASSERT_TRUE(portable.scale(*eightBit.buffer, want.data(), stride, s.width, s.height, part));
        // Also as the decoder hands it out (its own three planes, samples in the low bits): the
        // same bytes, and nothing repacks it into P010 on the way.
        const auto planar = test::planarTenBitCopy(*tenBit);
        ASSERT_TRUE(planar.buffer && NV12Scaler::canScale(*planar.buffer)) << name;
        for (std::size_t i = 0; i < std::size(scalers); ++i) {
            for (const auto* source : {tenBit.get(), planar.buffer.get()}) {
                std::vector<std::uint8_t> got(want.size());
                ASSERT_TRUE(scalers[i]->scale(*source, got.data(), stride, s.width, s.height, part)) << name;
                EXPECT_TRUE(got == want) << name << ", scaler " << i << (source == tenBit.get() ? "" : ", planar");
            }
        }
        EXPECT_TRUE(planar.stillMarked()) << name;
        // Every sample moved by up to three quarters of an 8-bit step.
        for (int plane = 0; plane < 2; ++plane) {
            const auto& p = tenBit->plane(plane);
            const int samples = plane == 0 ? p.width : 2 * p.width;
            for (int row = 0; row < p.height; ++row)
                for (int x = 0; x < samples; ++x) {
                    std::uint16_t v;
                    std::memcpy(&v, p.data + std::size_t(row) * p.stride + 2 * std::size_t(x), 2);
                    test::putTenBit(p, row, x, (v >> 6) + (x * 7 + row) % 4);
                }
        }
        ASSERT_TRUE(portable.scale(*tenBit, want.data(), stride, s.width, s.height, part));
        const auto planarSamples = test::planarTenBitCopy(*tenBit);
        ASSERT_TRUE(planarSamples.buffer) << name;
        for (std::size_t i = 0; i < std::size(scalers); ++i) {
            for (const auto* source : {tenBit.get(), planarSamples.buffer.get()}) {
                if (source == tenBit.get() && i + 1 == std::size(scalers)) continue; // gave `want`
                std::vector<std::uint8_t> got(want.size());
                ASSERT_TRUE(scalers[i]->scale(*source, got.data(), stride, s.width, s.height, part)) << name;
                EXPECT_TRUE(got == want) << name << ", 10-bit samples, scaler " << i
                                         << (source == tenBit.get() ? "" : ", planar");
            }
        }
        EXPECT_TRUE(planarSamples.stillMarked()) << name;
    }
}

// Only the part of the scaled picture that shows (a picture cropped to fill a window, a corner
// repainted) is drawn, to exactly the bytes the whole picture has there (pixel pairs split by the
// part's edge too), on every path, and nothing past the part's rows.
TEST(NV12Scaler, AVisiblePartIsDrawnAsTheWholePictureHasIt)
{
    const struct {
        const char* name;
        int sourceWidth, sourceHeight, width, height;
        NV12Scaler::Part visible;
    } parts[] = {
        {"1080p filling a 1001x680 window", 1920, 1080, 1209, 680, {104, 0, 1001, 680}},
        {"1080p filling a portrait window", 1920, 1080, 1280, 720, {395, 0, 490, 720}},
        {"odd column and row, shrunk by 1.5", 1920, 1080, 1280, 720, {3, 5, 1001, 601}},
        {"a small part from an odd column, odd width", 1920, 1080, 1280, 720, {637, 400, 37, 29}},
        {"a part of that size elsewhere", 1920, 1080, 1280, 720, {100, 690, 37, 29}},
        {"grown, the bottom right corner", 640, 360, 1920, 1080, {1883, 1071, 37, 9}},
        {"one pixel, the second of its pair", 640, 360, 427, 241, {1, 1, 1, 1}},
        {"2160p, a middle part", 3840, 2160, 1280, 720, {301, 99, 555, 333}},
        {"the whole picture", 542, 300, 333, 211, {0, 0, 333, 211}},
    };
    NV12Scaler whole, fast, threaded({3, true}), narrow({1, true, false}), portable({1, false});
    for (const auto& p : parts) {
        const auto picture = edgePicture(p.sourceWidth, p.sourceHeight, 5, 3, PixelFormat::nv12VideoRange,
                                         YCbCrMatrix::bt709);
        ASSERT_TRUE(picture.buffer) << p.name;
        std::vector<std::uint8_t> all(std::size_t(p.width) * 4 * std::size_t(p.height));
        ASSERT_TRUE(whole.scale(*picture.buffer, all.data(), std::size_t(p.width) * 4, p.width, p.height)) << p.name;
        const auto& v = p.visible;
        const std::size_t stride = std::size_t(v.width) * 4 + 8;
        std::vector<std::uint8_t> want(stride * std::size_t(v.height), 0x5a);
        for (int y = 0; y < v.height; ++y)
            std::memcpy(want.data() + std::size_t(y) * stride,
                        all.data() + (std::size_t(v.y + y) * std::size_t(p.width) + std::size_t(v.x)) * 4,
                        std::size_t(v.width) * 4);
        // The same picture with planar chroma too (a decoder's), from the same scalers in turn, so
        // that each also takes parts of one size one after another.
        const auto planar = test::planarChromaCopy(*picture.buffer);
        ASSERT_TRUE(planar.buffer) << p.name;
        for (const auto* source : {picture.buffer.get(), planar.buffer.get()})
            for (auto* scaler : {&fast, &threaded, &narrow, &portable}) {
                const std::string what = std::string(p.name) + (source == planar.buffer.get() ? ", planar" : "") +
                                         ", scaler " +
                                         (scaler == &fast       ? "fast"
                                          : scaler == &threaded ? "threaded"
                                          : scaler == &narrow   ? "256-bit"
                                                                : "portable");
                std::vector<std::uint8_t> got(want.size(), 0x5a);
                ASSERT_TRUE(scaler->scale(*source, got.data(), stride, p.width, p.height, v)) << what;
                EXPECT_TRUE(got == want) << what;
                // Each row also copied elsewhere as it is made (a window beside the kept
                // picture): the same rows there, nothing written past a row's end.
                const std::size_t copyStride = std::size_t(v.width) * 4 + 20;
                std::vector<std::uint8_t> kept(want.size(), 0x5a), copy(copyStride * std::size_t(v.height), 0x5a);
                ASSERT_TRUE(scaler->scale(*source, kept.data(), stride, p.width, p.height, v, copy.data(), copyStride))
                    << what;
                EXPECT_TRUE(kept == want) << what << ", with a copy";
                std::vector<std::uint8_t> wantCopy(copy.size(), 0x5a);
                for (int y = 0; y < v.height; ++y)
                    std::memcpy(wantCopy.data() + std::size_t(y) * copyStride, want.data() + std::size_t(y) * stride,
                                std::size_t(v.width) * 4);
                EXPECT_TRUE(copy == wantCopy) << what << ", the copy";
            }
    }
    // A part reaching past the scaled picture is refused, writing nothing.
    const auto picture = edgePicture(64, 36, 0, 0, PixelFormat::nv12VideoRange, YCbCrMatrix::bt709);
    std::vector<std::uint8_t> out(64 * 4 * 36, 0x5a);
    for (const NV12Scaler::Part& outside : {NV12Scaler::Part{1, 0, 32, 18}, NV12Scaler::Part{0, 1, 32, 18},
                                            NV12Scaler::Part{-1, 0, 8, 8}, NV12Scaler::Part{0, 0, 0, 8}})
        EXPECT_FALSE(fast.scale(*picture.buffer, out.data(), 64 * 4, 32, 18, outside));
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t byte) { return byte == 0x5a; }));
}

// A picture whose chroma is also planar is scaled from the planar rows to the same bytes as from
// the interleaved ones, by the vector units (512- and 256-bit) and the portable form, and nothing
// interleaves its chroma on the way (plane 1's memory keeps its mark).
TEST(NV12Scaler, PlanarChromaGivesTheSameBytesWithoutBeingInterleaved)
{
    NV12Scaler fast, narrow({1, true, false}), portable({1, false});
    for (const auto& c : cases) {
        const auto picture =
            edgePicture(c.sourceWidth, c.sourceHeight, c.lumaPadding, c.chromaPadding, c.format, c.matrix);
        ASSERT_TRUE(picture.buffer) << c.name;
        const auto planar = test::planarChromaCopy(*picture.buffer);
        ASSERT_TRUE(planar.buffer) << c.name;
        ASSERT_TRUE(NV12Scaler::canScale(*planar.buffer)) << c.name;
        const std::size_t stride = std::size_t(c.width) * 4;
        std::vector<std::uint8_t> interleaved(stride * std::size_t(c.height)), fromPlanes(interleaved.size()),
            narrowPlanes(interleaved.size()), portablePlanes(interleaved.size());
        ASSERT_TRUE(fast.scale(*picture.buffer, interleaved.data(), stride, c.width, c.height)) << c.name;
        ASSERT_TRUE(fast.scale(*planar.buffer, fromPlanes.data(), stride, c.width, c.height)) << c.name;
        ASSERT_TRUE(narrow.scale(*planar.buffer, narrowPlanes.data(), stride, c.width, c.height)) << c.name;
        ASSERT_TRUE(portable.scale(*planar.buffer, portablePlanes.data(), stride, c.width, c.height)) << c.name;
        EXPECT_TRUE(fromPlanes == interleaved) << c.name;
        EXPECT_TRUE(narrowPlanes == interleaved) << c.name;
        EXPECT_TRUE(portablePlanes == interleaved) << c.name;
        EXPECT_TRUE(planar.stillMarked()) << c.name;
    }
}

// A flat picture stays flat, to the same level the same-size drawing gives, at every size: no
// weight set lets a flat field through brighter or darker (weights that do not sum to one would).
TEST(NV12Scaler, AFlatPictureStaysFlat)
{
    for (int level : {16, 17, 128, 235, 255}) {
        OwnPicture picture;
        picture.luma.assign(std::size_t(320 * 180), std::uint8_t(level));
        picture.chroma.assign(std::size_t(320 * 90), 128);
        const PixelBuffer::Plane planes[2] = {{picture.luma.data(), 320, 320, 180},
                                              {picture.chroma.data(), 320, 160, 90}};
        const auto buffer = PixelBuffer::wrap(320, 180, PixelFormat::nv12VideoRange, planes, {});
        const int want = int(std::lround(std::clamp((level - 16) * 255.0 / 219.0, 0.0, 255.0)));
        for (auto [width, height] : {std::pair{1280, 720}, {213, 119}, {97, 1}}) {
            std::vector<std::uint32_t> out(std::size_t(width) * std::size_t(height));
            NV12Scaler scaler;
            ASSERT_TRUE(scaler.scale(*buffer, reinterpret_cast<std::uint8_t*>(out.data()), std::size_t(width) * 4,
                                     width, height));
            const std::uint32_t grey = 0xff000000u | std::uint32_t(want) * 0x010101u;
            const auto wrong = std::find_if(out.begin(), out.end(), [&](std::uint32_t p) { return p != grey; });
            EXPECT_TRUE(wrong == out.end()) << level << " at " << width << "x" << height << ": " << std::hex
                                            << (wrong == out.end() ? 0 : *wrong);
        }
    }
}

// What it cannot take it refuses without writing: other formats, empty or unaligned targets, rows
// shorter than the width.
TEST(NV12Scaler, RefusesWhatItCannotTakeWithoutWriting)
{
    const auto nv12 = PixelBuffer::create(64, 36, PixelFormat::nv12VideoRange);
    const auto p010 = PixelBuffer::create(64, 36, PixelFormat::p010VideoRange);
    const auto bgra = PixelBuffer::create(64, 36, PixelFormat::bgra);
    ASSERT_TRUE(nv12 && p010 && bgra);
    EXPECT_TRUE(NV12Scaler::canScale(*nv12));
    EXPECT_TRUE(NV12Scaler::canScale(*p010));
    EXPECT_FALSE(NV12Scaler::canScale(*bgra));
    std::vector<std::uint8_t> out(4096 + 8, 0x5a);
    struct Refused {
        const char* name;
        const PixelBuffer& picture;
        std::size_t offset, stride;
        int width, height;
    } refused[] = {
        {"BGRA", *bgra, 0, 64, 16, 16},          {"10-bit, rows too short", *p010, 0, 60, 16, 16},
        {"no width", *nv12, 0, 64, 0, 16},       {"no height", *nv12, 0, 64, 16, 0},
        {"rows too short", *nv12, 0, 60, 16, 16}, {"stride off 4 bytes", *nv12, 0, 66, 16, 16},
        {"target off 4 bytes", *nv12, 2, 64, 16, 16},
    };
    NV12Scaler scaler;
    for (const auto& r : refused) {
        EXPECT_FALSE(scaler.scale(r.picture, out.data() + r.offset, r.stride, r.width, r.height)) << r.name;
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x5a; })) << r.name;
    }
}

// The filter's weights: each output's sum to exactly one whole, never negative, and the windows
// start inside the source; a shrink by 1.5 reads 3 source samples an output, by 3 five, a growth 2.
TEST(NV12Scaler, TentWeightsSumToOneWithinTheSource)
{
    struct Case {
        int sources, outputs, one, multiple, widest;
    } cases[] = {{1920, 1280, 1 << 14, 8, 3}, {1080, 720, 1 << 14, 1, 3}, {640, 1920, 1 << 14, 8, 2},
                 {3840, 1280, 1 << 14, 8, 5}, {5, 1, 1 << 12, 1, 5}, {1, 7, 1 << 14, 1, 1}};
    for (const auto& c : cases) {
        const double step = double(c.sources) / c.outputs;
        const auto filter = NV12Scaler::tent(c.sources, c.outputs, step, 0.0, c.one, c.multiple);
        EXPECT_EQ(filter.taps % c.multiple, 0);
        int widest = 0;
        for (int i = 0; i < c.outputs; ++i) {
            const std::int16_t* w = filter.weights.data() + std::size_t(i) * std::size_t(filter.taps);
            int sum = 0, last = 0;
            for (int t = 0; t < filter.taps; ++t) {
                ASSERT_GE(w[t], 0);
                sum += w[t];
                if (w[t] != 0) last = t + 1;
            }
            EXPECT_EQ(sum, c.one) << c.sources << "->" << c.outputs << " " << i;
            EXPECT_GE(filter.first[std::size_t(i)], 0);
            EXPECT_LE(filter.first[std::size_t(i)] + last, c.sources);
            widest = std::max(widest, last);
        }
        EXPECT_EQ(widest, c.widest) << c.sources << "->" << c.outputs;
    }
}

// A shrink by exactly 1.5 repeats its pairs of windows every three source samples everywhere but at
// the edges (where windows are cut short), for luma and for chroma (its windows sit a quarter
// sample on); other ratios have no such run.
TEST(NV12Scaler, RepeatingPairsAreFoundWhereAShrinkIsOneAndAHalf)
{
    struct Case {
        int sources, outputs;
        double origin;
        std::pair<int, int> run;
    } cases[] = {
        {1920, 1280, 0.0, {2, 1278}}, {960, 640, 0.25, {0, 638}}, {1080, 720, 0.0, {2, 718}},
        {36, 24, 0.0, {2, 22}},       {1920, 1279, 0.0, {0, 0}},  {1920, 960, 0.0, {0, 0}},
        {640, 1920, 0.0, {0, 0}},     {12, 8, 0.0, {0, 0}}, // too few for a block
    };
    for (const auto& c : cases) {
        const double step = double(c.sources) / c.outputs;
        auto filter = NV12Scaler::tent(c.sources, c.outputs, step, c.origin, 1 << 14, 4);
        EXPECT_EQ(NV12Scaler::repeatingPairs(filter), c.run) << c.sources << "->" << c.outputs;
    }
}

} // namespace
} // namespace velmora
