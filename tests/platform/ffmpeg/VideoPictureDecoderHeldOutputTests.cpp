// A decoder that holds its pictures back (as one on frame threads does) refuses the next packet
// with EAGAIN until they are taken: the packet must then go in again, not be lost.
#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"

#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dlfcn.h>

#include <cstring>

namespace {

// Calls of avcodec_receive_frame() still to answer "nothing yet" without asking libavcodec:
// the pictures stay inside it, as a decoder with a delay keeps them.
int heldReceives = 0;

} // namespace

// The program's definition comes first: the decoder's calls arrive here, and go on to
// libavcodec unless a test holds pictures back.
extern "C" int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame)
{
    static const auto receive = reinterpret_cast<int (*)(AVCodecContext*, AVFrame*)>(dlsym(RTLD_NEXT, "avcodec_receive_frame"));
    if (heldReceives > 0) {
        --heldReceives;
        return AVERROR(EAGAIN);
    }
    return receive(context, frame);
}

namespace velmora {
namespace {

bool samePictures(const PixelBuffer& a, const PixelBuffer& b)
{
    if (a.width() != b.width() || a.height() != b.height() || a.format() != b.format()) return false;
    for (int p = 0; p < 2; ++p) {
        const auto& pa = a.plane(p);
        const auto& pb = b.plane(p);
        const std::size_t rowBytes = std::size_t(a.width()) * (isTenBit(a.format()) ? 2 : 1);
        for (int row = 0; row < pa.height; ++row)
            if (std::memcmp(pa.data + std::size_t(row) * pa.stride, pb.data + std::size_t(row) * pb.stride, rowBytes) != 0)
                return false;
    }
    return true;
}

// Pictures 1 and 2 stay inside libavcodec (the first holds its decoded frame, the second's packet
// waits behind it), so it refuses packet 3. That packet goes in once the two are taken: the call
// for it returns its own picture, and every later picture (4 and 5 refer to 3) is the stream's,
// as a decoder that held nothing back makes them.
TEST(VideoPictureDecoder, APacketRefusedWhilePicturesAreHeldGoesInAgain)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test streams";
    struct Case {
        const char* name;
        const char* encoding;
        const char* elementary;
        VideoFormatDescription::Codec codec;
    };
    // A moving picture, one key frame: every picture differs from the one before and refers to it.
    const std::string source = "-f lavfi -i testsrc2=size=320x180:rate=30,format=yuv420p -frames:v 8 -g 30 -bf 0 ";
    const Case cases[] = {
        {"H.264", "-c:v libx264 -preset veryfast -bsf:v h264_metadata=aud=insert", "h264",
         VideoFormatDescription::Codec::h264},
        {"HEVC", "-c:v libx265 -x265-params log-level=error:pools=1 -bsf:v hevc_metadata=aud=insert", "hevc",
         VideoFormatDescription::Codec::hevc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto samples = test::compressedSamples(test::ffmpegElementaryStream(source + c.encoding, c.elementary), c.codec);
        ASSERT_EQ(samples.size(), 8u);
        VideoPictureDecoder reference(8, "[test]");
        std::vector<PixelBufferRef> expected;
        for (const auto& sample : samples) {
            auto picture = reference.decode(*sample);
            ASSERT_TRUE(picture && *picture);
            expected.push_back(*picture);
        }

        VideoPictureDecoder decoder(8, "[test]");
        for (std::size_t i = 0; i < samples.size(); ++i) {
            SCOPED_TRACE("sample " + std::to_string(i));
            if (i == 1) heldReceives = 2; // the calls for samples 1 and 2 find nothing ready
            auto picture = decoder.decode(*samples[i]);
            ASSERT_TRUE(picture) << picture.error().message;
            if (i == 1 || i == 2) {
                EXPECT_EQ(*picture, nullptr);
                continue;
            }
            ASSERT_NE(*picture, nullptr);
            EXPECT_TRUE(samePictures(**picture, *expected[i]));
        }
        EXPECT_EQ(heldReceives, 0);
    }
}

} // namespace
} // namespace velmora
