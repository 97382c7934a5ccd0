// The node's conversion of BGRA pictures into the YUV forms camera readers take: each form's
// layout, the BT.601 video-range values of known colours (what every camera reader assumes), chroma as the mean of its block,
// and the pictures it refuses.
#include "camera-extension/pipewire/CameraWireConverter.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace velmora {
namespace {

using BGR = std::array<int, 3>; // B, G, R

// A 4 x 2 picture: left block (x 0-1) `left`, right block (x 2-3) `right`; when `split`, the
// right block's bottom row is `alternate` (so its chroma is a mean).
PixelBufferRef picture(BGR left, BGR right, std::optional<BGR> alternate = std::nullopt, int width = 4, int height = 2)
{
    auto image = PixelBuffer::create(width, height, PixelFormat::bgra);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const BGR& c = x < width / 2 ? left : (y == 1 && alternate ? *alternate : right);
            auto* p = image->plane(0).data + std::size_t(y) * image->plane(0).stride + std::size_t(x) * 4;
            p[0] = std::uint8_t(c[0]);
            p[1] = std::uint8_t(c[1]);
            p[2] = std::uint8_t(c[2]);
            p[3] = 255;
        }
    }
    return image;
}

constexpr BGR red{0, 0, 255}, white{255, 255, 255}, black{0, 0, 0}, blue{255, 0, 0};

struct Case {
    const char* name;
    CameraWireFormat format;
    std::vector<int> expected; // the whole packed 4 x 2 picture
};

class Converts : public ::testing::TestWithParam<Case> {};

// Red on the left, white on the right: Y 82 and 235, (Cb, Cr) (90, 240) and (128, 128). The
// fault was BT.709's (63, 102, 240): a browser reading it as a webcam's BT.601 showed red as
// 233, 0, 2 and green as 19, 255, 8.
TEST_P(Converts, KnownColoursLandOnTheirCodesInEachLayout)
{
    const auto& c = GetParam();
    auto image = picture(red, white);
    std::vector<std::uint8_t> out(cameraWireFrameBytes(c.format, 4, 2), 0xAA);
    ASSERT_EQ(out.size(), c.expected.size());
    ASSERT_TRUE(CameraWireConverter().convert(*image, c.format, out.data()));
    EXPECT_EQ(std::vector<int>(out.begin(), out.end()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Forms, Converts,
                         ::testing::Values(Case{"NV12", CameraWireFormat::nv12,
                                                {82, 82, 235, 235, 82, 82, 235, 235, 90, 240, 128, 128}},
                                           Case{"I420", CameraWireFormat::i420,
                                                {82, 82, 235, 235, 82, 82, 235, 235, 90, 128, 240, 128}},
                                           Case{"YUY2", CameraWireFormat::yuy2,
                                                {82, 90, 82, 240, 235, 128, 235, 128, 82, 90, 82, 240, 235, 128, 235, 128}}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(CameraWireConverter, ChromaIsTheMeanOfItsBlockAndGreyStaysNeutral)
{
    // Right block: black above, blue below. 4:2:0 averages the four pixels (two blue): Cb
    // 128 + 112 / 2 = 184; Cr 128 - 18 / 2 = 119.
    auto image = picture(white, black, blue);
    std::vector<std::uint8_t> out(cameraWireFrameBytes(CameraWireFormat::nv12, 4, 2));
    ASSERT_TRUE(CameraWireConverter().convert(*image, CameraWireFormat::nv12, out.data()));
    EXPECT_EQ(out[8], 128); // white's Cb
    EXPECT_EQ(out[9], 128); // white's Cr
    EXPECT_EQ(out[2], 16);  // black's Y
    EXPECT_EQ(out[6], 41);  // blue's Y: 16 + 25
    EXPECT_EQ(out[10], 184);
    EXPECT_EQ(out[11], 119);
}

TEST(CameraWireConverter, RefusesWhatItCannotConvert)
{
    std::vector<std::uint8_t> out(64);
    auto odd = PixelBuffer::create(3, 2, PixelFormat::bgra);
    ASSERT_TRUE(odd);
    EXPECT_FALSE(CameraWireConverter().convert(*odd, CameraWireFormat::nv12, out.data()));
    auto yuv = PixelBuffer::create(4, 2, PixelFormat::nv12VideoRange);
    ASSERT_TRUE(yuv);
    EXPECT_FALSE(CameraWireConverter().convert(*yuv, CameraWireFormat::i420, out.data()));
}

} // namespace
} // namespace velmora
