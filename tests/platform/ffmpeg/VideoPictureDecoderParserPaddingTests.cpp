// libavcodec's bit readers read past the end of what they are given, up to
// AV_INPUT_BUFFER_PADDING_SIZE bytes: every buffer handed to its stream parser must be followed
// by that many zeros of its own, or a crafted stream from the network makes it read beyond.
#include "Velmora/platform/ffmpeg/VideoPictureDecoder.h"

#include "tests/platform/PictureFixtures.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <dlfcn.h>
#include <malloc.h>

#include <algorithm>

namespace {

// What the parser was handed, while a test looks.
struct ParserBuffers {
    bool watching = false;
    int calls = 0;
    int unpadded = 0; // buffers without their zeroed padding inside their own allocation
};
ParserBuffers parserBuffers;

} // namespace

// The program's definition comes first: the decoder's calls arrive here and go on to libavcodec.
extern "C" int av_parser_parse2(AVCodecParserContext* parser, AVCodecContext* context, std::uint8_t** out, int* outSize,
                                const std::uint8_t* buffer, int size, std::int64_t pts, std::int64_t dts, std::int64_t pos)
{
    static const auto parse = reinterpret_cast<int (*)(AVCodecParserContext*, AVCodecContext*, std::uint8_t**, int*,
                                                       const std::uint8_t*, int, std::int64_t, std::int64_t, std::int64_t)>(
        dlsym(RTLD_NEXT, "av_parser_parse2"));
    if (parserBuffers.watching && buffer && size > 0) {
        ++parserBuffers.calls;
        // The buffers handed over start their own heap block: the padding must lie inside it.
        const auto usable = malloc_usable_size(const_cast<std::uint8_t*>(buffer));
        const bool padded = usable >= std::size_t(size) + AV_INPUT_BUFFER_PADDING_SIZE &&
                            std::all_of(buffer + size, buffer + size + AV_INPUT_BUFFER_PADDING_SIZE,
                                        [](std::uint8_t b) { return b == 0; });
        if (!padded) ++parserBuffers.unpadded;
    }
    return parse(parser, context, out, outSize, buffer, size, pts, dts, pos);
}

namespace velmora {
namespace {

// An HEVC stream's size is read with libavcodec's parser from its first packet (parameter sets
// and slice); that packet reaches the parser with its padding, in both sample forms.
TEST(VideoPictureDecoder, TheStreamParserGetsPaddedPackets)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed; it makes the coded test streams";
    for (const int lengthSize : {int(VideoFormatDescription::annexB), 4}) {
        SCOPED_TRACE(lengthSize);
        const auto samples = test::codedBars("320x180", 2, "libx265", "yuv420p", lengthSize);
        ASSERT_EQ(samples.size(), 2u);
        parserBuffers = {true, 0, 0};
        VideoPictureDecoder decoder(4, "[test]");
        for (const auto& sample : samples) {
            auto picture = decoder.decode(*sample);
            ASSERT_TRUE(picture && *picture);
        }
        const auto seen = parserBuffers;
        parserBuffers = {};
        EXPECT_GE(seen.calls, 1);
        EXPECT_EQ(seen.unpadded, 0);
    }
}

} // namespace
} // namespace velmora
