// Annex-B byte streams: NAL units behind 00 00 01 or 00 00 00 01 start codes.
#pragma once

#include "mediatypes/VideoCodecType.h"

#include <cstddef>
#include <cstdint>
#include <optional>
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

/// The NAL units of a compressed sample's data. `lengthSize` 0 is the Annex-B form the encoder
/// and the demuxer hand on (each unit behind a start code); 1, 2 or 4 is the length-prefixed
/// form (each unit behind a big-endian length of that many bytes), where a zero length ends the
/// data. None when a length runs past the data or the size is none of these.
std::optional<std::vector<std::span<const std::uint8_t>>> sampleUnits(std::span<const std::uint8_t> data,
                                                                      int lengthSize);

/// Appends a sample's data to `out` as Annex-B: as it is when it already is (`lengthSize` 0),
/// else each unit behind a four-byte start code. False, with `out` as it was, when the data is
/// malformed (see sampleUnits).
bool appendSample(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data, int lengthSize);

} // namespace velmora::annexb
