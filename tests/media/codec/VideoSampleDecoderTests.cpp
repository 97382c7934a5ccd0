// The whole video road without a network: encoder, packaging, VideoAccessUnitParser, decoding.
#include "Velmora/media/codec/VideoSampleDecoder.h"

#include "Velmora/media/codec/VideoAccessUnitParser.h"
#include "Velmora/media/codec/VideoEncoder.h"
#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"
#include "tests/platform/PictureFixtures.h"
#include "tests/support/EncodedPattern.h"
#include "tests/support/TestPattern.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace velmora {
namespace {

using Mode = TransportProfile::Video::BitrateMode;

// Round trip of a moving pattern: every frame comes back, in order, with its time and a
// luma PSNR above the bound for its depth; HDR comes back tagged BT.2020 with its transfer.
TEST(VideoSampleDecoder, RoundTripKeepsThePicture)
{
    struct Case {
        const char* name;
        TransportProfile::Video profile;
        bool pq;
        double minPsnr;
    };
    const std::vector<Case> cases = {
        {"H.264", TransportProfile::Video::make(Size{640, 360}, 30, TransportProfile::VideoCodec::h264, 6000000, 1.0, Mode::average), false, 35.0},
        {"HEVC PQ", TransportProfile::Video::make(Size{320, 180}, 30, TransportProfile::VideoCodec::hevc, 3000000, 1.0,
                                                  Mode::average, std::nullopt, std::nullopt, true),
         true, 35.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto created = VideoEncoder::create(c.profile, c.pq, false, true, test::offlineSessionFactory());
        ASSERT_TRUE(created.ok());
        auto encoder = std::move(*created);
        std::mutex mutex; // guards frames
        std::vector<VideoEncoder::CompressedFrame> frames;
        encoder->onEncoded = [&](const VideoEncoder::CompressedFrame& f) {
            std::lock_guard lock(mutex);
            frames.push_back(f);
        };
        const auto format = c.profile.hdrEnabled ? PixelFormat::p010VideoRange : PixelFormat::nv12VideoRange;
        const int w = int(c.profile.size.width), h = int(c.profile.size.height);
        std::map<std::int64_t, PixelBufferRef> sources;
        for (int i = 0; i < 45; ++i) {
            auto picture = test::movingPattern(w, h, format, i);
            sources[std::int64_t(i) * 3000] = picture;
            encoder->encode(picture, MediaTime(i, 30));
        }
        encoder->stop();

        VideoAccessUnitParser parser(c.profile.codec);
        VideoSampleDecoder pictures;
        // Pictures are checked as they come and let go, as a display would.
        int decoded = 0;
        double worst = 100;
        ColorTags tags;
        parser.onCompressedSample = [&](const SampleBufferRef& s) {
            auto image = pictures.decode(*s);
            if (!image) return;
            ++decoded;
            const auto pts = image->presentationTimeStamp().convertScale(90000).value;
            ASSERT_TRUE(sources.count(pts)) << pts;
            ASSERT_EQ(image->imageBuffer()->format(), format);
            worst = std::min(worst, test::lumaPsnr(*sources[pts], *image->imageBuffer()));
            tags = image->imageBuffer()->colorTags;
        };
        for (const auto& f : frames) parser.parse(f.data, f.pts);
        EXPECT_EQ(decoded, 45);
        EXPECT_GT(worst, c.minPsnr);
        if (c.profile.hdrEnabled) {
            EXPECT_EQ(tags.primaries, ColorPrimaries::bt2020);
            EXPECT_EQ(tags.transfer, c.pq ? TransferFunction::pq : TransferFunction::hlg);
        } else {
            EXPECT_EQ(tags.transfer, TransferFunction::bt709);
        }
        EXPECT_EQ(pictures.failedCount(), 0);
    }
}

// A picture decoded from an inter frame whose references the decoder never had is damaged.
// The decoder therefore starts at a key frame, and after a failure or a restart() it starts
// again at the next one: every picture it gives matches its source.
// A malformed first sample of a stream does not count as having given the decoder its
// parameter sets: the key frame after it decodes. (It did not: every later sample failed.)
TEST(VideoSampleDecoder, AMalformedFirstSampleLeavesTheParameterSetsForTheNext)
{
    const auto pattern = test::encodePattern(320, 180, 10, 10);
    std::vector<SampleBufferRef> samples;
    VideoAccessUnitParser packager(TransportProfile::VideoCodec::h264);
    packager.onCompressedSample = [&](const SampleBufferRef& s) { samples.push_back(s); };
    for (const auto& f : pattern.frames) packager.parse(f.data, f.pts);
    ASSERT_FALSE(samples.empty());

    // The platform's decoder itself, with no restart between (the virtual-device feed uses it so).
    VideoPictureDecoder decoder(4, "[test]");
    const auto broken = SampleBuffer::makeCompressed({0, 0, 0, 200, 0x65, 1, 2}, test::lengthPrefixed(samples[0]->formatDescription()),
                                                     samples[0]->timing());
    EXPECT_FALSE(decoder.decode(*broken));
    PixelBufferRef picture;
    for (const auto& sample : samples) {
        auto decoded = decoder.decode(*sample);
        ASSERT_TRUE(decoded) << decoded.error().message;
        if (*decoded) picture = *decoded;
    }
    ASSERT_NE(picture, nullptr);
}

TEST(VideoSampleDecoder, PicturesOnlyFromAKeyFrameOn)
{
    const auto pattern = test::encodePattern(320, 180, 60, 20);
    ASSERT_EQ(pattern.frames.size(), 60u);
    std::vector<SampleBufferRef> samples;
    VideoAccessUnitParser packager(TransportProfile::VideoCodec::h264);
    packager.onCompressedSample = [&](const SampleBufferRef& s) { samples.push_back(s); };
    for (const auto& f : pattern.frames) packager.parse(f.data, f.pts);
    ASSERT_EQ(samples.size(), 60u);

    VideoSampleDecoder decoder;
    std::vector<int> shown;
    auto feed = [&](int first, int last) {
        for (int i = first; i < last; ++i) {
            auto picture = decoder.decode(*samples[i]);
            if (!picture) continue;
            shown.push_back(i);
            EXPECT_EQ(picture->presentationTimeStamp(), MediaTime(std::int64_t(i) * 3000, 90000));
            EXPECT_GT(test::lumaPsnr(*pattern.pictures[i], *picture->imageBuffer()), 35.0) << "frame " << i;
        }
    };
    auto range = [](int first, int last) {
        std::vector<int> r;
        for (int i = first; i < last; ++i) r.push_back(i);
        return r;
    };

    feed(5, 30); // joined in the middle of a group of pictures
    EXPECT_EQ(shown, range(20, 30));
    EXPECT_EQ(decoder.skippedCount(), 15);

    // NAL lengths that run past the data: the sample fails, the next key frame restarts.
    const auto broken = SampleBuffer::makeCompressed({0, 0, 0, 200, 0x41, 1, 2}, test::lengthPrefixed(samples[30]->formatDescription()),
                                                     samples[30]->timing(), {{"NotSync", true}});
    shown.clear();
    EXPECT_EQ(decoder.decode(*broken), nullptr);
    EXPECT_EQ(decoder.failedCount(), 1);
    feed(31, 45);
    EXPECT_EQ(shown, range(40, 45));

    shown.clear();
    decoder.restart();
    feed(45, 60);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(decoder.skippedCount(), 15 + 9 + 15);
    EXPECT_EQ(decoder.failedCount(), 1);
}

// The player's decoding keeps time with its stream: HEVC whose pictures come faster than it
// decodes them (stamped a tick, 11 microseconds, apart) turns to two frame threads at a key frame
// and shows every picture in order with its own sample's time, though each comes out with the
// sample after it (the last stays in the decoder until a next sample, or until drain() at the
// stream's end, which then starts again at a key frame); one that keeps up (a picture a second)
// stays on one thread and holds nothing back.
TEST(VideoSampleDecoder, HEVCBehindItsStreamTurnsToTwoThreadsAtAKeyFrame)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test stream";
    const auto stream = test::ffmpegElementaryStream(
        "-f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 24 -pix_fmt yuv420p -c:v libx265 -preset ultrafast "
        "-tune zerolatency -x265-params log-level=error:pools=1:keyint=8:min-keyint=8:scenecut=0 "
        "-bsf:v hevc_metadata=aud=insert",
        "hevc");
    const auto coded = test::compressedSamples(stream, VideoFormatDescription::Codec::hevc);
    ASSERT_EQ(coded.size(), 24u);
    for (const std::int64_t step : {std::int64_t(90000), std::int64_t(1)}) {
        SCOPED_TRACE("step " + std::to_string(step));
        VideoSampleDecoder decoder;
        std::vector<MediaTime> shown;
        for (std::size_t i = 0; i < coded.size(); ++i) {
            const MediaTime pts(std::int64_t(i) * step, 90000);
            const auto sample = SampleBuffer::makeCompressed(
                std::vector<std::uint8_t>(coded[i]->data().begin(), coded[i]->data().end()), coded[i]->formatDescription(),
                {MediaTime::invalid(), pts, MediaTime::invalid()});
            if (auto picture = decoder.decode(*sample)) shown.push_back(picture->presentationTimeStamp());
        }
        EXPECT_EQ(shown.size() + (step == 1 ? 1 : 0), coded.size()) << "the last picture is held back";
        EXPECT_EQ(decoder.hevcThreads(), step == 1 ? 2 : 1);
        for (const auto& picture : decoder.drain()) shown.push_back(picture->presentationTimeStamp());
        ASSERT_EQ(shown.size(), coded.size()) << "pictures lost";
        for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i], MediaTime(std::int64_t(i) * step, 90000));
        EXPECT_EQ(decoder.failedCount(), 0);
        EXPECT_TRUE(decoder.drain().empty()) << "drained twice";
        // After the end: inter frames are passed over, the stream resumes at its next key frame.
        const std::size_t before = shown.size();
        for (std::size_t i = 4; i < coded.size(); ++i) {
            Attachments attachments;
            if (i % 8 != 0) attachments["NotSync"] = true;
            const auto sample = SampleBuffer::makeCompressed(
                std::vector<std::uint8_t>(coded[i]->data().begin(), coded[i]->data().end()), coded[i]->formatDescription(),
                {MediaTime::invalid(), MediaTime(std::int64_t(100 + i) * step, 90000), MediaTime::invalid()},
                std::move(attachments));
            if (auto picture = decoder.decode(*sample)) shown.push_back(picture->presentationTimeStamp());
        }
        for (const auto& picture : decoder.drain()) shown.push_back(picture->presentationTimeStamp());
        ASSERT_EQ(shown.size() - before, coded.size() - 8) << "from the key frame at 8 on";
        for (std::size_t i = before; i < shown.size(); ++i)
            EXPECT_EQ(shown[i], MediaTime(std::int64_t(100 + 8 + i - before) * step, 90000));
        EXPECT_EQ(decoder.failedCount(), 0);
    }
}

} // namespace
} // namespace velmora
