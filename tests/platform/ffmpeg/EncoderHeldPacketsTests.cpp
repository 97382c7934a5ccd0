// An encoder whose packets are not taken at once keeps them, and refuses the next frame with
// EAGAIN until they are: the encoders must then take the held packets and send the same frame
// again, so that no frame is lost and no failure reported. Each encoder's output with packets
// held back must be the output it gives without.
#include "Velmora/platform/ffmpeg/AACAudioConverter.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"

#include "tests/support/TestPattern.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dlfcn.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Calls of avcodec_receive_packet() still to answer "nothing yet" without asking libavcodec:
// the packets stay inside it, as with a caller that took them late.
std::atomic<int> heldPacketReceives{0};

} // namespace

// The program's definition comes first: the encoders' calls arrive here, and go on to
// libavcodec unless a test holds packets back.
extern "C" int avcodec_receive_packet(AVCodecContext* context, AVPacket* packet)
{
    static const auto receive =
        reinterpret_cast<int (*)(AVCodecContext*, AVPacket*)>(dlsym(RTLD_NEXT, "avcodec_receive_packet"));
    for (int held = heldPacketReceives.load(); held > 0;)
        if (heldPacketReceives.compare_exchange_weak(held, held - 1)) return AVERROR(EAGAIN);
    return receive(context, packet);
}

namespace velmora {
namespace {

using Units = std::vector<std::vector<std::uint8_t>>;

// Two calls held in a row leave two packets inside the codec; the next frame is refused.
constexpr int heldInARow = 2;

// Ten chunks of a tone, encoded one by one and drained; `holdAt` >= 0 holds packets back from
// that chunk on.
Units encodedTone(int holdAt)
{
    auto created = AACAudioConverter::create(2, 128000, 48000);
    EXPECT_TRUE(created.ok());
    if (!created.ok()) return {};
    auto& aac = **created;
    const int frames = aac.outputDescription().framesPerPacket;
    Units units;
    std::int64_t t = 0;
    for (int chunk = 0; chunk < 10; ++chunk) {
        std::vector<std::int16_t> pcm(std::size_t(frames) * 2);
        for (int i = 0; i < frames; ++i, ++t)
            pcm[std::size_t(i) * 2] = pcm[std::size_t(i) * 2 + 1] = std::int16_t(8000 * std::sin(t * 0.0575));
        if (chunk == holdAt) heldPacketReceives = heldInARow;
        if (auto unit = aac.encode(pcm.data())) units.push_back(std::move(*unit));
    }
    EXPECT_EQ(heldPacketReceives.load(), 0);
    for (auto& unit : aac.drain()) units.push_back(std::move(unit));
    return units;
}

struct CodedPicture {
    std::vector<std::uint8_t> data;
    MediaTime time;
    bool operator==(const CodedPicture&) const = default;
};

// Twelve moving pictures through libx264, then the end; `holdAt` as above. Every call must
// succeed.
std::vector<CodedPicture> encodedPictures(VideoCodecType codec, int holdAt)
{
    std::vector<CodedPicture> out;
    VideoCompressionSession::Request request{codec, 320, 180, false};
    LibavCompressionSession session(request, [&](int, std::uint32_t, const SampleBufferRef& sample) {
        if (sample) out.push_back({sample->data(), sample->presentationTimeStamp()});
    }, "");
    EXPECT_EQ(session.setProperty(VideoCompressionSession::Property::expectedFrameRate, std::int64_t(30)), 0);
    EXPECT_EQ(session.prepareToEncodeFrames(), 0);
    for (int i = 0; i < 12; ++i) {
        if (i == holdAt) heldPacketReceives = heldInARow;
        EXPECT_EQ(session.encodeFrame(test::movingPattern(320, 180, PixelFormat::nv12VideoRange, i), MediaTime(i, 30), false), 0)
            << "picture " << i;
    }
    EXPECT_EQ(heldPacketReceives.load(), 0);
    session.completeFrames();
    session.invalidate();
    return out;
}

TEST(EncoderHeldPackets, AFrameRefusedWhilePacketsAreHeldGoesInAgain)
{
    const Units tone = encodedTone(-1);
    ASSERT_GE(tone.size(), 10u);
    for (const int holdAt : {0, 3, 6}) {
        SCOPED_TRACE(holdAt);
        EXPECT_EQ(encodedTone(holdAt), tone) << "AAC";
    }
    for (const VideoCodecType codec : {VideoCodecType::h264, VideoCodecType::hevc}) {
        SCOPED_TRACE(codec == VideoCodecType::h264 ? "H.264" : "HEVC");
        const auto pictures = encodedPictures(codec, -1);
        ASSERT_EQ(pictures.size(), 12u);
        EXPECT_EQ(encodedPictures(codec, 4), pictures);
    }
}

} // namespace
} // namespace velmora
