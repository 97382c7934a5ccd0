/*
 * These tests push synthetic camera frames through CallCameraPrivacy and check that what comes
 * back is a black picture that can stand in for the original. One helper builds frames with known
 * non-black content, tags and timing, and another scans the result's planes. The first test covers
 * pixel values and metadata for four formats, and the second follows one instance through a
 * sequence of calls, where each step depends on the picture cached by the step before.
 */
#include "Velmora/capture/CallCameraPrivacy.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora {
namespace {

SampleBufferRef cameraFrame(int w, int h, PixelFormat format, std::int64_t pts = 1001)
{
    auto picture = PixelBuffer::create(w, h, format);
    // 0x5A differs from every expected black value, so a byte copied from the camera picture, even
    // in the row padding, fails the scan.
    for (int i = 0; i < picture->planeCount(); ++i)
        std::memset(picture->plane(i).data, 0x5A, picture->plane(i).stride * std::size_t(picture->plane(i).height));
    picture->colorTags = {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    picture->attachments["CVFieldCount"] = std::int64_t(1);
    // The decode time is valid here so that the first test can show it is absent from the black
    // frame.
    SampleTiming timing{MediaTime(1001, 30000), MediaTime(pts, 30000), MediaTime(pts, 30000)};
    return SampleBuffer::makeImage(picture, timing);
}

// Every sample of every plane holds the black value of its format, padding included.
void expectFilled(const PixelBuffer& p, std::uint16_t luma, std::uint16_t chroma)
{
    for (int i = 0; i < p.planeCount(); ++i) {
        const auto& plane = p.plane(i);
        // Plane 0 is luma. The other plane interleaves Cb and Cr, and neutral chroma is the same
        // for both, so one value is enough.
        const std::uint16_t want = i == 0 ? luma : chroma;
        const std::size_t bytes = plane.stride * std::size_t(plane.height);
        for (std::size_t b = 0; b < bytes;) {
            if (isTenBit(p.format())) {
                std::uint16_t v;
                std::memcpy(&v, plane.data + b, 2);
                // A failed ASSERT leaves only this helper; the calling test carries on with its
                // remaining checks.
                ASSERT_EQ(v, want) << "plane " << i << " byte " << b;
                b += 2;
            } else {
                ASSERT_EQ(plane.data[b], want) << "plane " << i << " byte " << b;
                b += 1;
            }
        }
    }
}

TEST(CallCameraPrivacy, BlackOfTheSameFormatSizeAndTiming)
{
    struct Case {
        PixelFormat format;
        std::uint16_t luma, chroma;
    };
    for (const Case& c : {Case{PixelFormat::nv12VideoRange, 16, 128}, Case{PixelFormat::nv12FullRange, 0, 128},
                          Case{PixelFormat::p010VideoRange, 4096, 32768}, Case{PixelFormat::p010FullRange, 0, 32768}}) {
        SCOPED_TRACE(fourCCString(c.format));
        CallCameraPrivacy privacy;
        const auto in = cameraFrame(64, 36, c.format);
        const auto out = privacy.privacyFrame(*in);
        ASSERT_NE(out, nullptr);
        const auto& black = *out->imageBuffer();
        EXPECT_EQ(black.width(), 64);
        EXPECT_EQ(black.height(), 36);
        EXPECT_EQ(black.format(), c.format);
        expectFilled(black, c.luma, c.chroma);
        EXPECT_EQ(black.colorTags, in->imageBuffer()->colorTags);
        EXPECT_EQ(black.attachments, in->imageBuffer()->attachments);
        EXPECT_EQ(out->presentationTimeStamp(), MediaTime(1001, 30000));
        EXPECT_EQ(out->duration(), MediaTime(1001, 30000));
        EXPECT_FALSE(out->timing().decodeTimeStamp.isValid());
    }
}

// The picture is reused while size and format hold, rebuilt when either changes, and
// dropped when an unhandled format arrives.
TEST(CallCameraPrivacy, CachesPerGeometryAndFormat)
{
    CallCameraPrivacy privacy;
    const auto first = privacy.blackFrame(*cameraFrame(64, 36, PixelFormat::nv12VideoRange, 1));
    const auto second = privacy.blackFrame(*cameraFrame(64, 36, PixelFormat::nv12VideoRange, 2));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both frames share one picture, yet each keeps its own timestamp.
    EXPECT_EQ(first->imageBuffer(), second->imageBuffer());
    EXPECT_EQ(second->presentationTimeStamp(), MediaTime(2, 30000));

    const auto resized = privacy.blackFrame(*cameraFrame(32, 18, PixelFormat::nv12VideoRange));
    ASSERT_NE(resized, nullptr);
    EXPECT_NE(resized->imageBuffer(), first->imageBuffer());
    // The size stays 32x18, so only the format change can cause this rebuild.
    const auto deeper = privacy.blackFrame(*cameraFrame(32, 18, PixelFormat::p010VideoRange));
    ASSERT_NE(deeper, nullptr);
    EXPECT_EQ(deeper->imageBuffer()->format(), PixelFormat::p010VideoRange);

    EXPECT_EQ(privacy.blackFrame(*cameraFrame(32, 18, PixelFormat::bgra)), nullptr);
    EXPECT_EQ(privacy.black(), nullptr);
    PCMBuffer pcm = PCMBuffer::make(AudioFormat{}, 10);
    EXPECT_EQ(privacy.blackFrame(*SampleBuffer::makeAudio(pcm, {})), nullptr);
}

} // namespace
} // namespace velmora
