#include "Velmora/avfeed/VelmoraPictureConverter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora {
namespace {

using Size = VelmoraPictureConverter::Size;

struct BGRA {
    int b, g, r, a;
    bool operator==(const BGRA&) const = default;
};

std::ostream& operator<<(std::ostream& os, const BGRA& p)
{
    return os << "(B " << p.b << ", G " << p.g << ", R " << p.r << ", A " << p.a << ")";
}

BGRA pixelAt(const PixelBuffer& buffer, int x, int y)
{
    const std::uint8_t* p = buffer.plane(0).data + std::size_t(y) * buffer.plane(0).stride + std::size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

PixelBufferRef solidBGRA(int width, int height, BGRA colour)
{
    auto buffer = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = buffer->plane(0).data + std::size_t(y) * buffer->plane(0).stride + std::size_t(x) * 4;
            p[0] = std::uint8_t(colour.b), p[1] = std::uint8_t(colour.g), p[2] = std::uint8_t(colour.r);
            p[3] = std::uint8_t(colour.a);
        }
    }
    return buffer;
}

// A 10-bit video-range picture of one colour (codes 64..940 luma, 64..960 chroma).
PixelBufferRef solidP010(int width, int height, int y, int cb, int cr, TransferFunction transfer)
{
    auto buffer = PixelBuffer::create(width, height, PixelFormat::p010VideoRange);
    for (int row = 0; row < height; ++row) {
        auto* words = reinterpret_cast<std::uint16_t*>(buffer->plane(0).data + std::size_t(row) * buffer->plane(0).stride);
        for (int x = 0; x < width; ++x) words[x] = std::uint16_t(y << 6);
    }
    for (int row = 0; row < height / 2; ++row) {
        auto* words = reinterpret_cast<std::uint16_t*>(buffer->plane(1).data + std::size_t(row) * buffer->plane(1).stride);
        for (int x = 0; x < width / 2; ++x) {
            words[2 * x] = std::uint16_t(cb << 6);
            words[2 * x + 1] = std::uint16_t(cr << 6);
        }
    }
    buffer->colorTags = ColorTags{ColorPrimaries::bt2020, transfer, YCbCrMatrix::bt2020};
    return buffer;
}

VelmoraPictureConverter converterWithCurve(std::optional<std::string> curve = std::nullopt)
{
    return VelmoraPictureConverter([curve] { return curve; });
}

TEST(VelmoraPictureConverter, OutputSizeIsExactOrTheFirstThatHoldsThePicture)
{
    struct Case {
        int w, h;
        Size expected;
    };
    const Case cases[] = {
        {1920, 1080, {1920, 1080}}, {1000, 700, {1280, 720}},   {1281, 720, {1920, 1080}},
        {1000, 1000, {1920, 1080}}, {4000, 3000, {3840, 2160}}, {1080, 1920, {1080, 1920}},
        {600, 2000, {2160, 3840}},  {1280, 720, {1280, 720}},   {720, 1280, {720, 1280}},
        {640, 480, {1280, 720}},
    };
    for (const auto& c : cases) {
        const Size size = VelmoraPictureConverter::outputSize(c.w, c.h);
        EXPECT_EQ(size, c.expected) << c.w << "x" << c.h << " gave " << size.width << "x" << size.height;
    }
}

TEST(VelmoraPictureConverter, PicturesAreFittedWithBlackBarsAndTaggedBT709)
{
    auto converter = converterWithCurve();
    // 1000 x 700 into 1280 x 720: scaled by 720/700 to 1029 x 720, bars left and right.
    auto source = solidBGRA(1000, 700, {200, 100, 50, 255});
    source->colorTags = ColorTags{ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    auto frame = converter.convert(source, 1280, 720);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width(), 1280);
    EXPECT_EQ(frame->height(), 720);
    EXPECT_EQ(frame->format(), PixelFormat::bgra);
    const BGRA black{0, 0, 0, 255};
    // A BGRA picture is copied without colour management, whatever its tags say.
    const BGRA colour{200, 100, 50, 255};
    struct Probe {
        int x, y;
        BGRA expected;
    };
    const Probe probes[] = {{0, 360, black},      {124, 360, black},   {126, 0, colour},  {640, 360, colour},
                            {1152, 719, colour},  {1155, 360, black},  {1279, 360, black}};
    for (const auto& p : probes) EXPECT_EQ(pixelAt(*frame, p.x, p.y), p.expected) << "at " << p.x << "," << p.y;
    EXPECT_EQ(frame->colorTags, (ColorTags{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709}));

    // Portrait into landscape: bars left and right, the picture enlarged to the full height.
    auto tall = converter.convert(solidBGRA(360, 640, colour), 1280, 720);
    ASSERT_TRUE(tall);
    EXPECT_EQ(pixelAt(*tall, 100, 360), black);
    EXPECT_EQ(pixelAt(*tall, 640, 0), colour);
    EXPECT_EQ(pixelAt(*tall, 640, 719), colour);
}

TEST(VelmoraPictureConverter, ToneCurveSettingNeedsExactlyTenNumbers)
{
    const HDRToneMapper::Curve custom{0, 0, 0.2, 0.1, 0.5, 0.5, 0.9, 0.95, 1, 1};
    struct Case {
        std::optional<std::string> setting;
        HDRToneMapper::Curve expected;
    };
    const Case cases[] = {
        {"0 0 0.2 0.1 0.5 0.5 0.9 0.95 1 1", custom},
        {"  0 0 0.2 0.1   0.5 0.5 0.9 0.95 1 1 ", custom},
        {"0 0 0.2 0.1 zero 0.5 0.5 0.9 0.95 1 1", custom}, // a stray word among eleven pieces
        {"0 0 0.2 0.1 0.5 0.5 0.9 0.95", HDRToneMapper::defaultCurve},
        {"0 0 0.2 0.1 0.5 0.5 0.9 0.95 1 1 1 1", HDRToneMapper::defaultCurve},
        {"", HDRToneMapper::defaultCurve},
        {std::nullopt, HDRToneMapper::defaultCurve},
        {"0 0 0.2 0.1 0.5 0.5 0.9 0.95 1 nan", HDRToneMapper::defaultCurve},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VelmoraPictureConverter::toneCurvePoints(c.setting), c.expected) << c.setting.value_or("(absent)");
    }
}

TEST(VelmoraPictureConverter, HDRGreysFollowTheToneCurve)
{
    // Neutral greys stay neutral; the HLG code goes through the curve (the user's, when set),
    // PQ through the EOTF with 203 cd/m2 as white and the highlight roll-off.
    struct Case {
        int lumaCode;
        TransferFunction transfer;
        std::optional<std::string> curve;
        int expected;
    };
    const std::string custom = "0 0 0.2 0.1 0.5 0.5 0.9 0.95 1 1";
    const Case cases[] = {
        {64, TransferFunction::hlg, std::nullopt, 0},    {283, TransferFunction::hlg, std::nullopt, 62},
        {502, TransferFunction::hlg, std::nullopt, 147}, {940, TransferFunction::hlg, std::nullopt, 255},
        {721, TransferFunction::hlg, std::nullopt, 206}, {721, TransferFunction::hlg, custom, 199},
        {650, TransferFunction::hlg, custom, 176},
        {64, TransferFunction::pq, std::nullopt, 0},     {509, TransferFunction::pq, std::nullopt, 190},
        {573, TransferFunction::pq, std::nullopt, 245},  {940, TransferFunction::pq, std::nullopt, 255},
        // The user's curve does not apply to PQ.
        {573, TransferFunction::pq, custom, 245},
    };
    for (const auto& c : cases) {
        auto converter = converterWithCurve(c.curve);
        auto frame = converter.convert(solidP010(1280, 720, c.lumaCode, 512, 512, c.transfer), 1280, 720);
        ASSERT_TRUE(frame);
        EXPECT_EQ(pixelAt(*frame, 640, 360), (BGRA{c.expected, c.expected, c.expected, 255}))
            << "luma " << c.lumaCode << (c.transfer == TransferFunction::pq ? " PQ" : " HLG") << " curve "
            << c.curve.value_or("default");
        EXPECT_EQ(frame->colorTags, (ColorTags{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709}));
    }
}

TEST(VelmoraPictureConverter, WideGamutColoursAreClippedIntoBT709)
{
    // Full BT.2020 red lies outside BT.709: it becomes full 709 red, nothing leaks into green
    // or blue. Smaller HDR pictures are scaled after tone mapping, with bars.
    auto converter = converterWithCurve();
    auto frame = converter.convert(solidP010(1280, 720, 294, 387, 960, TransferFunction::hlg), 1280, 720);
    ASSERT_TRUE(frame);
    EXPECT_EQ(pixelAt(*frame, 10, 10), (BGRA{0, 0, 255, 255}));

    auto scaled = converter.convert(solidP010(640, 360, 502, 512, 512, TransferFunction::hlg), 1920, 1080);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(pixelAt(*scaled, 960, 540), (BGRA{147, 147, 147, 255}));

    auto square = converter.convert(solidP010(720, 720, 502, 512, 512, TransferFunction::pq), 1280, 720);
    ASSERT_TRUE(square);
    EXPECT_EQ(pixelAt(*square, 100, 360), (BGRA{0, 0, 0, 255}));
}

// Drawn into NV12 (a buffer the camera lends), a picture comes out as its BGRA frame would read
// in BT.601 video range, the camera's YUV (what its readers assume, and what the node's own
// conversion writes): the same bars, tone mapping and matrix, whatever the source. Each source
// is drawn into both forms at a size that needs scaling and bars; the BGRA frame, converted
// with BT.601, must match the NV12 frame within a code or two everywhere probed.
TEST(VelmoraPictureConverter, NV12FramesHoldWhatTheBGRAFrameShows)
{
    auto tagged = [](PixelBufferRef buffer, YCbCrMatrix matrix) {
        buffer->colorTags.matrix = matrix;
        return buffer;
    };
    auto yuv = [&](PixelFormat format, YCbCrMatrix matrix) {
        auto rgb = solidBGRA(640, 360, {40, 200, 220, 255});
        auto out = PixelBuffer::create(640, 360, format);
        auto from = PixelBufferScaler::planes(*rgb);
        from.matrix = matrix;
        PixelBufferScaler scaler;
        EXPECT_TRUE(scaler.scale(from, *out));
        return tagged(out, matrix);
    };
    struct Case {
        const char* name;
        PixelBufferRef source;
    };
    const Case cases[] = {
        {"BGRA", tagged(solidBGRA(640, 480, {40, 200, 220, 255}), YCbCrMatrix::bt709)},
        {"NV12 BT.709", yuv(PixelFormat::nv12VideoRange, YCbCrMatrix::bt709)},
        {"NV12 BT.601", yuv(PixelFormat::nv12VideoRange, YCbCrMatrix::bt601)},
        {"NV12 full range, untagged", tagged(yuv(PixelFormat::nv12FullRange, YCbCrMatrix::bt601), YCbCrMatrix::unknown)},
        {"P010 HLG", solidP010(640, 480, 502, 400, 600, TransferFunction::hlg)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto converter = converterWithCurve();
        auto bgra = converter.convert(c.source, 1280, 720);
        ASSERT_TRUE(bgra);
        auto nv12 = PixelBuffer::create(1280, 720, PixelFormat::nv12VideoRange);
        ASSERT_TRUE(converter.draw(*c.source, *nv12));
        EXPECT_EQ(nv12->colorTags, (ColorTags{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt601}));
        auto reference = PixelBuffer::create(1280, 720, PixelFormat::nv12VideoRange);
        auto from = PixelBufferScaler::planes(*bgra);
        from.matrix = YCbCrMatrix::bt601;
        PixelBufferScaler scaler;
        ASSERT_TRUE(scaler.scale(from, *reference));
        // The bars (x 40 of a 4:3 picture, y 40 of a 16:9 one) and the picture's middle.
        for (const auto& point : {std::pair{40, 360}, std::pair{640, 40}, std::pair{640, 360}, std::pair{1000, 600}}) {
            const int x = point.first, y = point.second; // plain names: the lambdas below capture them
            SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
            const auto luma = [&](const PixelBuffer& b) { return b.plane(0).data[std::size_t(y) * b.plane(0).stride + std::size_t(x)]; };
            const auto chroma = [&](const PixelBuffer& b, int k) {
                return b.plane(1).data[std::size_t(y / 2) * b.plane(1).stride + std::size_t(x / 2) * 2 + std::size_t(k)];
            };
            EXPECT_NEAR(luma(*nv12), luma(*reference), 2);
            EXPECT_NEAR(chroma(*nv12, 0), chroma(*reference, 0), 2);
            EXPECT_NEAR(chroma(*nv12, 1), chroma(*reference, 1), 2);
        }
    }
}

// The fault: an 8-bit picture tagged HLG or PQ (NV12) was refused by the tone mapper, and every
// frame failed with "Couldn't prepare the picture". It is tone-mapped as the 10-bit picture
// its codes stand for (8-bit code x 4): the same BGRA, in video and full range.
TEST(VelmoraPictureConverter, EightBitHDRIsToneMappedAsTenBitIs)
{
    auto solidNV12 = [](PixelFormat format, int y, int cb, int cr, TransferFunction transfer) {
        auto buffer = PixelBuffer::create(1280, 720, format);
        for (int row = 0; row < 720; ++row)
            std::memset(buffer->plane(0).data + std::size_t(row) * buffer->plane(0).stride, y, 1280);
        for (int row = 0; row < 360; ++row) {
            auto* line = buffer->plane(1).data + std::size_t(row) * buffer->plane(1).stride;
            for (int x = 0; x < 640; ++x) {
                line[2 * x] = std::uint8_t(cb);
                line[2 * x + 1] = std::uint8_t(cr);
            }
        }
        buffer->colorTags = ColorTags{ColorPrimaries::bt2020, transfer, YCbCrMatrix::bt2020};
        return buffer;
    };
    struct Case {
        int y, cb, cr;
        TransferFunction transfer;
    };
    const Case cases[] = {{16, 128, 128, TransferFunction::hlg},  {71, 128, 128, TransferFunction::hlg},
                          {180, 100, 150, TransferFunction::hlg}, {235, 128, 128, TransferFunction::hlg},
                          {127, 128, 128, TransferFunction::pq},  {143, 90, 170, TransferFunction::pq}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + (c.transfer == TransferFunction::pq ? " PQ" : " HLG"));
        auto converter = converterWithCurve();
        auto eight = converter.convert(solidNV12(PixelFormat::nv12VideoRange, c.y, c.cb, c.cr, c.transfer), 1280, 720);
        ASSERT_TRUE(eight) << "an 8-bit HDR picture was refused";
        auto ten = converter.convert(solidP010(1280, 720, c.y * 4, c.cb * 4, c.cr * 4, c.transfer), 1280, 720);
        ASSERT_TRUE(ten);
        EXPECT_EQ(pixelAt(*eight, 640, 360), pixelAt(*ten, 640, 360));
    }
    // Full range goes through the tone mapper as well (white at 255 is the 10-bit 1020).
    auto converter = converterWithCurve();
    EXPECT_TRUE(converter.convert(solidNV12(PixelFormat::nv12FullRange, 255, 128, 128, TransferFunction::hlg), 1280, 720));
}

TEST(VelmoraPictureConverter, BlackFrames)
{
    auto converter = converterWithCurve();
    EXPECT_EQ(converter.makeBlackFrame(1280, 720), nullptr) << "no pool before the first conversion";
    ASSERT_TRUE(converter.convert(solidBGRA(1280, 720, {255, 255, 255, 255}), 1280, 720));
    auto black = converter.makeBlackFrame(1280, 720);
    ASSERT_TRUE(black);
    EXPECT_EQ(pixelAt(*black, 0, 0), (BGRA{0, 0, 0, 255}));
    EXPECT_EQ(pixelAt(*black, 1279, 719), (BGRA{0, 0, 0, 255}));

    auto hdr = VelmoraPictureConverter::makeHDRBlackFrame(1920, 1080, TransferFunction::hlg);
    ASSERT_TRUE(hdr);
    EXPECT_EQ(hdr->format(), PixelFormat::p010VideoRange);
    EXPECT_EQ(hdr->colorTags, (ColorTags{ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020}));
    for (int plane = 0; plane < 2; ++plane) {
        const auto& p = hdr->plane(plane);
        const std::uint16_t expected = plane == 0 ? 0x1000 : 0x8000;
        for (int row : {0, p.height - 1}) {
            const auto* words = reinterpret_cast<const std::uint16_t*>(p.data + std::size_t(row) * p.stride);
            for (std::size_t i = 0; i < p.stride / 2; ++i) ASSERT_EQ(words[i], expected) << "plane " << plane;
        }
    }
}

} // namespace
} // namespace velmora
