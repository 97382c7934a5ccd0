// What the video fuzz targets share: their input is a codec byte (bit 0: HEVC, else H.264) and
// an Annex-B stream, cut into access units in front of each access unit delimiter, as the
// demuxer hands them over. The harness's own code is left out of the coverage instrumentation:
// the fuzzer learns nothing from its branches, and tracing its comparisons (several per input
// byte) cost more than the parser under test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#define HARNESS __attribute__((no_sanitize("coverage")))

namespace velmora::fuzz {

using Bytes = std::span<const std::uint8_t>;

HARNESS inline bool isStartCodeTail(Bytes b, std::size_t i) { return i + 2 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; }

// Cuts in front of each access unit delimiter's 00 00 01 (type 9 in H.264, 35 in HEVC).
HARNESS inline std::vector<Bytes> accessUnits(Bytes stream, bool hevc)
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

} // namespace velmora::fuzz
