#include "Velmora/media/PQVideoConverterKernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_PQ_AVX2 1
#endif

namespace velmora {
namespace {

// BT.2020 non-constant-luminance luma weights.
constexpr double kr = 0.2627, kb = 0.0593, kg = 1.0 - kr - kb;
constexpr float krF = float(kr), kgF = float(kg), kbF = float(kb);

// HLG read as a display of this peak, PQ written in absolute cd/m².
constexpr double hlgPeak = 1000.0, pqPeak = 10000.0;

// BT.2100 HLG inverse OETF: non-linear signal to normalised scene light.
double hlgInverseOetf(double e)
{
    constexpr double a = 0.17883277, b = 1.0 - 4.0 * a, c = 0.55991073;
    return e <= 0.5 ? e * e / 3.0 : (std::exp((e - c) / a) + b) / 12.0;
}

// SMPTE ST 2084 inverse EOTF: display light in units of 10000 cd/m² to the PQ signal.
double pqInverseEotf(double y)
{
    constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0, c1 = 3424.0 / 4096.0,
                     c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double p = std::pow(std::max(y, 0.0), m1);
    return std::pow((c1 + c2 * p) / (1.0 + c3 * p), m2);
}

// R'G'B' from the 10-bit luma code less 64 and chroma brought up in eighths of a code, less
// the centre.
constexpr float lumaStep = float(1.0 / 876.0);
constexpr float crToR = float(2.0 * (1.0 - kr) / (896.0 * 8.0));
constexpr float cbToB = float(2.0 * (1.0 - kb) / (896.0 * 8.0));
constexpr float crToG = float(2.0 * kr * (1.0 - kr) / kg / (896.0 * 8.0));
constexpr float cbToG = float(2.0 * kb * (1.0 - kb) / kg / (896.0 * 8.0));
constexpr int chromaCentre8 = 512 * 8;

// Tables interpolate linearly: each entry holds the value at its point and the step to the
// next, and the bits below the index give the fraction of the way there.
using Entry = PQVideoConverterKernel::Entry;

inline float interpolate(const Entry* table, int index, float fraction)
{
    return table[index].value + table[index].step * fraction;
}

// The HLG signal, clamped to [0, 1], in 4096 steps and the fraction of one.
constexpr int hlgSteps = 4096;

// A table over the positive floats, indexed by the float's own bits: the exponent and the top
// mantissa bits give the entry, the other mantissa bits the fraction. Entries are evenly
// spaced in relative terms, which suits gamma curves that are steep near black. Values
// outside [2^lowestExponent, 2) read the nearest end.
struct FloatBitsIndex {
    int mantissaBits;
    int lowestExponent;

    constexpr int shift() const { return 23 - mantissaBits; }
    constexpr int base() const { return (127 + lowestExponent) << mantissaBits; }
    constexpr int size() const { return (1 - lowestExponent) << mantissaBits; }
    constexpr int lowestBits() const { return base() << shift(); }
    constexpr int highestBits() const { return ((base() + size()) << shift()) - 1; }
    constexpr float fractionScale() const { return 1.0f / float(1 << shift()); }
    float at(int entry) const { return std::bit_cast<float>((entry + base()) << shift()); }
    float operator()(const Entry* table, float x) const
    {
        const int bits = std::clamp(std::bit_cast<int>(x), lowestBits(), highestBits());
        return interpolate(table, (bits >> shift()) - base(), float(bits & ((1 << shift()) - 1)) * fractionScale());
    }
};
// Interpolated, a relative step of 1/64 is within 1e-5 of Ys^0.2 and one of 1/256 within
// 0.003 codes of PQ.
constexpr FloatBitsIndex gainIndex{6, -40};
constexpr FloatBitsIndex pqIndex{7, -40};

// Output codes: clamped to the range, then rounded half up.
inline int code10(float v, float scale, float offset, float lo, float hi)
{
    return int(std::clamp(v * scale + offset, lo, hi) + 0.5f);
}
// Chroma out: the [1 2 1] / 8 filter over the sums of the two rows, scaled to codes.
constexpr float cbOutScale = float(0.125 * 896.0 / (2.0 * (1.0 - kb)));
constexpr float crOutScale = float(0.125 * 896.0 / (2.0 * (1.0 - kr)));

// One luma row's work: its 10-bit samples, the chroma of its row blended vertically
// (3 x own pair's row + 1 x the neighbour's, per chroma column, repeated once past the end),
// and where its new luma and its chroma differences (B - Y, R - Y, summed over the pair) go.
struct LumaRow {
    const std::uint16_t* luma;
    const int* blendCb;
    const int* blendCr;
    std::uint16_t* lumaOut;
    float* sumCb;
    float* sumCr;
    bool first; // the upper row of the pair writes the sums, the lower one adds to them
};

void blendChromaPortable(const std::uint16_t* near, const std::uint16_t* far, int* cb, int* cr, int from, int to)
{
    for (int i = from; i < to; ++i) {
        cb[i] = 3 * (near[2 * i] >> 6) + (far[2 * i] >> 6);
        cr[i] = 3 * (near[2 * i + 1] >> 6) + (far[2 * i + 1] >> 6);
    }
}

void pixelsPortable(const PQVideoConverterKernel::Tables& t, const LumaRow& row, int from, int to)
{
    for (int x = from; x < to; ++x) {
        const int cb = row.blendCb[x >> 1] + row.blendCb[(x + 1) >> 1] - chromaCentre8;
        const int cr = row.blendCr[x >> 1] + row.blendCr[(x + 1) >> 1] - chromaCentre8;
        const float y = float((row.luma[x] >> 6) - 64) * lumaStep, cbF = float(cb), crF = float(cr);
        const Entry* hlg = t.hlgToScene.data();
        auto scene = [hlg](float e) {
            const float steps = std::clamp(e, 0.0f, 1.0f) * float(hlgSteps);
            const int i = int(steps);
            return interpolate(hlg, i, steps - float(i));
        };
        const float rs = scene(y + crF * crToR), gs = scene((y - crF * crToG) - cbF * cbToG), bs = scene(y + cbF * cbToB);
        const float ys = krF * rs + kgF * gs + kbF * bs;
        const float gain = gainIndex(t.ootfGain.data(), ys);
        const float r = pqIndex(t.pqEncode.data(), rs * gain);
        const float g = pqIndex(t.pqEncode.data(), gs * gain);
        const float b = pqIndex(t.pqEncode.data(), bs * gain);
        const float y2 = krF * r + kgF * g + kbF * b;
        row.lumaOut[x] = std::uint16_t(code10(y2, 876.0f, 64.0f, 64.0f, 940.0f) << 6);
        row.sumCb[x] = row.first ? b - y2 : row.sumCb[x] + (b - y2);
        row.sumCr[x] = row.first ? r - y2 : row.sumCr[x] + (r - y2);
    }
}

// `sumCb` and `sumCr` hold the sample left of the first pixel at index -1.
void chromaDownPortable(const float* sumCb, const float* sumCr, std::uint16_t* out, int from, int to)
{
    for (int i = from; i < to; ++i) {
        const float cb = (sumCb[2 * i - 1] + sumCb[2 * i] * 2.0f) + sumCb[2 * i + 1];
        const float cr = (sumCr[2 * i - 1] + sumCr[2 * i] * 2.0f) + sumCr[2 * i + 1];
        out[2 * i] = std::uint16_t(code10(cb, cbOutScale, 512.0f, 64.0f, 960.0f) << 6);
        out[2 * i + 1] = std::uint16_t(code10(cr, crOutScale, 512.0f, 64.0f, 960.0f) << 6);
    }
}

#if VELMORA_PQ_AVX2
// The same steps as above, eight at a time; what does not fill eight is left to the
// portable loops, which give the same results.
#define AVX2 __attribute__((target("avx2")))

AVX2 inline __m256i clampInt(__m256i v, int lo, int hi)
{
    return _mm256_min_epi32(_mm256_max_epi32(v, _mm256_set1_epi32(lo)), _mm256_set1_epi32(hi));
}

AVX2 inline __m256 weightedSum(__m256 r, __m256 g, __m256 b)
{
    return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(krF), r), _mm256_mul_ps(_mm256_set1_ps(kgF), g)),
                         _mm256_mul_ps(_mm256_set1_ps(kbF), b));
}

AVX2 inline __m256i code10(__m256 v, float scale, float offset, float lo, float hi)
{
    const __m256 q = _mm256_add_ps(_mm256_mul_ps(v, _mm256_set1_ps(scale)), _mm256_set1_ps(offset));
    const __m256 clamped = _mm256_min_ps(_mm256_max_ps(q, _mm256_set1_ps(lo)), _mm256_set1_ps(hi));
    return _mm256_cvttps_epi32(_mm256_add_ps(clamped, _mm256_set1_ps(0.5f)));
}

AVX2 void blendChromaAvx2(const std::uint16_t* near, const std::uint16_t* far, int* cb, int* cr, int count)
{
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i n = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + 2 * i)), 6);
        const __m256i f = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + 2 * i)), 6);
        const __m256i v = _mm256_add_epi16(_mm256_add_epi16(n, _mm256_add_epi16(n, n)), f);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + i), _mm256_and_si256(v, _mm256_set1_epi32(0xffff)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + i), _mm256_srli_epi32(v, 16));
    }
    blendChromaPortable(near, far, cb, cr, i, count);
}

// Chroma in eighths of a code for pixels 2j .. 2j + 7: the sample itself on even pixels, the
// sum with the next one on odd ones (a blended row counts each sample twice over).
AVX2 inline __m256i chromaUp(const int* blend, int j)
{
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blend + j));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blend + j + 1));
    const __m128i even = _mm_add_epi32(a, a), odd = _mm_add_epi32(a, b);
    return _mm256_sub_epi32(_mm256_set_m128i(_mm_unpackhi_epi32(even, odd), _mm_unpacklo_epi32(even, odd)),
                            _mm256_set1_epi32(chromaCentre8));
}

// Eight interpolated lookups. The entries are fetched with scalar loads: on the CPUs we
// measured, that is about twice as fast as the AVX2 gather instruction.
AVX2 inline __m128i entryPair(const Entry* table, std::int32_t i, std::int32_t j)
{
    return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + i)),
                              _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + j)));
}

AVX2 inline __m256 lookup(const Entry* table, __m256i index, __m256 fraction)
{
    alignas(32) std::int32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at), index);
    const __m256 a = _mm256_castsi256_ps(_mm256_set_m128i(entryPair(table, at[2], at[3]), entryPair(table, at[0], at[1])));
    const __m256 b = _mm256_castsi256_ps(_mm256_set_m128i(entryPair(table, at[6], at[7]), entryPair(table, at[4], at[5])));
    // Within each 128-bit half the shuffle takes four values (or steps) in the order 0 1 4 5 |
    // 2 3 6 7; the permute puts the middle 64-bit pairs back in order.
    const __m256 value = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xd8));
    const __m256 step = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xdd)), 0xd8));
    return _mm256_add_ps(value, _mm256_mul_ps(step, fraction));
}

AVX2 inline __m256 sceneLight(const Entry* hlg, __m256 e)
{
    const __m256 steps = _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(e, _mm256_setzero_ps()), _mm256_set1_ps(1.0f)),
                                       _mm256_set1_ps(float(hlgSteps)));
    const __m256i i = _mm256_cvttps_epi32(steps);
    return lookup(hlg, i, _mm256_sub_ps(steps, _mm256_cvtepi32_ps(i)));
}

AVX2 inline __m256 lookup(const FloatBitsIndex& index, const Entry* table, __m256 x)
{
    const __m256i bits = clampInt(_mm256_castps_si256(x), index.lowestBits(), index.highestBits());
    const __m256 fraction = _mm256_mul_ps(
        _mm256_cvtepi32_ps(_mm256_and_si256(bits, _mm256_set1_epi32((1 << index.shift()) - 1))), _mm256_set1_ps(index.fractionScale()));
    return lookup(table, _mm256_sub_epi32(_mm256_srli_epi32(bits, index.shift()), _mm256_set1_epi32(index.base())), fraction);
}

AVX2 inline __m256 times(__m256 a, float b) { return _mm256_mul_ps(a, _mm256_set1_ps(b)); }

AVX2 void pixelsAvx2(const PQVideoConverterKernel::Tables& t, const LumaRow& row, int count)
{
    int x = 0;
    for (; x + 8 <= count; x += 8) {
        const __m256i cb = chromaUp(row.blendCb, x / 2), cr = chromaUp(row.blendCr, x / 2);
        const __m128i luma = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.luma + x)), 6);
        const __m256 y = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu16_epi32(luma), _mm256_set1_epi32(64))),
                                       _mm256_set1_ps(lumaStep));
        const __m256 cbF = _mm256_cvtepi32_ps(cb), crF = _mm256_cvtepi32_ps(cr);
        const Entry* hlg = t.hlgToScene.data();
        const __m256 rs = sceneLight(hlg, _mm256_add_ps(y, times(crF, crToR)));
        const __m256 gs = sceneLight(hlg, _mm256_sub_ps(_mm256_sub_ps(y, times(crF, crToG)), times(cbF, cbToG)));
        const __m256 bs = sceneLight(hlg, _mm256_add_ps(y, times(cbF, cbToB)));
        const __m256 gain = lookup(gainIndex, t.ootfGain.data(), weightedSum(rs, gs, bs));
        const __m256 r = lookup(pqIndex, t.pqEncode.data(), _mm256_mul_ps(rs, gain));
        const __m256 g = lookup(pqIndex, t.pqEncode.data(), _mm256_mul_ps(gs, gain));
        const __m256 b = lookup(pqIndex, t.pqEncode.data(), _mm256_mul_ps(bs, gain));
        const __m256 y2 = weightedSum(r, g, b);
        const __m256i codes = _mm256_slli_epi32(code10(y2, 876.0f, 64.0f, 64.0f, 940.0f), 6);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row.lumaOut + x),
                         _mm_packus_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1)));
        __m256 dCb = _mm256_sub_ps(b, y2), dCr = _mm256_sub_ps(r, y2);
        if (!row.first) {
            dCb = _mm256_add_ps(_mm256_loadu_ps(row.sumCb + x), dCb);
            dCr = _mm256_add_ps(_mm256_loadu_ps(row.sumCr + x), dCr);
        }
        _mm256_storeu_ps(row.sumCb + x, dCb);
        _mm256_storeu_ps(row.sumCr + x, dCr);
    }
    pixelsPortable(t, row, x, count);
}

// The even-indexed and odd-indexed of the 16 floats at `p`, each in order.
AVX2 inline void deinterleave(const float* p, __m256& even, __m256& odd)
{
    const __m256 a = _mm256_loadu_ps(p), b = _mm256_loadu_ps(p + 8);
    even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xd8));
    odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xdd)), 0xd8));
}

AVX2 inline __m256i chromaDown(const float* sum, int i, float scale)
{
    __m256 centre, right, left, unused;
    deinterleave(sum + 2 * i, centre, right);
    deinterleave(sum + 2 * i - 1, left, unused);
    const __m256 v = _mm256_add_ps(_mm256_add_ps(left, _mm256_mul_ps(centre, _mm256_set1_ps(2.0f))), right);
    return code10(v, scale, 512.0f, 64.0f, 960.0f);
}

AVX2 void chromaDownAvx2(const float* sumCb, const float* sumCr, std::uint16_t* out, int count)
{
    int i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256i cb = chromaDown(sumCb, i, cbOutScale), cr = chromaDown(sumCr, i, crOutScale);
        const __m256i pairs = _mm256_or_si256(_mm256_slli_epi32(cb, 6), _mm256_slli_epi32(cr, 22));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * i), pairs);
    }
    chromaDownPortable(sumCb, sumCr, out, i, count);
}
#undef AVX2
#endif

// The three steps of a row pair in one instruction set, each over a whole row.
struct Steps {
    void (*blendChroma)(const std::uint16_t* near, const std::uint16_t* far, int* cb, int* cr, int count);
    void (*pixels)(const PQVideoConverterKernel::Tables& t, const LumaRow& row, int count);
    void (*chromaDown)(const float* sumCb, const float* sumCr, std::uint16_t* out, int count);
};

constexpr Steps portableSteps{
    [](const std::uint16_t* near, const std::uint16_t* far, int* cb, int* cr, int count) {
        blendChromaPortable(near, far, cb, cr, 0, count);
    },
    [](const PQVideoConverterKernel::Tables& t, const LumaRow& row, int count) { pixelsPortable(t, row, 0, count); },
    [](const float* sumCb, const float* sumCr, std::uint16_t* out, int count) { chromaDownPortable(sumCb, sumCr, out, 0, count); },
};
#if VELMORA_PQ_AVX2
constexpr Steps avx2Steps{blendChromaAvx2, pixelsAvx2, chromaDownAvx2};
#endif

} // namespace

PQVideoConverterKernel::PQVideoConverterKernel()
{
    // Entry i of `table` is f at point(i), with the step to f at point(i + 1).
    auto fill = [](std::vector<Entry>& table, int size, auto point, auto f) {
        table.resize(std::size_t(size));
        for (int i = 0; i < size; ++i) {
            const double here = f(point(i)), next = f(point(i + 1));
            table[std::size_t(i)] = {float(here), float(next - here)};
        }
    };
    fill(tables_.hlgToScene, hlgSteps + 1, [](int i) { return std::min(1.0, double(i) / hlgSteps); }, hlgInverseOetf);
    fill(tables_.ootfGain, gainIndex.size(), [](int i) { return double(gainIndex.at(i)); },
         [](double ys) { return std::pow(ys, 1.2 - 1.0); });
    // Black channels (display light 0) are common, and PQ's black is not that of 2^-40: the first
    // entry starts from 0.
    fill(tables_.pqEncode, pqIndex.size(), [](int i) { return i == 0 ? 0.0 : double(pqIndex.at(i)); },
         [](double display) { return pqInverseEotf(display * hlgPeak / pqPeak); });
}

PQVideoConverterKernel::Instructions PQVideoConverterKernel::fastest()
{
#if VELMORA_PQ_AVX2
    if (__builtin_cpu_supports("avx2")) return Instructions::avx2;
#endif
    return Instructions::portable;
}

void PQVideoConverterKernel::convertRows(const PixelBuffer& in, PixelBuffer& out, int firstPairRow, int endPairRow,
                                         Instructions instructions) const
{
    const int w = in.width(), chromaRows = in.height() / 2, cw = w / 2;
    auto row = [](const PixelBuffer::Plane& plane, int r) {
        return reinterpret_cast<std::uint16_t*>(plane.data + std::size_t(r) * plane.stride);
    };
    // One chroma column past the end repeats the last; one sum before the start repeats the first.
    std::vector<int> blendCb(std::size_t(cw) + 1), blendCr(std::size_t(cw) + 1);
    std::vector<float> sumCb(std::size_t(w) + 1), sumCr(std::size_t(w) + 1);
    const Steps& steps =
#if VELMORA_PQ_AVX2
        instructions == Instructions::avx2 && fastest() == Instructions::avx2 ? avx2Steps :
#endif
                                                                               portableSteps;
    for (int pr = firstPairRow; pr < endPairRow; ++pr) {
        const std::uint16_t* near = row(in.plane(1), pr);
        for (int k = 0; k < 2; ++k) {
            const std::uint16_t* far = row(in.plane(1), std::clamp(k == 0 ? pr - 1 : pr + 1, 0, chromaRows - 1));
            steps.blendChroma(near, far, blendCb.data(), blendCr.data(), cw);
            blendCb[std::size_t(cw)] = blendCb[std::size_t(cw) - 1];
            blendCr[std::size_t(cw)] = blendCr[std::size_t(cw) - 1];
            steps.pixels(tables_, {row(in.plane(0), 2 * pr + k), blendCb.data(), blendCr.data(), row(out.plane(0), 2 * pr + k),
                                   sumCb.data() + 1, sumCr.data() + 1, k == 0},
                         w);
        }
        sumCb[0] = sumCb[1];
        sumCr[0] = sumCr[1];
        steps.chromaDown(sumCb.data() + 1, sumCr.data() + 1, row(out.plane(1), pr), cw);
    }
}

} // namespace velmora
