/*
 * Computes the checksum a byte at a time from a table built at compile time.
 */
#include "Velmora/media/mpegts/CRC32MPEG2.h"

#include <array>

namespace velmora {
namespace {

constexpr std::array<std::uint32_t, 256> makeTable()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t crc = i << 24;
        // For i = 1, seven shifts bring the bit to the top and the eighth leaves 0x04C11DB7.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        table[i] = crc;
    }
    return table;
}

constexpr auto table = makeTable();

} // namespace

std::uint32_t crc32MPEG2(std::span<const std::uint8_t> bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    // Empty input skips the loop and returns 0xFFFFFFFF.
    for (const std::uint8_t b : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

} // namespace velmora
