// libFuzzer target: the received video after demuxing, up to the samples the decoder is handed.
// The input is a codec byte and an Annex-B stream (AccessUnitStreams.h); each access unit goes
// through the Annex-B splitter and VideoAccessUnitParser (parameter sets, start-code samples).
// The samples' decoding has a target of its own (VideoSampleDecoderFuzz.cpp): a decoder run on
// every sample cost nine tenths of this target's time, for checks that do not look at the
// parser, and long streams (where the parser's state lives) are what slowed it most.
//
// The inputs are up to 4096 bytes (-max_len, in the ctest run and the long runs): an input
// costs by its length (the splits, the samples' copies), and a slice's bytes mean nothing to the
// parser but where its start codes are. A few kilobytes hold dozens of access units of the
// seeds' small pictures, their parameter sets changing and repeating; over a corpus grown from
// 10 KB seeds, the inputs cut to 4096 bytes reach every edge the whole ones did, at half the CPU
// an input.
//
// Checked on the way: the splitter's units lie inside the input, in order, each behind a start
// code and holding none; every sample is a whole chain of units behind four-byte start codes,
// none of them a parameter set, and carries a complete set of parameter sets.
#include "Velmora/media/codec/VideoAccessUnitParser.h"
#include "Velmora/platform/AnnexB.h"
#include "tests/fuzz/FuzzAllocator.h"
#include "tests/fuzz/FuzzLogs.h"
#include "tests/fuzz/media/codec/AccessUnitStreams.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace velmora {
namespace {

using fuzz::Bytes;
using fuzz::isStartCodeTail;

HARNESS void checkSplit(Bytes data)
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
}

HARNESS void checkSample(const velmora::SampleBuffer& sample, VideoAccessUnitParser::VideoCodec codec)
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
    rebuilt.reserve(d.size());
    for (auto unit : *units) {
        if (annexb::isParameterSet(annexb::nalType(unit[0], codec), codec)) std::abort();
        rebuilt.insert(rebuilt.end(), annexb::startCode, annexb::startCode + 4);
        rebuilt.insert(rebuilt.end(), unit.begin(), unit.end());
    }
    if (rebuilt != d) std::abort();
}

} // namespace
} // namespace velmora

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace velmora;
    static const bool quiet = [] {
        fuzz::silenceLogs();
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;
    const bool hevc = data[0] & 1;
    const auto codec = hevc ? VideoAccessUnitParser::VideoCodec::hevc : VideoAccessUnitParser::VideoCodec::h264;
    VideoAccessUnitParser parser(codec);
    parser.onCompressedSample = [&](const SampleBufferRef& sample) {
        if (!sample) std::abort();
        checkSample(*sample, codec);
    };
    std::int64_t pts = 0;
    for (const auto unit : fuzz::accessUnits(Bytes(data + 1, size - 1), hevc)) {
        checkSplit(unit);
        parser.parse(unit, pts);
        pts += 3000;
    }
    return 0;
}
