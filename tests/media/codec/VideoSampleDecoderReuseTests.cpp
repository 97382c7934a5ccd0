// A decoder reused after dropPictures() decodes a stream exactly as a new decoder does, whatever
// it decoded before: the same stream (its parameter sets are then not handed over again), a
// stream of another size, another codec or another depth, one left in the middle with
// pictures still referenced, and nothing (a decoder given nothing since its last drop is not
// flushed again). The fuzz target of the received video relies on this: it keeps
// one decoder per codec for the whole run and drops its pictures around each input.
#include "Velmora/media/codec/VideoSampleDecoder.h"

#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A picture's bytes, row by row without the stride's padding, with its size and format.
std::vector<std::uint8_t> pictureBytes(const PixelBuffer& picture)
{
    std::vector<std::uint8_t> bytes;
    const int sampleBytes = isTenBit(picture.format()) ? 2 : 1;
    for (int index = 0; index < picture.planeCount(); ++index) {
        const auto& plane = picture.plane(index);
        const std::size_t rowBytes = std::size_t(plane.width) * std::size_t(sampleBytes) * (index == 0 ? 1 : 2);
        for (int row = 0; row < plane.height; ++row) {
            const std::uint8_t* line = plane.data + std::size_t(row) * plane.stride;
            bytes.insert(bytes.end(), line, line + rowBytes);
        }
    }
    for (const int value : {picture.width(), picture.height(), int(picture.format())})
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(std::uint8_t(value >> shift));
    return bytes;
}

// `frames` frames of ffmpeg's moving test pattern, a key frame every six, no B-frames.
std::vector<SampleBufferRef> movingStream(const std::string& size, int frames, bool hevc, const char* pixelFormat = "yuv420p")
{
    const std::string arguments = "-f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " + std::to_string(frames) +
                                  " -pix_fmt " + pixelFormat + " -bf 0 -g 6 " +
                                  (hevc ? "-c:v libx265 -x265-params log-level=error:pools=2 -bsf:v hevc_metadata=aud=insert"
                                        : "-c:v libx264 -bsf:v h264_metadata=aud=insert");
    return test::compressedSamples(test::ffmpegElementaryStream(arguments, hevc ? "hevc" : "h264"),
                                   hevc ? VideoFormatDescription::Codec::hevc : VideoFormatDescription::Codec::h264);
}

std::vector<std::vector<std::uint8_t>> decodeAll(VideoSampleDecoder& decoder, const std::vector<SampleBufferRef>& samples,
                                                 std::size_t count = SIZE_MAX)
{
    std::vector<std::vector<std::uint8_t>> pictures;
    for (std::size_t i = 0; i < samples.size() && i < count; ++i)
        if (auto picture = decoder.decode(*samples[i])) pictures.push_back(pictureBytes(*picture->imageBuffer()));
    return pictures;
}

TEST(VideoSampleDecoderReuse, DroppingPicturesDecodesTheNextStreamAsANewDecoder)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "no ffmpeg";
    // A pattern that moves: every picture differs from the one before, so a stale reference
    // would show.
    std::map<std::string, std::vector<SampleBufferRef>> streams = {
        {"h264", movingStream("64x48", 12, false)},
        {"h264 larger", movingStream("96x64", 12, false)},
        {"hevc", movingStream("64x48", 12, true)},
        {"hevc 10-bit", movingStream("64x48", 12, true, "yuv420p10le")},
    };
    for (const auto& [name, samples] : streams) ASSERT_GE(samples.size(), 12u) << name;

    struct Case {
        const char* before; // what the reused decoder decoded first
        std::size_t beforeCount;
        const char* stream;
    };
    const Case cases[] = {
        {"h264", 12, "h264"},          // the same description: its parameter sets are not given again
        {"h264", 5, "h264"},           // left in the middle of a group of pictures
        {"h264 larger", 12, "h264"},   // another size: new parameter sets
        {"hevc", 12, "h264"},          // another codec
        {"h264", 12, "hevc"},
        {"hevc 10-bit", 7, "hevc"},    // another depth, left in the middle
        {"hevc", 12, "hevc 10-bit"},
        {"h264", 0, "h264"},           // given nothing since its last drop: nothing is flushed
        {"hevc", 0, "h264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " then " + c.stream);
        VideoSampleDecoder fresh;
        const auto expected = decodeAll(fresh, streams[c.stream]);
        ASSERT_EQ(expected.size(), streams[c.stream].size());

        VideoSampleDecoder reused;
        decodeAll(reused, streams[c.before], c.beforeCount);
        reused.dropPictures();
        const auto decoded = decodeAll(reused, streams[c.stream]);
        ASSERT_EQ(decoded.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << "picture " << i;
        // And once more, as the fuzz target does it input after input: its pictures dropped in
        // front of each input and after it, so also twice with nothing decoded between.
        reused.dropPictures();
        reused.dropPictures();
        EXPECT_EQ(decodeAll(reused, streams[c.stream]), expected);
        // Left in the middle of a group of pictures, then given only what follows its first
        // key frame (waited past, or decoded without its references), and dropped again.
        decodeAll(reused, streams[c.stream], 3);
        reused.dropPictures();
        decodeAll(reused, std::vector<SampleBufferRef>(streams[c.stream].begin() + 1, streams[c.stream].begin() + 5));
        reused.dropPictures();
        EXPECT_EQ(decodeAll(reused, streams[c.stream]), expected);
        EXPECT_EQ(reused.failedCount(), 0);
    }
}

} // namespace
} // namespace velmora
