#include "Velmora/platform/AnnexB.h"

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

} // namespace

std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> data)
{
    std::vector<std::span<const std::uint8_t>> units;
    const std::size_t n = data.size();
    std::size_t pos = 0;
    while (pos < n && startCodeAt(data, pos) == 0) ++pos;
    while (pos < n) {
        const std::size_t code = startCodeAt(data, pos);
        if (code == 0) {
            ++pos;
            continue;
        }
        const std::size_t start = pos + code;
        if (start >= n) break;
        std::size_t end = start;
        while (end < n && startCodeAt(data, end) == 0) ++end;
        if (end > start) units.push_back(data.subspan(start, end - start));
        pos = end;
    }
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
