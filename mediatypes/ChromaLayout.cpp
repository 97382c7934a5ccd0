/*
 * Splits or joins the chroma of 4:2:0 pictures row by row, after copying the Y plane through one
 * shared routine. The two directions mirror each other, and both send 16-bit samples through the
 * same shift helper. Nothing is allocated or checked here: the caller supplies planes large enough
 * for the given size.
 */
#include "mediatypes/ChromaLayout.h"

#include <cstring>

namespace velmora::chroma {
namespace {

// A positive shift drops bits pushed past 16, a negative one moves right by its magnitude: 1023
// with shift 6 gives 65472, and shift -6 brings 1023 back.
inline std::uint16_t shifted(std::uint16_t v, int shift)
{
    return shift >= 0 ? std::uint16_t(v << shift) : std::uint16_t(v >> -shift);
}

// Strides count bytes even for 16-bit samples, so row addresses are worked out on byte pointers
// and cast afterwards.
void copyLuma(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width, int height,
              int bytes, int shift)
{
    for (int r = 0; r < height; ++r) {
        const std::uint8_t* s = src + std::ptrdiff_t(r) * srcStride;
        std::uint8_t* d = dst + std::ptrdiff_t(r) * dstStride;
        // Eight-bit samples ignore `shift`. Only the picture's own bytes are copied, so padding at
        // the row's end stays untouched.
        if (bytes == 1 || shift == 0) {
            std::memcpy(d, s, std::size_t(width) * bytes);
            continue;
        }
        const auto* s16 = reinterpret_cast<const std::uint16_t*>(s);
        auto* d16 = reinterpret_cast<std::uint16_t*>(d);
        for (int c = 0; c < width; ++c) d16[c] = shifted(s16[c], shift);
    }
}

} // namespace

void toPlanar(const Planes& in, const Planes& out, int width, int height, int bytes, int shift)
{
    copyLuma(in.data[0], in.stride[0], out.data[0], out.stride[0], width, height, bytes, shift);
    // Chroma has half the rows and columns: 1920x1080 means 540 rows of 960 pairs.
    for (int r = 0; r < height / 2; ++r) {
        const std::uint8_t* s = in.data[1] + std::ptrdiff_t(r) * in.stride[1];
        std::uint8_t* cb = out.data[1] + std::ptrdiff_t(r) * out.stride[1];
        std::uint8_t* cr = out.data[2] + std::ptrdiff_t(r) * out.stride[2];
        if (bytes == 1) {
            for (int c = 0; c < width / 2; ++c) {
                cb[c] = s[2 * c];
                cr[c] = s[2 * c + 1];
            }
        } else {
            const auto* s16 = reinterpret_cast<const std::uint16_t*>(s);
            auto* cb16 = reinterpret_cast<std::uint16_t*>(cb);
            auto* cr16 = reinterpret_cast<std::uint16_t*>(cr);
            for (int c = 0; c < width / 2; ++c) {
                cb16[c] = shifted(s16[2 * c], shift);
                cr16[c] = shifted(s16[2 * c + 1], shift);
            }
        }
    }
}

void toBiPlanar(const Planes& in, const Planes& out, int width, int height, int bytes, int shift)
{
    copyLuma(in.data[0], in.stride[0], out.data[0], out.stride[0], width, height, bytes, shift);
    for (int r = 0; r < height / 2; ++r) {
        const std::uint8_t* cb = in.data[1] + std::ptrdiff_t(r) * in.stride[1];
        const std::uint8_t* cr = in.data[2] + std::ptrdiff_t(r) * in.stride[2];
        std::uint8_t* d = out.data[1] + std::ptrdiff_t(r) * out.stride[1];
        if (bytes == 1) {
            for (int c = 0; c < width / 2; ++c) {
                d[2 * c] = cb[c];
                d[2 * c + 1] = cr[c];
            }
        } else {
            const auto* cb16 = reinterpret_cast<const std::uint16_t*>(cb);
            const auto* cr16 = reinterpret_cast<const std::uint16_t*>(cr);
            auto* d16 = reinterpret_cast<std::uint16_t*>(d);
            // Pair c lands at samples 2c (Cb) and 2c + 1 (Cr), the order toPlanar() reads.
            for (int c = 0; c < width / 2; ++c) {
                d16[2 * c] = shifted(cb16[c], shift);
                d16[2 * c + 1] = shifted(cr16[c], shift);
            }
        }
    }
}

} // namespace velmora::chroma
