// libFuzzer target: the received video after demuxing. The first byte picks the codec (bit 0:
// HEVC, else H.264); the rest is an Annex-B stream, cut into access units in front of each
// access unit delimiter, as the demuxer hands them over. Each unit goes through the Annex-B
// splitter, VideoAccessUnitParser (parameter sets, start-code samples) and VideoSampleDecoder
// (libavcodec). One decoder per codec serves every input, restarted in front of each: opening
// one (its zeroed tables) cost more than everything else an input does. A restart drops the
// decoder's pictures and the description it was given, so each input's first sample hands it
// that input's parameter sets (libavcodec keeps sets of other ids from earlier inputs: a crash
// found may need the input before it to repeat).
//
// Checked on the way: the splitter's units lie inside the input, in order, each behind a start
// code and holding none; every sample is a whole chain of units behind four-byte start codes,
// none of them a parameter set, and carries a complete set of parameter sets.
#include "Velmora/media/codec/VideoAccessUnitParser.h"
#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "Velmora/platform/AnnexB.h"
#include "tests/fuzz/FuzzLogs.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/log.h>
}

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

namespace {

using velmora::VideoAccessUnitParser;
using Bytes = std::span<const std::uint8_t>;
namespace annexb = velmora::annexb;

bool isStartCodeTail(Bytes b, std::size_t i) { return i + 2 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; }

void checkSplit(Bytes data)
{
    const auto units = annexb::split(data);
    std::size_t previousEnd = 0;
    for (const auto unit : units) {
        if (unit.empty() || unit.data() < data.data() + previousEnd || unit.data() + unit.size() > data.data() + data.size())
            std::abort();
        const auto start = std::size_t(unit.data() - data.data());
        // A unit follows a start code: the three bytes in front of it are 00 00 01.
        if (start < 3 || !isStartCodeTail(data, start - 3)) std::abort();
        // Between two units lie start codes only (with empty units left out: zeros and ones).
        if (previousEnd != 0)
            for (std::size_t i = previousEnd; i < start; ++i)
                if (data[i] > 1) std::abort();
        for (std::size_t i = 0; i + 2 < unit.size(); ++i)
            if (isStartCodeTail(unit, i)) std::abort();
        previousEnd = start + unit.size();
    }
    if (VideoAccessUnitParser::splitAnnexB(data).size() != units.size()) std::abort();
}

void checkSample(const velmora::SampleBuffer& sample, VideoAccessUnitParser::VideoCodec codec)
{
    const auto& format = sample.formatDescription();
    const bool hevc = codec == VideoAccessUnitParser::VideoCodec::hevc;
    if (!format || format->parameterSets.size() != (hevc ? 3u : 2u) ||
        format->nalUnitHeaderLength != velmora::VideoFormatDescription::annexB)
        std::abort();
    const auto& d = sample.data();
    if (d.empty()) std::abort();
    const auto units = annexb::sampleUnits(d, velmora::VideoFormatDescription::annexB);
    if (!units || units->empty()) std::abort();
    std::vector<std::uint8_t> rebuilt;
    for (auto unit : *units) {
        if (annexb::isParameterSet(annexb::nalType(unit[0], codec), codec)) std::abort();
        rebuilt.insert(rebuilt.end(), annexb::startCode, annexb::startCode + 4);
        rebuilt.insert(rebuilt.end(), unit.begin(), unit.end());
    }
    if (rebuilt != d) std::abort();
}

// Cuts in front of each access unit delimiter's 00 00 01 (type 9 in H.264, 35 in HEVC).
std::vector<Bytes> accessUnits(Bytes stream, bool hevc)
{
    const std::uint8_t delimiter = hevc ? 0x46 : 0x09;
    std::vector<Bytes> units;
    std::size_t start = 0;
    for (std::size_t i = 1; i + 3 < stream.size(); ++i) {
        if (isStartCodeTail(stream, i) && stream[i + 3] == delimiter) {
            units.push_back(stream.subspan(start, i - start));
            start = i;
        }
    }
    units.push_back(stream.subspan(start));
    return units;
}

// The largest picture decoded: a small camera's (the decoder's cost grows with the size).
constexpr std::int64_t decodedPixelLimit = 640 * 480;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool quiet = [] {
        velmora::fuzz::silenceLogs();
        av_log_set_level(AV_LOG_QUIET);
        // One slice thread: the decoders are restarted for each input, and threads would cost more
        // than the pictures here (a few 64x48 ones).
        av_cpu_force_count(1);
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const bool hevc = data[0] & 1;
    const auto codec = hevc ? VideoAccessUnitParser::VideoCodec::hevc : VideoAccessUnitParser::VideoCodec::h264;
    const Bytes stream(data + 1, size - 1);

    static velmora::VideoSampleDecoder decoders[2];
    velmora::VideoSampleDecoder& pictures = decoders[hevc ? 1 : 0];
    pictures.restart();
    VideoAccessUnitParser parser(codec);
    parser.onCompressedSample = [&](const velmora::SampleBufferRef& sample) {
        if (!sample) std::abort();
        checkSample(*sample, codec);
        // A picture size read from a fuzzed parameter set can be thousands of pixels a side,
        // and each one makes the decoder allocate and zero its tables again: those samples are
        // parsed and checked, not decoded (the seeds' pictures are 64x48).
        const auto& format = *sample->formatDescription();
        if (std::int64_t(format.width) * format.height > decodedPixelLimit) return;
        if (const auto picture = pictures.decode(*sample); picture && !picture->imageBuffer()) std::abort();
    };
    std::int64_t pts = 0;
    for (const auto unit : accessUnits(stream, hevc)) {
        checkSplit(unit);
        parser.parse(unit, pts);
        pts += 3000;
    }
    return 0;
}
