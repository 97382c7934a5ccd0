#include "Velmora/media/display/NV12Drawing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {
namespace {

// The arithmetic is 16-bit fixed point, as the vector units do it 16 lanes at a time: samples
// enter with 7 fraction bits ((v - offset) << 7, which fits a signed 16-bit lane for every
// 8-bit v), coefficients carry 13, and the rounding high multiply (x * c + 2^14) >> 15 leaves
// 5 fraction bits. Every coefficient of the matrices drawn stays below 4, so neither the
// coefficients nor the sums of luma and chroma (at most about 550 << 5) leave 16 bits. The
// scalar form below does exactly the same steps, so a picture's bytes do not depend on which
// columns the vector loop took.
constexpr int coefficientBits = 13;
constexpr int resultBits = 5;

std::int16_t coefficient(double value) { return std::int16_t(std::lround(value * (1 << coefficientBits))); }

inline int mulhrs(int a, int b) { return (a * b + (1 << 14)) >> 15; }

inline std::uint32_t rgb32(int luma, int red, int green, int blue)
{
    const int r = std::clamp((luma + red) >> resultBits, 0, 255);
    const int g = std::clamp((luma + green) >> resultBits, 0, 255);
    const int b = std::clamp((luma + blue) >> resultBits, 0, 255);
    return 0xff000000u | std::uint32_t(r) << 16 | std::uint32_t(g) << 8 | std::uint32_t(b);
}

// One pixel from samples with 7 fraction bits (v << 7 for whole values): the steps of every path.
inline std::uint32_t pixelFromSamples(int y, int cb, int cr, const NV12Drawing::Coefficients& k)
{
    const int luma = mulhrs(y - (k.lumaOffset << 7), k.luma) + (1 << (resultBits - 1));
    cb -= 128 << 7;
    cr -= 128 << 7;
    return rgb32(luma, mulhrs(cr, k.redFromCr), mulhrs(cb, k.greenFromCb) + mulhrs(cr, k.greenFromCr),
                 mulhrs(cb, k.blueFromCb));
}

// One row of chroma: pair i's Cb at cb[step * i] and Cr at cr[step * i]; NV12's interleaved row
// (step 2, cr = cb + 1) or a picture's planar rows (step 1).
struct ChromaRow {
    const std::uint8_t* cb;
    const std::uint8_t* cr;
    int step;
};

// Pairs [begin, pairs) of two rows that share one row of chroma, one pixel at a time.
void convertRowPairScalar(const std::uint8_t* y0, const std::uint8_t* y1, const ChromaRow& chroma,
                          std::uint32_t* out0, std::uint32_t* out1, int begin, int pairs,
                          const NV12Drawing::Coefficients& k)
{
    // The luma carries the rounding of the final shift.
    auto luma = [&](int y) { return mulhrs((y - k.lumaOffset) << 7, k.luma) + (1 << (resultBits - 1)); };
    for (int i = begin; i < pairs; ++i) {
        const int cb = (int(chroma.cb[chroma.step * i]) - 128) << 7, cr = (int(chroma.cr[chroma.step * i]) - 128) << 7;
        const int red = mulhrs(cr, k.redFromCr);
        const int green = mulhrs(cb, k.greenFromCb) + mulhrs(cr, k.greenFromCr);
        const int blue = mulhrs(cb, k.blueFromCb);
        out0[2 * i] = rgb32(luma(y0[2 * i]), red, green, blue);
        out0[2 * i + 1] = rgb32(luma(y0[2 * i + 1]), red, green, blue);
        out1[2 * i] = rgb32(luma(y1[2 * i]), red, green, blue);
        out1[2 * i + 1] = rgb32(luma(y1[2 * i + 1]), red, green, blue);
    }
}

#if defined(__x86_64__)
// AVX2 for this function and its lambdas only; picked at run time.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
// The constants of the arithmetic, in every lane.
struct VectorMatrix {
    explicit VectorMatrix(const NV12Drawing::Coefficients& k)
        : lumaOffset(_mm256_set1_epi16(std::int16_t(k.lumaOffset << 7))), luma(_mm256_set1_epi16(k.luma)),
          redFromCr(_mm256_set1_epi16(k.redFromCr)), greenFromCb(_mm256_set1_epi16(k.greenFromCb)),
          greenFromCr(_mm256_set1_epi16(k.greenFromCr)), blueFromCb(_mm256_set1_epi16(k.blueFromCb))
    {
    }
    const __m256i chromaMiddle = _mm256_set1_epi16(128 << 7);
    const __m256i rounding = _mm256_set1_epi16(1 << (resultBits - 1));
    const __m256i lumaOffset, luma, redFromCr, greenFromCb, greenFromCr, blueFromCb;
};

// Stores 32 pixels from their red, green and blue bytes (lane 0 pixels 0-15, lane 1 pixels 16-31).
inline void storePixels(__m256i r, __m256i g, __m256i b, std::uint32_t* out)
{
    const __m256i opaque = _mm256_set1_epi8(char(0xff));
    const __m256i bgLow = _mm256_unpacklo_epi8(b, g), bgHigh = _mm256_unpackhi_epi8(b, g);
    const __m256i raLow = _mm256_unpacklo_epi8(r, opaque), raHigh = _mm256_unpackhi_epi8(r, opaque);
    const __m256i p0 = _mm256_unpacklo_epi16(bgLow, raLow);   // pixels 0-3 | 16-19
    const __m256i p1 = _mm256_unpackhi_epi16(bgLow, raLow);   // 4-7 | 20-23
    const __m256i p2 = _mm256_unpacklo_epi16(bgHigh, raHigh); // 8-11 | 24-27
    const __m256i p3 = _mm256_unpackhi_epi16(bgHigh, raHigh); // 12-15 | 28-31
    auto* target = reinterpret_cast<__m256i*>(out);
    _mm256_storeu_si256(target, _mm256_permute2x128_si256(p0, p1, 0x20));
    _mm256_storeu_si256(target + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
    _mm256_storeu_si256(target + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
    _mm256_storeu_si256(target + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// The same steps on 32 pixels of each row at once (16 chroma pairs). Returns the pairs done; the
// rest of the row is the scalar form's.
int convertRowPairAVX2(const std::uint8_t* y0, const std::uint8_t* y1, const ChromaRow& chroma,
                       std::uint32_t* out0, std::uint32_t* out1, int pairs, const NV12Drawing::Coefficients& k)
{
    const __m256i lowBytes = _mm256_set1_epi16(0x7f80); // a byte moved up by 7 bits
    const VectorMatrix m(k);
    const __m256i chromaMiddle = m.chromaMiddle, lumaOffset = m.lumaOffset, rounding = m.rounding, luma = m.luma;
    const __m256i redFromCr = m.redFromCr, greenFromCb = m.greenFromCb, greenFromCr = m.greenFromCr;
    const __m256i blueFromCb = m.blueFromCb;
    // Within each 128-bit lane, bytes of even pixels then odd pixels back into pixel order.
    const __m256i interleave =
        _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6,
                         14, 7, 15);

    // Even and odd pixels of 32 samples, each as 16 lanes of (v << 7).
    auto evens = [&](__m256i v) { return _mm256_and_si256(_mm256_slli_epi16(v, 7), lowBytes); };
    auto odds = [&](__m256i v) { return _mm256_and_si256(_mm256_srli_epi16(v, 1), lowBytes); };
    auto scaledLuma = [&](__m256i y) {
        return _mm256_add_epi16(_mm256_mulhrs_epi16(_mm256_sub_epi16(y, lumaOffset), luma), rounding);
    };
    auto channel = [&](__m256i lumaEven, __m256i lumaOdd, __m256i fromChroma) {
        const __m256i even = _mm256_srai_epi16(_mm256_add_epi16(lumaEven, fromChroma), resultBits);
        const __m256i odd = _mm256_srai_epi16(_mm256_add_epi16(lumaOdd, fromChroma), resultBits);
        return _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), interleave); // saturates to 0..255
    };
    auto row = [&](const std::uint8_t* y, std::uint32_t* out, __m256i red, __m256i green, __m256i blue) {
        const __m256i samples = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y));
        const __m256i even = scaledLuma(evens(samples)), odd = scaledLuma(odds(samples));
        storePixels(channel(even, odd, red), channel(even, odd, green), channel(even, odd, blue), out);
    };

    // 16 pairs' chroma, each component as 16 lanes of (v << 7).
    auto planar = [&](const std::uint8_t* at) {
        return _mm256_slli_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at))), 7);
    };
    int i = 0;
    for (; i + 16 <= pairs; i += 16) {
        __m256i cb, cr;
        if (chroma.step == 2) {
            const __m256i both = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chroma.cb + 2 * i));
            cb = evens(both), cr = odds(both);
        } else {
            cb = planar(chroma.cb + i), cr = planar(chroma.cr + i);
        }
        cb = _mm256_sub_epi16(cb, chromaMiddle);
        cr = _mm256_sub_epi16(cr, chromaMiddle);
        const __m256i red = _mm256_mulhrs_epi16(cr, redFromCr);
        const __m256i green =
            _mm256_add_epi16(_mm256_mulhrs_epi16(cb, greenFromCb), _mm256_mulhrs_epi16(cr, greenFromCr));
        const __m256i blue = _mm256_mulhrs_epi16(cb, blueFromCb);
        row(y0 + 2 * i, out0 + 2 * i, red, green, blue);
        row(y1 + 2 * i, out1 + 2 * i, red, green, blue);
    }
    return i;
}

// pixelFromSamples() on 32 pixels at once. Returns the pixels done; the rest are the scalar form's.
// `inputShift` moves each sample up as it is loaded: 0 for samples that already carry 7 fraction
// bits, 5 for a decoder's 10-bit words (samples in the low bits), read straight from its planes.
template <int inputShift>
int convertSamplesAVX2(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint32_t* out,
                       int count, const NV12Drawing::Coefficients& k)
{
    const VectorMatrix m(k);
    const __m256i chromaMiddle = m.chromaMiddle, lumaOffset = m.lumaOffset, rounding = m.rounding, luma = m.luma;
    const __m256i redFromCr = m.redFromCr, greenFromCb = m.greenFromCb, greenFromCr = m.greenFromCr;
    const __m256i blueFromCb = m.blueFromCb;
    auto load = [&](const std::int16_t* p) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        return inputShift ? _mm256_slli_epi16(v, inputShift) : v;
    };
    // 16 pixels' red, green and blue in 16-bit lanes, before the final shift. (Lambdas capture, so that
    // none has a plain-function form compiled without AVX2.)
    auto sums = [&](int at, __m256i u, __m256i v, __m256i& r, __m256i& g, __m256i& b) {
        const __m256i l = _mm256_add_epi16(_mm256_mulhrs_epi16(_mm256_sub_epi16(load(y + at), lumaOffset), luma),
                                           rounding);
        u = _mm256_sub_epi16(u, chromaMiddle);
        v = _mm256_sub_epi16(v, chromaMiddle);
        const __m256i green = _mm256_add_epi16(_mm256_mulhrs_epi16(u, greenFromCb), _mm256_mulhrs_epi16(v, greenFromCr));
        r = _mm256_add_epi16(l, _mm256_mulhrs_epi16(v, redFromCr));
        g = _mm256_add_epi16(l, green);
        b = _mm256_add_epi16(l, _mm256_mulhrs_epi16(u, blueFromCb));
    };
    // Pixels 0-15 and 16-31 into bytes 0-31 (packing interleaves the lanes; the permute undoes it).
    auto bytes = [&](__m256i low, __m256i high) {
        return _mm256_permute4x64_epi64(
            _mm256_packus_epi16(_mm256_srai_epi16(low, resultBits), _mm256_srai_epi16(high, resultBits)), 0xd8);
    };
    int i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i r0, g0, b0, r1, g1, b1;
        // 16 chroma samples for 32 pixels: each twice, in pixel order (the unpacks work within lanes).
        const __m256i blue = load(cb + i / 2), red = load(cr + i / 2);
        const __m256i blueLow = _mm256_unpacklo_epi16(blue, blue), blueHigh = _mm256_unpackhi_epi16(blue, blue);
        const __m256i redLow = _mm256_unpacklo_epi16(red, red), redHigh = _mm256_unpackhi_epi16(red, red);
        sums(i, _mm256_permute2x128_si256(blueLow, blueHigh, 0x20), _mm256_permute2x128_si256(redLow, redHigh, 0x20), r0,
             g0, b0);
        sums(i + 16, _mm256_permute2x128_si256(blueLow, blueHigh, 0x31), _mm256_permute2x128_si256(redLow, redHigh, 0x31),
             r1, g1, b1);
        storePixels(bytes(r0, r1), bytes(g0, g1), bytes(b0, b1), out + i);
    }
    return i;
}

// The P010 rows of tenBitLuma() and tenBitChroma() below, 16 samples at a time.
int tenBitLumaAVX2(const std::uint16_t* in, std::int16_t* out, int count)
{
    int i = 0;
    for (; i + 16 <= count; i += 16)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i),
                            _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), 1));
    return i;
}

int tenBitChromaAVX2(const std::uint16_t* in, std::int16_t* cb, std::int16_t* cr, int pairs)
{
    const __m256i low = _mm256_set1_epi32(0xffff);
    int i = 0;
    for (; i + 16 <= pairs; i += 16) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 2 * i + 16));
        // Packing works within 128-bit lanes; the permute puts the pairs back in order.
        const __m256i blue = _mm256_permute4x64_epi64(
            _mm256_packus_epi32(_mm256_and_si256(a, low), _mm256_and_si256(b, low)), 0xd8);
        const __m256i red =
            _mm256_permute4x64_epi64(_mm256_packus_epi32(_mm256_srli_epi32(a, 16), _mm256_srli_epi32(b, 16)), 0xd8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + i), _mm256_srli_epi16(blue, 1));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + i), _mm256_srli_epi16(red, 1));
    }
    return i;
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// convertSamplesAVX2() on 512-bit vectors, 64 pixels at a time, where the processor has AVX-512
// (BW): the same steps on every sample, so the same bytes.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw")
#endif
// GCC 12 takes the undefined pass-through operand inside its AVX-512 intrinsics for a read of an
// uninitialised value.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// The chroma's terms are made on its samples before each is doubled for its two pixels: half the
// multiplies of doubling the samples first, the same arithmetic on every lane (the same bytes).
template <int inputShift>
int convertSamplesAVX512(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint32_t* out,
                         int count, const NV12Drawing::Coefficients& k)
{
    const __m512i chromaMiddle = _mm512_set1_epi16(128 << 7), rounding = _mm512_set1_epi16(1 << (resultBits - 1));
    const __m512i lumaOffset = _mm512_set1_epi16(std::int16_t(k.lumaOffset << 7)), luma = _mm512_set1_epi16(k.luma);
    const __m512i redFromCr = _mm512_set1_epi16(k.redFromCr), greenFromCb = _mm512_set1_epi16(k.greenFromCb);
    const __m512i greenFromCr = _mm512_set1_epi16(k.greenFromCr), blueFromCb = _mm512_set1_epi16(k.blueFromCb);
    const __m512i opaque = _mm512_set1_epi8(char(0xff));
    const __m512i firstHalf = _mm512_setr_epi64(0, 1, 8, 9, 2, 3, 10, 11);
    const __m512i secondHalf = _mm512_setr_epi64(4, 5, 12, 13, 6, 7, 14, 15);
    const __m512i laneOrder = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    auto load = [&](const std::int16_t* p) {
        const __m512i v = _mm512_loadu_si512(p);
        return inputShift ? _mm512_slli_epi16(v, inputShift) : v;
    };
    // 32 chroma terms for 64 pixels: each twice, in pixel order (the unpacks work within lanes).
    auto twice = [&](__m512i terms, __m512i& first, __m512i& second) {
        const __m512i low = _mm512_unpacklo_epi16(terms, terms), high = _mm512_unpackhi_epi16(terms, terms);
        first = _mm512_permutex2var_epi64(low, firstHalf, high);
        second = _mm512_permutex2var_epi64(low, secondHalf, high);
    };
    auto lumaAt = [&](const std::int16_t* p) {
        return _mm512_add_epi16(_mm512_mulhrs_epi16(_mm512_sub_epi16(load(p), lumaOffset), luma), rounding);
    };
    // Pixels 0-31 and 32-63 into bytes 0-63 (packing interleaves the lanes; the permute undoes it).
    auto bytes = [&](__m512i low, __m512i high) {
        return _mm512_permutexvar_epi64(
            laneOrder, _mm512_packus_epi16(_mm512_srai_epi16(low, resultBits), _mm512_srai_epi16(high, resultBits)));
    };
    int i = 0;
    for (; i + 64 <= count; i += 64) {
        const __m512i u = _mm512_sub_epi16(load(cb + i / 2), chromaMiddle);
        const __m512i v = _mm512_sub_epi16(load(cr + i / 2), chromaMiddle);
        __m512i red0, red1, green0, green1, blue0, blue1;
        twice(_mm512_mulhrs_epi16(v, redFromCr), red0, red1);
        twice(_mm512_add_epi16(_mm512_mulhrs_epi16(u, greenFromCb), _mm512_mulhrs_epi16(v, greenFromCr)), green0,
              green1);
        twice(_mm512_mulhrs_epi16(u, blueFromCb), blue0, blue1);
        const __m512i l0 = lumaAt(y + i), l1 = lumaAt(y + i + 32);
        const __m512i r = bytes(_mm512_add_epi16(l0, red0), _mm512_add_epi16(l1, red1));
        const __m512i g = bytes(_mm512_add_epi16(l0, green0), _mm512_add_epi16(l1, green1));
        const __m512i b = bytes(_mm512_add_epi16(l0, blue0), _mm512_add_epi16(l1, blue1));
        // Four pixels of each 16 per 128-bit lane, then the lanes gathered into runs of 16 pixels.
        const __m512i bgLow = _mm512_unpacklo_epi8(b, g), bgHigh = _mm512_unpackhi_epi8(b, g);
        const __m512i raLow = _mm512_unpacklo_epi8(r, opaque), raHigh = _mm512_unpackhi_epi8(r, opaque);
        const __m512i p0 = _mm512_unpacklo_epi16(bgLow, raLow);   // pixels 0-3 of each 16
        const __m512i p1 = _mm512_unpackhi_epi16(bgLow, raLow);   // 4-7
        const __m512i p2 = _mm512_unpacklo_epi16(bgHigh, raHigh); // 8-11
        const __m512i p3 = _mm512_unpackhi_epi16(bgHigh, raHigh); // 12-15
        const __m512i t0 = _mm512_shuffle_i64x2(p0, p1, 0x44), t1 = _mm512_shuffle_i64x2(p2, p3, 0x44);
        const __m512i t2 = _mm512_shuffle_i64x2(p0, p1, 0xee), t3 = _mm512_shuffle_i64x2(p2, p3, 0xee);
        _mm512_storeu_si512(out + i, _mm512_shuffle_i64x2(t0, t1, 0x88));
        _mm512_storeu_si512(out + i + 16, _mm512_shuffle_i64x2(t0, t1, 0xdd));
        _mm512_storeu_si512(out + i + 32, _mm512_shuffle_i64x2(t2, t3, 0x88));
        _mm512_storeu_si512(out + i + 48, _mm512_shuffle_i64x2(t2, t3, 0xdd));
    }
    return i;
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif

void convertRowPair(const std::uint8_t* y0, const std::uint8_t* y1, const ChromaRow& chroma, std::uint32_t* out0,
                    std::uint32_t* out1, int pairs, const NV12Drawing::Coefficients& k)
{
    int done = 0;
#if defined(__x86_64__)
    if (NV12Drawing::vectorUnitsPresent()) done = convertRowPairAVX2(y0, y1, chroma, out0, out1, pairs, k);
#endif
    convertRowPairScalar(y0, y1, chroma, out0, out1, done, pairs, k);
}

// P010 keeps its 10 bits at the top of 16-bit words: one shift right leaves each sample with 7
// fraction bits on the 8-bit scale ((v10 << 5) = (v8 << 7)), as convertSamples() takes them.
// A row of luma, and a row of interleaved chroma split into Cb and Cr.
void tenBitLuma(const std::uint16_t* in, std::int16_t* out, int count, bool vectorUnits)
{
    int i = 0;
#if defined(__x86_64__)
    if (vectorUnits) i = tenBitLumaAVX2(in, out, count);
#endif
    for (; i < count; ++i) out[i] = std::int16_t(in[i] >> 1);
}

// convertSamples() of samples moved up `inputShift` bits as they are read (see convertSamplesAVX2()).
template <int inputShift>
void convertShiftedSamples(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr, std::uint32_t* out,
                           int count, const NV12Drawing::Coefficients& k, bool vectorUnits, bool wideVectors)
{
    int done = 0;
#if defined(__x86_64__)
    if (vectorUnits && wideVectors && NV12Drawing::wideVectorUnitsPresent())
        done = convertSamplesAVX512<inputShift>(y, cb, cr, out, count, k);
    if (vectorUnits && NV12Drawing::vectorUnitsPresent())
        done += convertSamplesAVX2<inputShift>(y + done, cb + done / 2, cr + done / 2, out + done, count - done, k);
#endif
    for (int i = done; i < count; ++i)
        out[i] = pixelFromSamples(y[i] << inputShift, cb[i / 2] << inputShift, cr[i / 2] << inputShift, k);
}

void tenBitChroma(const std::uint16_t* in, std::int16_t* cb, std::int16_t* cr, int pairs, bool vectorUnits)
{
    int i = 0;
#if defined(__x86_64__)
    if (vectorUnits) i = tenBitChromaAVX2(in, cb, cr, pairs);
#endif
    for (; i < pairs; ++i) {
        cb[i] = std::int16_t(in[2 * i] >> 1);
        cr[i] = std::int16_t(in[2 * i + 1] >> 1);
    }
}

// The chroma of row pair `row` from pixel `first` (even) on: planar rows where the picture has
// them (asking for plane 1 would interleave them first), else NV12's interleaved row.
ChromaRow chromaRowOf(const PixelBuffer& picture, int row, int first)
{
    const std::size_t chromaRow = std::size_t(row / 2);
    if (const auto* planar = picture.planarChroma())
        return {planar->cb.data + chromaRow * planar->cb.stride + std::size_t(first / 2),
                planar->cr.data + chromaRow * planar->cr.stride + std::size_t(first / 2), 1};
    const auto& cbcr = picture.plane(1);
    const std::uint8_t* at = cbcr.data + chromaRow * cbcr.stride + std::size_t(first);
    return {at, at + 1, 2};
}

} // namespace

bool NV12Drawing::vectorUnitsPresent()
{
#if defined(__x86_64__)
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
#else
    return false;
#endif
}

bool NV12Drawing::wideVectorUnitsPresent()
{
#if defined(__x86_64__)
    static const bool have = vectorUnitsPresent() && __builtin_cpu_supports("avx512f") &&
                             __builtin_cpu_supports("avx512bw");
    return have;
#else
    return false;
#endif
}

void NV12Drawing::convertSamples(const std::int16_t* y, const std::int16_t* cb, const std::int16_t* cr,
                                 std::uint32_t* out, int count, bool vectorUnits, bool wideVectors) const
{
    convertShiftedSamples<0>(y, cb, cr, out, count, k_, vectorUnits, wideVectors);
}

bool NV12Drawing::canConvert(const PixelBuffer& picture)
{
    const auto format = picture.format();
    return (format == PixelFormat::nv12VideoRange || format == PixelFormat::nv12FullRange || isTenBit(format)) &&
           picture.width() > 0 &&
           picture.height() > 0 && picture.width() % 2 == 0 && picture.height() % 2 == 0;
}

NV12Drawing::NV12Drawing(const PixelBuffer& picture)
{
    double kr = 0.2126, kb = 0.0722; // BT.709
    switch (picture.colorTags.matrix) {
    case YCbCrMatrix::bt601: kr = 0.299, kb = 0.114; break;
    case YCbCrMatrix::bt709: break;
    case YCbCrMatrix::bt2020: kr = 0.2627, kb = 0.0593; break;
    case YCbCrMatrix::unknown:
        if (picture.height() < 720) kr = 0.299, kb = 0.114;
        break;
    }
    const double kg = 1.0 - kr - kb;
    const bool full = isFullRange(picture.format());
    const double lumaScale = full ? 1.0 : 255.0 / 219.0;
    const double chromaScale = full ? 1.0 : 255.0 / 224.0;
    k_.luma = coefficient(lumaScale);
    k_.lumaOffset = full ? 0 : 16;
    k_.redFromCr = coefficient(chromaScale * 2.0 * (1.0 - kr));
    k_.greenFromCb = coefficient(-chromaScale * 2.0 * (1.0 - kb) * kb / kg);
    k_.greenFromCr = coefficient(-chromaScale * 2.0 * (1.0 - kr) * kr / kg);
    k_.blueFromCb = coefficient(chromaScale * 2.0 * (1.0 - kb));
}

NV12Drawing::TenBitRows::TenBitRows(int pairs)
    : luma0(std::size_t(2 * pairs)), luma1(std::size_t(2 * pairs)), cb(std::size_t(pairs)), cr(std::size_t(pairs))
{
}

void NV12Drawing::convertTenBitRowPair(const PixelBuffer& picture, int row, int first, int pairs, TenBitRows& rows,
                                       std::uint32_t* out0, std::uint32_t* out1) const
{
    // The samples of the two rows and their chroma row from pixel `first` on, with the matrix of
    // every other path.
    const bool vector = vectorUnitsPresent();
    auto words = [](const PixelBuffer::Plane& plane, int r, int column) {
        return reinterpret_cast<const std::uint16_t*>(plane.data + std::size_t(r) * plane.stride) + column;
    };
    if (const auto* planar = picture.planarTenBit()) {
        // The decoder's planes as they are (asking for P010's would repack them first), each sample
        // moved up as it is read: one pass, with no rows of samples in between.
        auto samples = [&](const PixelBuffer::Plane& plane, int r, int column) {
            return reinterpret_cast<const std::int16_t*>(words(plane, r, column));
        };
        const std::int16_t* cb = samples(planar->cb, row / 2, first / 2);
        const std::int16_t* cr = samples(planar->cr, row / 2, first / 2);
        convertShiftedSamples<5>(samples(planar->luma, row, first), cb, cr, out0, 2 * pairs, k_, vector, true);
        convertShiftedSamples<5>(samples(planar->luma, row + 1, first), cb, cr, out1, 2 * pairs, k_, vector, true);
        return;
    }
    const auto& luma = picture.plane(0);
    const auto& chroma = picture.plane(1);
    tenBitLuma(words(luma, row, first), rows.luma0.data(), 2 * pairs, vector);
    tenBitLuma(words(luma, row + 1, first), rows.luma1.data(), 2 * pairs, vector);
    tenBitChroma(words(chroma, row / 2, first), rows.cb.data(), rows.cr.data(), pairs, vector);
    convertSamples(rows.luma0.data(), rows.cb.data(), rows.cr.data(), out0, 2 * pairs);
    convertSamples(rows.luma1.data(), rows.cb.data(), rows.cr.data(), out1, 2 * pairs);
}

void NV12Drawing::convertRows(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride,
                              int rowBegin, int rowEnd) const
{
    rowEnd = std::min(rowEnd, picture.height());
    if (isTenBit(picture.format())) {
        TenBitRows rows(picture.planarTenBit() ? 0 : picture.width() / 2); // a decoder's planes need none
        for (int row = rowBegin & ~1; row < rowEnd; row += 2)
            convertTenBitRowPair(picture, row, 0, picture.width() / 2, rows,
                                 reinterpret_cast<std::uint32_t*>(target + std::size_t(row) * targetStride),
                                 reinterpret_cast<std::uint32_t*>(target + std::size_t(row + 1) * targetStride));
        return;
    }
    const auto& luma = picture.plane(0);
    for (int row = rowBegin & ~1; row < rowEnd; row += 2) {
        const std::uint8_t* y0 = luma.data + std::size_t(row) * luma.stride;
        const ChromaRow chroma = chromaRowOf(picture, row, 0);
        auto* out0 = reinterpret_cast<std::uint32_t*>(target + std::size_t(row) * targetStride);
        auto* out1 = reinterpret_cast<std::uint32_t*>(target + std::size_t(row + 1) * targetStride);
        convertRowPair(y0, y0 + luma.stride, chroma, out0, out1, picture.width() / 2, k_);
    }
}

void NV12Drawing::convertPart(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int x,
                              int y, int width, int height) const
{
    x = std::clamp(x, 0, picture.width());
    y = std::clamp(y, 0, picture.height());
    width = std::min(width, picture.width() - x);
    height = std::min(height, picture.height() - y);
    if (width <= 0 || height <= 0) return;
    // Whole pixel pairs (they share chroma) of whole row pairs are converted into two scratch
    // rows, and the part's own pixels copied out: an odd edge writes nothing beyond the part.
    const int first = x & ~1;
    const int pairs = (x + width - first + 1) / 2;
    std::vector<std::uint32_t> rows(std::size_t(pairs) * 4);
    const bool tenBit = isTenBit(picture.format());
    const auto& luma = tenBit ? PixelBuffer::Plane{} : picture.plane(0); // 10-bit rows are read by the pair
    std::optional<TenBitRows> tenBitRows;
    if (tenBit) tenBitRows.emplace(picture.planarTenBit() ? 0 : pairs);
    for (int row = y & ~1; row < y + height; row += 2) {
        if (tenBit) {
            convertTenBitRowPair(picture, row, first, pairs, *tenBitRows, rows.data(), rows.data() + 2 * pairs);
        } else {
            const std::uint8_t* y0 = luma.data + std::size_t(row) * luma.stride + std::size_t(first);
            const ChromaRow chroma = chromaRowOf(picture, row, first);
            convertRowPair(y0, y0 + luma.stride, chroma, rows.data(), rows.data() + 2 * pairs, pairs, k_);
        }
        for (int r = row; r < row + 2; ++r) {
            if (r < y || r >= y + height) continue;
            std::memcpy(target + std::size_t(r - y) * targetStride, rows.data() + std::size_t(r - row) * 2 * pairs + (x - first),
                        std::size_t(width) * 4);
        }
    }
}

void NV12Drawing::convertBand(const PixelBuffer& picture, std::uint8_t* target, std::size_t targetStride, int band,
                              int bands) const
{
    const int height = picture.height();
    const int begin = int(std::int64_t(height) * band / bands) & ~1;
    const int end = band + 1 == bands ? height : int(std::int64_t(height) * (band + 1) / bands) & ~1;
    convertRows(picture, target, targetStride, begin, end);
}

} // namespace velmora
