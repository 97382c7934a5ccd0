#include "Velmora/platform/AnnexB.h"

#include <cstring>

namespace velmora::annexb {
namespace {

// Length of the start code at `i` (4 first, then 3), or 0.
std::size_t startCodeAt(std::span<const std::uint8_t> b, std::size_t i)
{
    const std::size_t n = b.size();
    if (i + 3 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 0 && b[i + 3] == 1) return 4;
    if (i + 2 < n && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) return 3;
    return 0;
}

// The first position at or after `from` where a start code begins (as startCodeAt() sees it), or
// the size. Looks for each 01 byte with memchr rather than testing every position: most bytes of
// a stream are no 01, and a byte-by-byte test costs many times more.
std::size_t nextStartCode(std::span<const std::uint8_t> b, std::size_t from)
{
    const std::size_t n = b.size();
    std::size_t one = from + 2; // a start code at `from` has its 01 at from + 2 at the earliest
    while (one < n) {
        const auto* found = static_cast<const std::uint8_t*>(std::memchr(b.data() + one, 1, n - one));
        if (!found) return n;
        one = std::size_t(found - b.data());
        if (b[one - 1] == 0 && b[one - 2] == 0)
            // 00 00 01 from one - 2, or 00 00 00 01 from one - 3 (the four-byte code comes first).
            return one >= from + 3 && b[one - 3] == 0 ? one - 3 : one - 2;
        ++one;
    }
    return n;
}

// Calls `unit` with each unit of `data`, in order.
template <typename Visit> void forEachUnit(std::span<const std::uint8_t> data, Visit&& unit)
{
    const std::size_t n = data.size();
    std::size_t pos = nextStartCode(data, 0);
    while (pos < n) {
        const std::size_t start = pos + startCodeAt(data, pos);
        if (start >= n) break;
        const std::size_t end = nextStartCode(data, start);
        if (end > start) unit(data.subspan(start, end - start));
        pos = end;
    }
}

} // namespace

std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> data)
{
    // Counted first, then filled: a stream of many units would otherwise grow the list a step
    // at a time, an allocation and a copy each, and the scan (memchr) costs less than those.
    std::size_t count = 0;
    forEachUnit(data, [&count](std::span<const std::uint8_t>) { ++count; });
    std::vector<std::span<const std::uint8_t>> units;
    units.reserve(count);
    forEachUnit(data, [&units](std::span<const std::uint8_t> unit) { units.push_back(unit); });
    return units;
}

int nalType(std::uint8_t firstByte, VideoCodecType codec)
{
    return codec == VideoCodecType::hevc ? (firstByte >> 1) & 0x3F : firstByte & 0x1F;
}

bool isParameterSet(int type, VideoCodecType codec)
{
    return codec == VideoCodecType::hevc ? (type >= 32 && type <= 34) : (type == 7 || type == 8);
}

std::optional<std::vector<std::span<const std::uint8_t>>> sampleUnits(std::span<const std::uint8_t> data,
                                                                      int lengthSize)
{
    if (lengthSize == 0) return split(data);
    if (lengthSize != 1 && lengthSize != 2 && lengthSize != 4) return std::nullopt;
    std::vector<std::span<const std::uint8_t>> units;
    const auto field = std::size_t(lengthSize);
    std::size_t at = 0;
    while (data.size() - at >= field) {
        std::size_t length = 0;
        for (std::size_t b = 0; b < field; ++b) length = (length << 8) | data[at + b];
        at += field;
        if (length == 0) break;
        if (length > data.size() - at) return std::nullopt;
        units.push_back(data.subspan(at, length));
        at += length;
    }
    return units;
}

bool appendSample(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, int lengthSize)
{
    if (lengthSize == 0) {
        out.insert(out.end(), data.begin(), data.end());
        return true;
    }
    const auto units = sampleUnits(data, lengthSize);
    if (!units) return false;
    std::size_t total = 0;
    for (auto unit : *units) total += 4 + unit.size();
    out.reserve(out.size() + total);
    for (auto unit : *units) {
        out.insert(out.end(), startCode, startCode + 4);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return true;
}

} // namespace velmora::annexb
