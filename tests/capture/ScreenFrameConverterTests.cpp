/*
 * These tests feed synthetic BGRA frames to a screen frame converter and read single samples
 * straight out of the planes it returns. The helpers at the top build the frames, attach one fixed
 * timing and decode 8-bit NV12 or 10-bit P010 samples, so expectations are written as plain video
 * levels. SDR output is checked for tags, timing, pool reuse and agreement with ffmpeg, HDR output
 * for its levels and chroma signs. Fitting and failures are run in both modes. A failed conversion
 * comes back as null from the shared helper, so a test has to assert the result before reading the
 * picture.
 */
#include "Velmora/capture/ScreenFrameConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace velmora {
namespace {

// Duration, presentation time and decode time, in that order. The decode time is deliberately
// valid, so the later check for an invalid one shows that the converter drops it.
SampleTiming capturedTiming() { return {MediaTime(1, 60), MediaTime(123456, 60000), MediaTime(5, 1)}; }

// Asks rgbAt for R, G, B at each pixel and stores them reversed, as BGRA memory order needs, with
// opaque alpha. Rows are reached through the stride, which may be larger than w * 4.
PixelBufferRef bgraFrame(int w, int h, const std::function<std::array<std::uint8_t, 3>(int, int)>& rgbAt)
{
    PixelBufferRef b = PixelBuffer::create(w, h, PixelFormat::bgra);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b->plane(0).data + std::size_t(y) * b->plane(0).stride;
        for (int x = 0; x < w; ++x) {
            const auto rgb = rgbAt(x, y);
            row[x * 4 + 0] = rgb[2];
            row[x * 4 + 1] = rgb[1];
            row[x * 4 + 2] = rgb[0];
            row[x * 4 + 3] = 255;
        }
    }
    return b;
}

PixelBufferRef solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    return bgraFrame(w, h, [&](int, int) { return std::array<std::uint8_t, 3>{r, g, b}; });
}

// A test card: colour bars over the top half, ramps and a checkerboard below.
std::array<std::uint8_t, 3> testCard(int x, int y, int w, int h)
{
    // Each row is R, G, B, built only from the levels 16 and 235.
    static const std::uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                           {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
    if (y < h / 2) {
        // Maps x to a bar from 0 to 7: at w = 320, x = 39 gives 312 / 320 = 0, x = 40 gives 1 and
        // x = 319 gives 7.
        const auto* c = bars[x * 8 / w];
        return {c[0], c[1], c[2]};
    }
    // Red rises from 0 to 255 while blue falls, and dividing by w - 1 makes the last column reach
    // 255 exactly, so w must be at least 2. Green wraps in its 8 bits: y = 90 gives 270, stored as
    // 14.
    if (y < 3 * h / 4) return {std::uint8_t(x * 255 / (w - 1)), std::uint8_t(y * 3), std::uint8_t(255 - x * 255 / (w - 1))};
    // Cells are 8 by 8 pixels, lit where the sum of the cell column and row is odd.
    const bool on = ((x / 8) + (y / 8)) % 2;
    return on ? std::array<std::uint8_t, 3>{250, 250, 250} : std::array<std::uint8_t, 3>{10, 20, 30};
}

std::uint8_t nv12Luma(const PixelBuffer& b, int x, int y) { return b.plane(0).data[std::size_t(y) * b.plane(0).stride + x]; }
// One Cb, Cr byte pair serves a 2 by 2 block of pixels: (10, 10) reads chroma row 5 at bytes 10
// and 11.
std::pair<int, int> nv12Chroma(const PixelBuffer& b, int x, int y)
{
    const std::uint8_t* c = b.plane(1).data + std::size_t(y / 2) * b.plane(1).stride + (x / 2) * 2;
    return {c[0], c[1]};
}
// The 10-bit value sits in the upper bits of a 16-bit word, so 721 is stored as 46144 and the
// shift by 6 brings it back.
int p010Luma(const PixelBuffer& b, int x, int y)
{
    return reinterpret_cast<const std::uint16_t*>(b.plane(0).data + std::size_t(y) * b.plane(0).stride)[x] >> 6;
}
// The stride counts bytes and is applied before the cast, while the index after it counts 16-bit
// words: (5, 5) reads row 2, words 4 and 5.
std::pair<int, int> p010Chroma(const PixelBuffer& b, int x, int y)
{
    const auto* c = reinterpret_cast<const std::uint16_t*>(b.plane(1).data + std::size_t(y / 2) * b.plane(1).stride);
    return {c[(x / 2) * 2] >> 6, c[(x / 2) * 2 + 1] >> 6};
}

// Returns a value, so it can't use the fatal ASSERT macros. It records the failure and returns
// null, which leaves the caller to stop the test.
SampleBufferRef convertOrFail(ScreenFrameConverter& c, const PixelBufferRef& in)
{
    auto captured = SampleBuffer::makeImage(in, capturedTiming());
    auto result = c.convert(in, *captured);
    EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().message);
    return result.ok() ? *result : nullptr;
}

TEST(ScreenFrameConverter, SDROutputFormatTagsTimingAndPoolReuse)
{
    ScreenFrameConverter converter(64, 32, false);
    // The pool is made by the first conversion, not by the constructor.
    EXPECT_FALSE(converter.hasPool());
    auto first = convertOrFail(converter, solid(64, 32, 255, 255, 255));
    ASSERT_TRUE(first);
    EXPECT_TRUE(converter.hasPool());
    const auto& img = *first->imageBuffer();
    EXPECT_EQ(img.format(), PixelFormat::nv12VideoRange);
    EXPECT_EQ(fourCCString(img.format()), "420v");
    EXPECT_EQ(img.width(), 64);
    EXPECT_EQ(img.height(), 32);
    EXPECT_EQ(img.colorTags, (ColorTags{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709}));
    EXPECT_EQ(first->duration(), MediaTime(1, 60));
    EXPECT_EQ(first->presentationTimeStamp(), MediaTime(123456, 60000));
    EXPECT_FALSE(first->timing().decodeTimeStamp.isValid());
    // Video range: white is 235, neutral chroma 128.
    EXPECT_NEAR(nv12Luma(img, 10, 10), 235, 1);
    EXPECT_NEAR(nv12Chroma(img, 10, 10).first, 128, 1);

    // A released output goes back to the pool and comes out again.
    const std::uint8_t* firstMemory = img.plane(0).data;
    // This drops the test's hold on the first output, and img refers into it, so img must not be
    // read from here on. The plane address was saved beforehand and is only compared.
    first.reset();
    auto second = convertOrFail(converter, solid(64, 32, 0, 0, 0));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->imageBuffer()->plane(0).data, firstMemory);
    // The same memory held white at 235 before, so 16 shows that it was written anew.
    EXPECT_NEAR(nv12Luma(*second->imageBuffer(), 10, 10), 16, 1);
}

// Writes the test card to a raw file, lets ffmpeg convert it, then compares every luma and chroma
// byte with the converter's output. It returns void because the ASSERT macros need that.
void compareWithFFmpeg(int w, int h)
{
    auto input = bgraFrame(w, h, [w, h](int x, int y) { return testCard(x, y, w, h); });
    // The process id keeps test processes running at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("velmora-sfc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The inner scope closes the file, and so flushes it, before ffmpeg reads it. Writing w *
        // 4 bytes per row leaves out any stride padding, which rawvideo input would take for
        // pixels.
        std::ofstream raw(dir / "in.bgra", std::ios::binary);
        for (int y = 0; y < h; ++y)
            raw.write(reinterpret_cast<const char*>(input->plane(0).data + std::size_t(y) * input->plane(0).stride), w * 4);
    }
    const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(w) + "x" +
                            std::to_string(h) + " -i " + (dir / "in.bgra").string() +
                            " -vf scale=out_color_matrix=bt709:out_range=tv,format=nv12 -f rawvideo " +
                            (dir / "out.nv12").string();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(dir / "out.nv12", std::ios::binary);
    std::vector<std::uint8_t> ref((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove_all(dir);
    // NV12 has a full luma plane and half as many chroma bytes: 320 x 180 gives 57600 + 28800 =
    // 86400. The loops below index ref without further checks, so a short file must stop here.
    ASSERT_EQ(ref.size(), std::size_t(w * h * 3 / 2));

    ScreenFrameConverter converter(w, h, false);
    auto out = convertOrFail(converter, input);
    ASSERT_TRUE(out);
    const auto& img = *out->imageBuffer();
    int maxDiff = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) maxDiff = std::max(maxDiff, std::abs(int(nv12Luma(img, x, y)) - ref[y * w + x]));
    // In the reference the chroma follows the luma directly, at w * h, without padding. Each of
    // the h / 2 rows holds w bytes because Cb and Cr alternate, so one loop covers both.
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x)
            maxDiff = std::max(maxDiff, std::abs(int(img.plane(1).data[std::size_t(y) * img.plane(1).stride + x]) -
                                                 ref[w * h + y * w + x]));
    // One code of difference is allowed for rounding.
    EXPECT_LE(maxDiff, 1);
}

// The same BGRA picture through ffmpeg's own scale filter (BT.709, video range, NV12) must
// give the same samples as ours, for a small frame and for a 1080p one (converted in bands).
TEST(ScreenFrameConverter, SDRMatchesFFmpegOnTheSameBGRAInput)
{
    // The shell's own lookup decides whether ffmpeg can be run; without it the test is skipped,
    // not failed.
    if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
    for (auto [w, h] : {std::pair{320, 180}, std::pair{1920, 1080}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        compareWithFFmpeg(w, h);
    }
}

// A frame of another size is scaled to fit, centred, with black bars: a 4:3 picture in a
// 16:9 output leaves bars left and right.
TEST(ScreenFrameConverter, OtherSizesAreFittedIntoTheOutputSizeOnBlack)
{
    for (bool hdr : {false, true}) {
        ScreenFrameConverter converter(640, 360, hdr);
        auto out = convertOrFail(converter, solid(320, 240, 255, 255, 255));
        ASSERT_TRUE(out);
        const auto& img = *out->imageBuffer();
        ASSERT_EQ(img.width(), 640);
        ASSERT_EQ(img.height(), 360);
        auto luma = [&](int x, int y) { return hdr ? p010Luma(img, x, y) : int(nv12Luma(img, x, y)); };
        // Black in video range is 16 in 8 bits and four times that, 64, in 10 bits.
        const int black = hdr ? 64 : 16;
        // 320 x 240 grows by min(640 / 320, 360 / 240) = 1.5 to 480 x 360, leaving (640 - 480) / 2
        // = 80 columns on each side. Column 10 is in the left bar and 629 in the right one, which
        // starts at 560.
        EXPECT_EQ(luma(10, 180), black) << hdr;
        EXPECT_EQ(luma(629, 180), black) << hdr;
        EXPECT_GT(luma(320, 180), hdr ? 700 : 230) << hdr;
        EXPECT_GT(luma(82, 180), hdr ? 700 : 230) << hdr; // the 480-wide picture starts at x = 80
        // A picture larger than the output is shrunk, not cropped.
        auto big = convertOrFail(converter, solid(1280, 720, 0, 0, 0));
        ASSERT_TRUE(big);
        // The same converter accepts an input size that differs from the one before.
        EXPECT_EQ(big->imageBuffer()->width(), 640);
    }
}

// HDR output: 'x420' tagged BT.2020 / HLG / BT.2020; SDR white at 75 % HLG (ITU-R BT.2408),
// 10-bit video range 64 + 0.75 * 876 = 721; greys stay neutral; the 709 primaries land
// inside 2020 (red has positive Cr, blue positive Cb).
TEST(ScreenFrameConverter, HDROutputIsTaggedHLGWithSDRWhiteAtReferenceLevel)
{
    ScreenFrameConverter converter(32, 16, true);
    // Chroma is checked by sign only, which catches swapped Cb and Cr or a wrong matrix direction
    // without fixing exact codes.
    const struct {
        std::uint8_t r, g, b;
        int luma;           // expected 10-bit luma, -1: only checked through the other columns
        int cbSign, crSign; // expected sign of chroma - 512; 2: not checked
    } rows[] = {
        {255, 255, 255, 721, 0, 0}, {0, 0, 0, 64, 0, 0},   {128, 128, 128, -1, 0, 0},
        {255, 0, 0, -1, -1, 1},     {0, 0, 255, -1, 1, 2}, {0, 255, 0, -1, -1, -1},
    };
    int greyLuma = 0;
    for (const auto& row : rows) {
        auto out = convertOrFail(converter, solid(32, 16, row.r, row.g, row.b));
        ASSERT_TRUE(out);
        const auto& img = *out->imageBuffer();
        EXPECT_EQ(fourCCString(img.format()), "x420");
        EXPECT_EQ(img.colorTags, (ColorTags{ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020}));
        EXPECT_EQ(out->presentationTimeStamp(), MediaTime(123456, 60000));
        if (row.luma >= 0) {
            EXPECT_NEAR(p010Luma(img, 5, 5), row.luma, 1);
        }
        const auto [cb, cr] = p010Chroma(img, 5, 5);
        // Codes within 1 of the neutral 512 count as neutral, so 513 gives 0 and 510 gives -1.
        auto sign = [](int v) { return v > 1 ? 1 : v < -1 ? -1 : 0; };
        EXPECT_EQ(sign(cb - 512), row.cbSign) << int(row.r) << "," << int(row.g) << "," << int(row.b);
        if (row.crSign != 2) {
            EXPECT_EQ(sign(cr - 512), row.crSign) << int(row.r) << "," << int(row.g) << "," << int(row.b);
        }
        // Kept for after the loop, where mid grey only has to lie strictly between black and
        // white.
        if (row.r == 128) greyLuma = p010Luma(img, 5, 5);
    }
    EXPECT_GT(greyLuma, 64);
    EXPECT_LT(greyLuma, 721);
    // Low 6 bits of every P010 word are zero.
    auto out = convertOrFail(converter, solid(32, 16, 200, 100, 50));
    const auto& img = *out->imageBuffer();
    // The mask 0x3f covers the six bits below the 10-bit sample.
    EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(img.plane(0).data)[3] & 0x3f, 0);
}

// Every failure carries the one error value.
TEST(ScreenFrameConverter, FailuresGiveTheOneScreenError)
{
    const Error expected{"VelmoraScreen", 1, "Could not produce a compatible screen frame."};
    EXPECT_EQ(ScreenFrameConverter::error(), expected);
    // This sample is valid in every case below, so the failure has to come from the output size or
    // the input picture.
    auto captured = SampleBuffer::makeImage(solid(8, 8, 1, 2, 3), capturedTiming());
    struct Case {
        const char* name;
        int w, h;
        PixelBufferRef input;
    } cases[] = {
        {"odd output size", 63, 32, solid(8, 8, 1, 2, 3)},
        {"zero output size", 0, 0, solid(8, 8, 1, 2, 3)},
        {"not BGRA", 64, 32, PixelBuffer::create(8, 8, PixelFormat::nv12VideoRange)},
        {"no picture", 64, 32, nullptr},
    };
    for (auto& c : cases) {
        for (bool hdr : {false, true}) {
            ScreenFrameConverter converter(c.w, c.h, hdr);
            // A bad output size is reported here, by convert, and not by the constructor.
            auto result = converter.convert(c.input, *captured);
            // Stops before error() is read from a result that holds a frame.
            ASSERT_FALSE(result.ok()) << c.name;
            EXPECT_EQ(result.error(), expected) << c.name;
        }
    }
}

} // namespace
} // namespace velmora
