#include "Velmora/platform/SampleBufferDisplayLayer.h"

#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora {
namespace {

using Status = SampleBufferDisplayLayer::Status;

struct RGB {
    int r, g, b;
};

// The colour at (fx, fy), given as fractions of the picture, after conversion to BGRA.
RGB colourAt(const PixelBuffer& picture, double fx, double fy)
{
    PixelBufferScaler scaler;
    auto bgra = PixelBuffer::create(picture.width(), picture.height(), PixelFormat::bgra);
    EXPECT_TRUE(scaler.scale(picture, *bgra));
    const int x = int(fx * picture.width()), y = int(fy * picture.height());
    const auto* p = bgra->plane(0).data + y * bgra->plane(0).stride + x * 4;
    return {p[2], p[1], p[0]};
}

// The 75 % bars along the top of ffmpeg's SMPTE pattern, left to right.
constexpr RGB bars[] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                        {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};

void expectBars(const PixelBuffer& picture, const std::string& what)
{
    for (int i = 0; i < 7; ++i) {
        const auto c = colourAt(picture, (i + 0.5) / 7, 0.3);
        const auto& want = bars[i];
        EXPECT_TRUE(std::abs(c.r - want.r) <= 16 && std::abs(c.g - want.g) <= 16 && std::abs(c.b - want.b) <= 16)
            << what << " bar " << i << ": " << c.r << "," << c.g << "," << c.b;
    }
}

class DisplayLayerDecoding : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test streams";
    }
};

TEST(SampleBufferDisplayLayer, ShowsImageSamplesAsTheyAre)
{
    SampleBufferDisplayLayer layer;
    EXPECT_EQ(layer.status(), Status::unknown);
    auto picture = test::solidPicture(64, 32, PixelFormat::nv12VideoRange, 16, 128, 128);
    const auto before = layer.imageGeneration();
    layer.enqueue(SampleBuffer::makeImage(picture, {}));
    EXPECT_EQ(layer.status(), Status::rendering);
    EXPECT_EQ(layer.image(), picture);
    EXPECT_GT(layer.imageGeneration(), before);

    // Audio is not video: nothing changes.
    const auto generation = layer.imageGeneration();
    layer.enqueue(SampleBuffer::makeAudio(PCMBuffer::make({}, 480), {}));
    EXPECT_EQ(layer.image(), picture);
    EXPECT_EQ(layer.imageGeneration(), generation);

    layer.flushAndRemoveImage();
    EXPECT_EQ(layer.image(), nullptr);
    EXPECT_EQ(layer.status(), Status::unknown);
}

// Both sample forms decode: start codes, as the player hands samples on, and length prefixes.
TEST_F(DisplayLayerDecoding, DecodesH264WithTheStreamsTags)
{
    for (const int lengthSize : {VideoFormatDescription::annexB, 4}) {
        SCOPED_TRACE(lengthSize);
        auto samples = test::codedBars("320x240", 5, "libx264", "yuv420p", lengthSize);
        ASSERT_EQ(samples.size(), 5u);
        ASSERT_EQ(samples[0]->formatDescription()->nalUnitHeaderLength, lengthSize);
        SampleBufferDisplayLayer layer;
        for (const auto& s : samples) layer.enqueue(s);
        EXPECT_EQ(layer.status(), Status::rendering);
        ASSERT_NE(layer.image(), nullptr);
        EXPECT_EQ(layer.image()->width(), 320);
        EXPECT_EQ(layer.image()->height(), 240);
        EXPECT_EQ(layer.image()->format(), PixelFormat::nv12VideoRange);
        EXPECT_EQ(layer.image()->colorTags,
                  (ColorTags{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709}));
        expectBars(*layer.image(), "h264");
    }
}

// The picture follows the stream through a new size (new parameter sets of the same codec)
// and a new codec and bit depth (a fresh decoder), with no flush in between.
TEST_F(DisplayLayerDecoding, FollowsSizeCodecAndFormatChanges)
{
    struct Step {
        const char* size;
        const char* encoder;
        const char* pixelFormat;
        int width, height;
        PixelFormat format;
    } steps[] = {
        {"320x240", "libx264", "yuv420p", 320, 240, PixelFormat::nv12VideoRange},
        {"640x360", "libx264", "yuv420p", 640, 360, PixelFormat::nv12VideoRange},
        {"256x144", "libx265", "yuv420p10le", 256, 144, PixelFormat::p010VideoRange},
        {"320x240", "libx264", "yuv420p", 320, 240, PixelFormat::nv12VideoRange},
    };
    SampleBufferDisplayLayer layer;
    for (const auto& step : steps) {
        auto samples = test::codedBars(step.size, 3, step.encoder, step.pixelFormat);
        ASSERT_EQ(samples.size(), 3u) << step.encoder << " " << step.size;
        for (const auto& s : samples) layer.enqueue(s);
        const std::string what = std::string(step.encoder) + " " + step.size;
        EXPECT_EQ(layer.status(), Status::rendering) << what;
        ASSERT_NE(layer.image(), nullptr) << what;
        EXPECT_EQ(layer.image()->width(), step.width) << what;
        EXPECT_EQ(layer.image()->height(), step.height) << what;
        EXPECT_EQ(layer.image()->format(), step.format) << what;
        expectBars(*layer.image(), what);
    }
}

// A sample whose NAL lengths run past its data fails the layer; it then takes nothing (the
// picture stays) until a flush, after which the stream decodes again from its key frame.
TEST_F(DisplayLayerDecoding, FailureHoldsUntilFlush)
{
    auto samples = test::codedBars("320x240", 3, "libx264");
    ASSERT_EQ(samples.size(), 3u);
    SampleBufferDisplayLayer layer;
    layer.enqueue(samples[0]);
    ASSERT_EQ(layer.status(), Status::rendering);
    const auto shown = layer.image();

    auto broken = SampleBuffer::makeCompressed({0, 0, 0, 200, 0x65, 1, 2},
                                               test::lengthPrefixed(samples[0]->formatDescription()), {});
    layer.enqueue(broken);
    EXPECT_EQ(layer.status(), Status::failed);
    const auto generation = layer.imageGeneration();
    layer.enqueue(SampleBuffer::makeImage(test::solidPicture(64, 32, PixelFormat::nv12VideoRange, 16, 128, 128), {}));
    EXPECT_EQ(layer.status(), Status::failed);
    EXPECT_EQ(layer.imageGeneration(), generation);
    EXPECT_EQ(layer.image(), shown);

    layer.flush();
    EXPECT_EQ(layer.status(), Status::unknown);
    EXPECT_EQ(layer.image(), shown);
    layer.enqueue(samples[0]);
    EXPECT_EQ(layer.status(), Status::rendering);
    EXPECT_GT(layer.imageGeneration(), generation);
    expectBars(*layer.image(), "after flush");
}

} // namespace
} // namespace velmora
