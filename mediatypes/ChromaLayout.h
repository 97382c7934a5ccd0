// Exact copies of 4:2:0 pictures between the planar layout codecs use (Y, Cb, Cr planes)
// and the bi-planar layout of the rest of the road (Y plane, interleaved CbCr plane).
// 16-bit samples move by `shift` bits (P010 keeps its 10 bits high, FFmpeg's 10-bit planar
// formats low: shift 6 one way, -6 the other). Same size in and out; no scaling.
#pragma once

#include <cstdint>

namespace velmora::chroma {

struct Planes {
    std::uint8_t* data[3] = {};
    int stride[3] = {};
};

/// Bi-planar (2 planes) to planar (3 planes). `bytes` is 1 or 2 per sample; `shift` < 0 shifts right.
void toPlanar(const Planes& biPlanar, const Planes& planar, int width, int height, int bytes, int shift);
/// Planar (3 planes) to bi-planar (2 planes).
void toBiPlanar(const Planes& planar, const Planes& biPlanar, int width, int height, int bytes, int shift);

} // namespace velmora::chroma
