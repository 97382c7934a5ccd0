// A reader of the top-level MP4 boxes our CMAF segments are made of, for checks that need the
// boxes themselves: the file type's brands and each fragment's sequence number.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::test {

struct Box {
    std::string type;
    std::size_t offset = 0;
    std::size_t size = 0;
};

inline std::uint32_t be32(const std::uint8_t* p) { return std::uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

inline std::vector<Box> topLevelBoxes(const std::vector<std::uint8_t>& bytes)
{
    std::vector<Box> boxes;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
        const std::size_t size = be32(&bytes[at]);
        if (size < 8 || at + size > bytes.size()) break;
        boxes.push_back({std::string(reinterpret_cast<const char*>(&bytes[at + 4]), 4), at, size});
        at += size;
    }
    return boxes;
}

/// The ftyp's major and compatible brands, major first.
inline std::vector<std::string> brands(const std::vector<std::uint8_t>& init)
{
    std::vector<std::string> out;
    for (const auto& box : topLevelBoxes(init))
        if (box.type == "ftyp") {
            out.emplace_back(reinterpret_cast<const char*>(&init[box.offset + 8]), 4);
            for (std::size_t at = box.offset + 16; at + 4 <= box.offset + box.size; at += 4)
                out.emplace_back(reinterpret_cast<const char*>(&init[at]), 4);
        }
    return out;
}

/// The sequence number of the moof's mfhd, or -1.
inline long long sequenceNumber(const std::vector<std::uint8_t>& segment)
{
    for (const auto& box : topLevelBoxes(segment))
        if (box.type == "moof" && box.size >= 24 && std::string(reinterpret_cast<const char*>(&segment[box.offset + 12]), 4) == "mfhd")
            return be32(&segment[box.offset + 20]);
    return -1;
}

} // namespace velmora::test
