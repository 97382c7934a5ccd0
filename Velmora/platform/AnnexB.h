// Annex-B byte streams: NAL units behind 00 00 01 or 00 00 00 01 start codes.
#pragma once

#include "mediatypes/VideoCodecType.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::annexb {

inline constexpr std::uint8_t startCode[4] = {0, 0, 0, 1};

/// The NAL units of `data`, without their start codes, in order. Bytes ahead of the first
/// start code are ignored; zero bytes ahead of a start code (beyond its own) stay with the
/// unit before it; empty units are left out. The spans point into `data`.
std::vector<std::span<const std::uint8_t>> split(std::span<const std::uint8_t> data);

/// The NAL unit type: the low five bits of the first byte for H.264, bits 1 to 6 for HEVC.
int nalType(std::uint8_t firstByte, VideoCodecType codec);

/// True for the parameter-set types: SPS and PPS (H.264), VPS, SPS and PPS (HEVC).
bool isParameterSet(int type, VideoCodecType codec);

} // namespace velmora::annexb
