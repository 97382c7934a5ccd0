// The CRC of MPEG-2 program tables (PAT, PMT), shared by the transport stream writer and reader.
#pragma once

#include <cstdint>
#include <span>

namespace velmora {

/// CRC-32/MPEG-2: polynomial 0x04C11DB7, initial value all ones, most significant bit first,
/// no reflection, no final XOR. A whole section including its trailing CRC gives 0.
std::uint32_t crc32MPEG2(std::span<const std::uint8_t> bytes);

} // namespace velmora
