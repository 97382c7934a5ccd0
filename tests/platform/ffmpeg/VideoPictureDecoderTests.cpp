// The decoder's pictures against ffmpeg's own decoding of the same stream, byte for byte.
#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"

#include "tests/platform/PictureFixtures.h"
#include "tests/support/ThreadStarts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace velmora {
namespace {

// `stream` decoded by the ffmpeg program into raw frames of the decoder's own 4:2:0 format.
std::vector<std::uint8_t> ffmpegRawFrames(const std::vector<std::uint8_t>& stream, const std::string& format)
{
    char name[] = "/tmp/velmora-decoder-XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) return {};
    ::close(file);
    std::ofstream(name, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()), std::streamsize(stream.size()));
    auto frames = test::ffmpegElementaryStream("-f " + format + " -i '" + std::string(name) + "'", "rawvideo");
    std::filesystem::remove(name);
    return frames;
}

// Counts the bytes of `picture` that differ from planar frame `index` of `raw`: its planar chroma
// where it has that (read first, before anything asks for the interleaved plane), then its chroma
// interleaved as NV12 holds it.
int differences(const PixelBuffer& picture, const std::vector<std::uint8_t>& raw, int index)
{
    const int width = picture.width(), height = picture.height();
    const std::size_t frameBytes = std::size_t(width) * height * 3 / 2;
    if (raw.size() < frameBytes * std::size_t(index + 1)) return -1;
    const std::uint8_t* luma = raw.data() + frameBytes * std::size_t(index);
    const std::uint8_t* cb = luma + std::size_t(width) * height;
    const std::uint8_t* cr = cb + std::size_t(width / 2) * (height / 2);
    int differing = 0;
    if (const auto* planar = picture.planarChroma()) {
        for (int row = 0; row < height / 2; ++row)
            for (int x = 0; x < width / 2; ++x) {
                const std::size_t at = std::size_t(row) * (width / 2) + std::size_t(x);
                differing += (planar->cb.data[std::size_t(row) * planar->cb.stride + std::size_t(x)] != cb[at]) +
                             (planar->cr.data[std::size_t(row) * planar->cr.stride + std::size_t(x)] != cr[at]);
            }
    }
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            differing += picture.plane(0).data[std::size_t(row) * picture.plane(0).stride + std::size_t(x)] !=
                         luma[std::size_t(row) * width + std::size_t(x)];
    for (int row = 0; row < height / 2; ++row)
        for (int x = 0; x < width / 2; ++x) {
            const std::uint8_t* pair = picture.plane(1).data + std::size_t(row) * picture.plane(1).stride + 2 * std::size_t(x);
            const std::size_t at = std::size_t(row) * (width / 2) + std::size_t(x);
            differing += (pair[0] != cb[at]) + (pair[1] != cr[at]);
        }
    return differing;
}

// Every picture is the stream's frame exactly (luma rows, chroma planar and interleaved, the coded
// size cropped to the picture's, the range named by the format), and stays so while the caller
// holds it and the decoder goes on to later pictures that refer to it: the interleaved chroma,
// first asked for three pictures later, is still the picture's own.
TEST(VideoPictureDecoder, PicturesAreTheStreamsFramesAndStayWhileHeld)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test streams";
    struct Case {
        const char* name;
        std::string encoding;
        VideoFormatDescription::Codec codec;
        const char* elementary;
        int width, height;
        PixelFormat format;
    };
    const std::string source = "-f lavfi -i testsrc2=size=";
    const std::string h264 = ",format=yuv420p -frames:v 12 -c:v libx264 -preset veryfast -bf 0 -g 6 -bsf:v h264_metadata=aud=insert";
    const std::vector<Case> cases = {
        // Coded as 640x368: the last eight rows are cropped away.
        {"H.264 640x360", source + "640x360:rate=30" + h264, VideoFormatDescription::Codec::h264, "h264", 640, 360,
         PixelFormat::nv12VideoRange},
        // A width that is no whole block of the planes' alignment.
        {"H.264 330x186", source + "330x186:rate=30" + h264, VideoFormatDescription::Codec::h264, "h264", 330, 186,
         PixelFormat::nv12VideoRange},
        {"H.264 full range", source + "320x180:rate=30,format=yuvj420p -frames:v 12 -c:v libx264 -preset veryfast -bf 0 -g 6"
                                      " -bsf:v h264_metadata=aud=insert",
         VideoFormatDescription::Codec::h264, "h264", 320, 180, PixelFormat::nv12FullRange},
        {"HEVC 352x200", source + "352x200:rate=30,format=yuv420p -frames:v 12 -c:v libx265 -x265-params bframes=0:keyint=6:pools=1:log-level=error"
                                  " -bsf:v hevc_metadata=aud=insert",
         VideoFormatDescription::Codec::hevc, "hevc", 352, 200, PixelFormat::nv12VideoRange},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = test::ffmpegElementaryStream(c.encoding, c.elementary);
        ASSERT_FALSE(stream.empty());
        const auto samples = test::compressedSamples(stream, c.codec);
        ASSERT_EQ(samples.size(), 12u);
        const auto raw = ffmpegRawFrames(stream, c.elementary);
        ASSERT_EQ(raw.size(), std::size_t(c.width) * c.height * 3 / 2 * 12);

        VideoPictureDecoder decoder(4, "[test]");
        std::deque<std::pair<int, PixelBufferRef>> held; // three at a time, checked as they go
        int checked = 0;
        auto check = [&](const std::pair<int, PixelBufferRef>& picture) {
            EXPECT_TRUE(picture.second->planarChroma()) << "frame " << picture.first;
            EXPECT_EQ(differences(*picture.second, raw, picture.first), 0) << "frame " << picture.first;
            for (int p = 0; p < 2; ++p) {
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(picture.second->plane(p).data) % 64, 0u);
                EXPECT_EQ(picture.second->plane(p).stride % 64, 0u);
            }
            ++checked;
        };
        for (int i = 0; i < 12; ++i) {
            auto decoded = decoder.decode(*samples[std::size_t(i)]);
            ASSERT_TRUE(decoded) << decoded.error().message;
            ASSERT_NE(*decoded, nullptr) << "frame " << i;
            const auto& picture = **decoded;
            ASSERT_EQ(picture.width(), c.width);
            ASSERT_EQ(picture.height(), c.height);
            ASSERT_EQ(picture.format(), c.format);
            held.emplace_back(i, *decoded);
            if (held.size() > 3) {
                check(held.front());
                held.pop_front();
            }
        }
        for (const auto& picture : held) check(picture);
        EXPECT_EQ(checked, 12);
    }
}

// The decoder's threads follow the codec and size: libx264's slices on slice threads, libx265's
// wavefront rows on the calling thread alone up to 1080p (on several threads they cost the player
// 10-30 % more CPU for little or no time gained) and on two threads above it (one falls behind
// at 2160p under load); a size change that takes other threads opens the decoder afresh. The count
// is of threads the decoding thread started.
TEST(VideoPictureDecoder, DecodesHEVCOnOneThreadUpTo1080pAndH264OnSliceThreads)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        const char* encoder;
        const char* size;
        int minimum, maximum; // threads started
    };
    const bool cores = sysconf(_SC_NPROCESSORS_ONLN) > 1;
    const Case cases[] = {{"libx265", "640x360", 0, 0},
                          {"libx265", "1920x1080", 0, 0},
                          {"libx265", "2560x1440", 1, 1},
                          {"libx264", "640x360", cores ? 1 : 0, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + " " + c.size);
        const auto samples = test::codedBars(c.size, 2, c.encoder);
        ASSERT_EQ(samples.size(), 2u);
        const int before = test::threadsStartedHere();
        {
            VideoPictureDecoder decoder(4, "[test]");
            for (const auto& sample : samples) ASSERT_TRUE(decoder.decode(*sample).ok());
        }
        const int started = test::threadsStartedHere() - before;
        EXPECT_GE(started, c.minimum);
        EXPECT_LE(started, c.maximum);
    }
    // One decoder given a 1080p stream and then a 1440p one takes the threads of each.
    const auto small = test::codedBars("1920x1080", 1, "libx265"), large = test::codedBars("2560x1440", 1, "libx265");
    ASSERT_EQ(small.size() + large.size(), 2u);
    VideoPictureDecoder decoder(4, "[test]");
    int before = test::threadsStartedHere();
    auto picture = decoder.decode(*small[0]);
    ASSERT_TRUE(picture && *picture);
    EXPECT_EQ(test::threadsStartedHere() - before, 0);
    EXPECT_EQ((*picture)->width(), 1920);
    before = test::threadsStartedHere();
    picture = decoder.decode(*large[0]);
    ASSERT_TRUE(picture && *picture) << (picture ? "no picture" : picture.error().message);
    EXPECT_EQ(test::threadsStartedHere() - before, 1);
    EXPECT_EQ((*picture)->width(), 2560);
}

// `samples` stamped `step` apart (90 kHz ticks), in their order.
std::vector<SampleBufferRef> stampedApart(const std::vector<SampleBufferRef>& samples, std::int64_t step)
{
    std::vector<SampleBufferRef> stamped;
    for (const auto& sample : samples)
        stamped.push_back(SampleBuffer::makeCompressed(
            std::vector<std::uint8_t>(sample->data().begin(), sample->data().end()), sample->formatDescription(),
            {MediaTime::invalid(), MediaTime(std::int64_t(stamped.size()) * step, 90000), MediaTime::invalid()}));
    return stamped;
}

// Decoding against the stream's clock: HEVC stays on one thread while it keeps time (a picture a
// second, which no decoding of a 640x360 picture takes), and turns to two frame threads at the
// stream's next key frame once it is eight pictures' time behind (pictures a tick, 11
// microseconds, apart, which every decoding takes longer than). The switch opens the decoder
// afresh at a key frame, so every picture comes out, byte for byte the same as a decoder that
// never switched gives (one opened at the next sample, a picture that refers to those before it,
// would lose or damage pictures up to the next key frame), and with its own sample's time; frame
// threads hold the last one back, for a next sample to bring out. A stream whose key frames may have leading pictures (B-frames, an open
// group of pictures: those refer to pictures before their key frame) is not reopened at them.
// The count is of threads the decoding thread started.
TEST(VideoPictureDecoder, DecodingInTimeTurnsHEVCToTwoThreadsAtAKeyFrameOnlyWhenBehind)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test streams";
    struct Case {
        const char* name;
        const char* coding; // libx265's: as the app codes, or with B-frames
        std::int64_t step;
        int threads, started;
        std::size_t heldBack; // pictures still in the decoder after the last sample
        bool inOrder;         // pictures in the samples' order (no B-frames)
    } cases[] = {
        {"keeps up", "-tune zerolatency -x265-params log-level=error:pools=1:keyint=8:min-keyint=8:scenecut=0", 90000, 1,
         0, 0, true},
        {"behind", "-tune zerolatency -x265-params log-level=error:pools=1:keyint=8:min-keyint=8:scenecut=0", 1, 2, 2, 1,
         true},
        {"behind, with B-frames",
         "-bf 2 -x265-params log-level=error:pools=1:keyint=8:min-keyint=8:scenecut=0:open-gop=1", 1, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto stream = test::ffmpegElementaryStream(
            "-f lavfi -i testsrc2=size=640x360:rate=30 -frames:v 24 -pix_fmt yuv420p -c:v libx265 -preset ultrafast " +
                std::string(c.coding) + " -bsf:v hevc_metadata=aud=insert",
            "hevc");
        const auto samples = stampedApart(test::compressedSamples(stream, VideoFormatDescription::Codec::hevc), c.step);
        ASSERT_EQ(samples.size(), 24u);
        std::vector<std::vector<std::uint8_t>> expected;
        {
            VideoPictureDecoder reference(4, "[test]");
            for (const auto& sample : samples) {
                auto picture = reference.decode(*sample);
                ASSERT_TRUE(picture.ok());
                if (!*picture) continue;
                const auto& luma = (*picture)->plane(0);
                std::vector<std::uint8_t> bytes;
                for (int row = 0; row < luma.height; ++row)
                    bytes.insert(bytes.end(), luma.data + std::size_t(row) * luma.stride,
                                 luma.data + std::size_t(row) * luma.stride + std::size_t(luma.width));
                expected.push_back(std::move(bytes));
            }
        }
        ASSERT_GE(expected.size(), 20u); // a stream that reorders keeps its last pictures back
        VideoPictureDecoder decoder(4, "[test]");
        const int before = test::threadsStartedHere();
        std::size_t shown = 0;
        for (const auto& sample : samples) {
            auto picture = decoder.decodeInTime(*sample);
            ASSERT_TRUE(picture.ok()) << picture.error().message;
            if (!*picture) continue;
            ASSERT_LT(shown, expected.size());
            const auto& luma = (*picture)->plane(0);
            int differing = 0;
            for (int row = 0; row < luma.height; ++row)
                differing += std::memcmp(luma.data + std::size_t(row) * luma.stride,
                                         expected[shown].data() + std::size_t(row) * std::size_t(luma.width),
                                         std::size_t(luma.width)) != 0;
            EXPECT_EQ(differing, 0) << "picture " << shown;
            if (c.inOrder) {
                EXPECT_EQ(decoder.pictureTime(), MediaTime(std::int64_t(shown) * c.step, 90000));
            }
            ++shown;
        }
        EXPECT_EQ(shown + c.heldBack, expected.size()) << "pictures lost";
        EXPECT_EQ(decoder.hevcThreads(), c.threads);
        EXPECT_EQ(test::threadsStartedHere() - before, c.started);
    }
}

// A caller holding as many pictures as the decoder may lend gets none (no error) until it lets
// one go; decoding goes on meanwhile, so the next picture after that is whole.
TEST(VideoPictureDecoder, ACallerHoldingEveryPictureGetsNoneUntilItLetsOneGo)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test streams";
    const auto stream = test::ffmpegElementaryStream(
        "-f lavfi -i testsrc2=size=320x180:rate=30,format=yuv420p -frames:v 8 -c:v libx264 -preset veryfast -bf 0 -g 30"
        " -bsf:v h264_metadata=aud=insert",
        "h264");
    const auto samples = test::compressedSamples(stream, VideoFormatDescription::Codec::h264);
    ASSERT_EQ(samples.size(), 8u);
    const auto raw = ffmpegRawFrames(stream, "h264");

    VideoPictureDecoder decoder(3, "[test]");
    std::vector<PixelBufferRef> held;
    for (int i = 0; i < 3; ++i) held.push_back(*decoder.decode(*samples[std::size_t(i)]));
    for (int i = 3; i < 6; ++i) {
        auto decoded = decoder.decode(*samples[std::size_t(i)]);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, nullptr) << "frame " << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(differences(*held[std::size_t(i)], raw, i), 0) << "frame " << i;
    held.pop_back();
    auto decoded = decoder.decode(*samples[6]);
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(differences(**decoded, raw, 6), 0);
}

// 10-bit pictures (the app's HLG streams) are the decoder's own planes, held with the picture:
// planarTenBit() gives the stream's frames exactly while the caller holds them and the decoder goes
// on; P010's planes are filled from them only when asked for (the samples six bits up, the chroma
// interleaved); and the caller's share of pictures holds as for 8-bit ones.
TEST(VideoPictureDecoder, TenBitPicturesAreTheDecodersPlanesRepackedOnlyWhenAsked)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test streams";
    const int width = 352, height = 200;
    const auto stream = test::ffmpegElementaryStream(
        "-f lavfi -i testsrc2=size=352x200:rate=30,format=yuv420p10le -frames:v 8 -c:v libx265 -profile:v main10"
        " -x265-params bframes=0:keyint=4:pools=1:log-level=error -bsf:v hevc_metadata=aud=insert",
        "hevc");
    const auto samples = test::compressedSamples(stream, VideoFormatDescription::Codec::hevc);
    ASSERT_EQ(samples.size(), 8u);
    const auto raw = ffmpegRawFrames(stream, "hevc");
    const std::size_t frameWords = std::size_t(width) * height * 3 / 2;
    ASSERT_EQ(raw.size(), frameWords * 2 * 8);
    // Word `index` of plane `plane` (0 luma, 1 Cb, 2 Cr) of raw frame `frame`.
    auto rawWord = [&](int frame, int plane, int row, int x) {
        const std::size_t planeStart = plane == 0 ? 0 : std::size_t(width) * height * (plane == 1 ? 4 : 5) / 4;
        const int rowWords = plane == 0 ? width : width / 2;
        std::uint16_t v;
        std::memcpy(&v, raw.data() + 2 * (frameWords * std::size_t(frame) + planeStart + std::size_t(row) * rowWords + std::size_t(x)), 2);
        return v;
    };
    auto word = [](const PixelBuffer::Plane& plane, int row, int x) {
        std::uint16_t v;
        std::memcpy(&v, plane.data + std::size_t(row) * plane.stride + 2 * std::size_t(x), 2);
        return v;
    };
    // Differences from raw frame `frame` in the decoder's planes, then (`p010`) in P010's.
    auto differing = [&](const PixelBuffer& picture, int frame, bool p010) {
        int n = 0;
        const auto* planar = picture.planarTenBit();
        if (!planar) return -1;
        const PixelBuffer::Plane* planes[3] = {&planar->luma, &planar->cb, &planar->cr};
        for (int p = 0; p < 3; ++p)
            for (int row = 0; row < (p == 0 ? height : height / 2); ++row)
                for (int x = 0; x < (p == 0 ? width : width / 2); ++x) {
                    const int want = rawWord(frame, p, row, x);
                    n += word(*planes[p], row, x) != want;
                    if (p010) {
                        n += p == 0 ? word(picture.plane(0), row, x) != std::uint16_t(want << 6)
                                    : word(picture.plane(1), row, 2 * x + p - 1) != std::uint16_t(want << 6);
                    }
                }
        return n;
    };

    VideoPictureDecoder decoder(3, "[test]");
    std::vector<PixelBufferRef> held;
    for (int i = 0; i < 3; ++i) {
        auto decoded = decoder.decode(*samples[std::size_t(i)]);
        ASSERT_TRUE(decoded && *decoded) << "frame " << i;
        ASSERT_EQ((*decoded)->format(), PixelFormat::p010VideoRange);
        held.push_back(*decoded);
    }
    // The caller holds all three it may: no picture (and no error) until one goes.
    for (int i = 3; i < 5; ++i) {
        auto decoded = decoder.decode(*samples[std::size_t(i)]);
        ASSERT_TRUE(decoded) << decoded.error().message;
        EXPECT_EQ(*decoded, nullptr) << "frame " << i;
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(differing(*held[std::size_t(i)], i, false), 0) << "frame " << i;
    EXPECT_EQ(differing(*held[1], 1, true), 0) << "P010 of frame 1";
    held.clear();
    for (int i = 5; i < 8; ++i) {
        auto decoded = decoder.decode(*samples[std::size_t(i)]);
        ASSERT_TRUE(decoded && *decoded) << "frame " << i;
        EXPECT_EQ(differing(**decoded, i, i == 7), 0) << "frame " << i;
    }
}

} // namespace
} // namespace velmora
