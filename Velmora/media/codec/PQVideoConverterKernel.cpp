#include "Velmora/media/codec/PQVideoConverterKernel.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELMORA_PQ_X86 1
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

// A curve cut into segments, each a polynomial in t over [0, 1]:
// c[0][s] + t (c[1][s] + t (c[2][s] + ...)) for segment s. Stored by power, then segment (at
// least 16, the rest zero), so vector code loads one power for every segment at once and picks
// each lane's from registers.
template <int Degree, int Segments>
struct Piecewise {
    float c[Degree + 1][Segments < 16 ? 16 : Segments] = {};

    // Interpolates f(segment, t) at the Chebyshev-Lobatto points of each segment: near the
    // best polynomial of the degree, and exact at both ends, so black stays black.
    template <class F>
    void fit(F f)
    {
        constexpr int n = Degree + 1;
        for (int s = 0; s < Segments; ++s) {
            double a[n][n + 1];
            for (int i = 0; i < n; ++i) {
                const double t = 0.5 - 0.5 * std::cos(std::numbers::pi * i / Degree);
                double power = 1.0;
                for (int k = 0; k < n; ++k, power *= t) a[i][k] = power;
                a[i][n] = f(s, t);
            }
            for (int i = 0; i < n; ++i) { // Gauss-Jordan with partial pivoting
                int pivot = i;
                for (int r = i + 1; r < n; ++r)
                    if (std::abs(a[r][i]) > std::abs(a[pivot][i])) pivot = r;
                std::swap(a[i], a[pivot]);
                for (int r = 0; r < n; ++r)
                    if (r != i) {
                        const double m = a[r][i] / a[i][i];
                        for (int k = i; k <= n; ++k) a[r][k] -= m * a[i][k];
                    }
            }
            for (int k = 0; k < n; ++k) c[k][s] = float(a[k][n] / a[k][k]);
        }
    }
};

} // namespace

// The OOTF and the PQ curve work on log2 of the light: the gain Ys^0.2 becomes a sum, and the
// PQ curve, smooth in log2 of its input, needs only 8 segments, few enough for one register
// per coefficient in every vector path.
struct PQVideoConverterKernel::Curves {
    Piecewise<5, 8> hlgToScene;   // HLG signal in 8 segments over [0, 1] -> scene light
    Piecewise<7, 1> log2Mantissa; // log2 m for a mantissa m in [1, 2), t = m - 1
    // log2 of display light / peak -> PQ signal: segment s covers [-6 (s + 1), -6 s], t runs
    // down from its top. Below 2^-48 of the peak the PQ code no longer changes.
    Piecewise<5, 8> pqEncode;
};

namespace {

using Curves = PQVideoConverterKernel::Curves;

// a x b + c rounded once, as an FMA instruction gives it. Without a fast fma (x86 without FMA,
// the CPUs that run this path) it is done exactly in double precision, where the library's fmaf
// would be a call each time: the product of two floats fits a double, and their sum rounded to
// odd there and then to float is rounded once (Boldo and Melquiond's round-to-odd).
inline float fusedMultiplyAdd(float a, float b, float c)
{
#ifdef FP_FAST_FMAF
    return std::fma(a, b, c);
#else
    const double product = double(a) * double(b);
    const double sum = product + double(c);
    const double partOfC = sum - product; // Knuth's two-sum: the rounding error of the sum, exactly
    const double error = (product - (sum - partOfC)) + (double(c) - partOfC);
    // Inexact and even: one step towards the exact sum makes it odd. Without branches, which
    // would go either way at random.
    const auto bits = std::bit_cast<std::uint64_t>(sum);
    const std::uint64_t inexactEven = std::uint64_t(error != 0) & ~bits & 1;
    const std::uint64_t step = 2 * std::uint64_t((error > 0) == (sum > 0)) - 1;
    return float(std::bit_cast<double>(bits + (step & (0 - inexactEven))));
#endif
}

// Horner's rule with a fused multiply-add at each step: one rounding per step, the same in every
// path (FMA instructions in the vector paths). Half the operations of a multiply and an add.
template <int D, class Coefficient>
float horner(Coefficient coefficient, float t)
{
    float r = coefficient(D);
    for (int k = D - 1; k >= 0; --k) r = fusedMultiplyAdd(r, t, coefficient(k));
    return r;
}

template <int D, int S>
float evaluate(const Piecewise<D, S>& p, int segment, float t)
{
    return horner<D>([&](int k) { return p.c[k][segment]; }, t);
}

constexpr int mantissaMask = 0x7fffff;
constexpr int oneBits = 0x3f800000; // 1.0f
constexpr float ootfExponent = float(1.2 - 1.0);     // system gamma less one
constexpr int pqOctavesPerSegment = 6;
constexpr float pqSegmentsPerOctave = float(-1.0 / pqOctavesPerSegment); // negated: light at or below the peak

float sceneLight(const Curves& c, float e)
{
    const float s = std::clamp(e, 0.0f, 1.0f) * 8.0f;
    const int segment = std::min(int(s), 7);
    return evaluate(c.hlgToScene, segment, s - float(segment));
}

// log2 v = e + log2 m for v = m x 2^e. Zero (and anything below) comes out at -127 or less.
float log2Of(const Curves& c, float v)
{
    const int bits = std::bit_cast<int>(v);
    const float t = std::bit_cast<float>((bits & mantissaMask) | oneBits) - 1.0f;
    return float((bits >> 23) - 127) + evaluate(c.log2Mantissa, 0, t);
}

// The OOTF's gain Ys^0.2 as a term of log2 display light.
float ootfLevel(const Curves& c, float ys) { return log2Of(c, ys) * ootfExponent; }

float pqSignal(const Curves& c, float level)
{
    const float u = std::clamp(level * pqSegmentsPerOctave, 0.0f, 8.0f);
    const int segment = std::min(int(u), 7);
    return evaluate(c.pqEncode, segment, u - float(segment));
}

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

void pixelsPortable(const Curves& c, const LumaRow& row, int from, int to)
{
    for (int x = from; x < to; ++x) {
        const int cb = row.blendCb[x >> 1] + row.blendCb[(x + 1) >> 1] - chromaCentre8;
        const int cr = row.blendCr[x >> 1] + row.blendCr[(x + 1) >> 1] - chromaCentre8;
        const float y = float((row.luma[x] >> 6) - 64) * lumaStep, cbF = float(cb), crF = float(cr);
        const float rs = sceneLight(c, y + crF * crToR);
        const float gs = sceneLight(c, (y - crF * crToG) - cbF * cbToG);
        const float bs = sceneLight(c, y + cbF * cbToB);
        const float level = ootfLevel(c, krF * rs + kgF * gs + kbF * bs);
        const float r = pqSignal(c, log2Of(c, rs) + level), g = pqSignal(c, log2Of(c, gs) + level),
                    b = pqSignal(c, log2Of(c, bs) + level);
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

#if VELMORA_PQ_X86
// The same steps as above, eight at a time; what does not fill eight is left to the
// portable loops, which give the same results.
#define AVX2 __attribute__((target("avx2,fma")))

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

// Each lane's coefficient from a table of 8 segments held in a register.
AVX2 inline __m256 pick8(const float* table, __m256i segment)
{
    return _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), segment);
}

// The portable horner() above, unrolled.
template <class Coefficient, int... K>
AVX2 inline __m256 horner(Coefficient coefficient, __m256 t, std::integer_sequence<int, K...>)
{
    constexpr int d = sizeof...(K);
    __m256 r = coefficient(d);
    ((r = _mm256_fmadd_ps(r, t, coefficient(d - 1 - K))), ...);
    return r;
}

template <int D, int S>
AVX2 inline __m256 evaluate(const Piecewise<D, S>& p, __m256i segment, __m256 t)
{
    static_assert(S == 8);
    return horner([&](int k) AVX2 { return pick8(p.c[k], segment); }, t, std::make_integer_sequence<int, D>{});
}

template <int D>
AVX2 inline __m256 evaluate(const Piecewise<D, 1>& p, __m256 t)
{
    return horner([&](int k) AVX2 { return _mm256_set1_ps(p.c[k][0]); }, t, std::make_integer_sequence<int, D>{});
}

AVX2 inline __m256 sceneLight(const Curves& c, __m256 e)
{
    const __m256 s = _mm256_mul_ps(_mm256_min_ps(_mm256_max_ps(e, _mm256_setzero_ps()), _mm256_set1_ps(1.0f)), _mm256_set1_ps(8.0f));
    const __m256i segment = _mm256_min_epi32(_mm256_cvttps_epi32(s), _mm256_set1_epi32(7));
    return evaluate(c.hlgToScene, segment, _mm256_sub_ps(s, _mm256_cvtepi32_ps(segment)));
}

AVX2 inline __m256 log2Of(const Curves& c, __m256 v)
{
    const __m256i bits = _mm256_castps_si256(v);
    const __m256 m = _mm256_castsi256_ps(_mm256_or_si256(_mm256_and_si256(bits, _mm256_set1_epi32(mantissaMask)), _mm256_set1_epi32(oneBits)));
    const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srai_epi32(bits, 23), _mm256_set1_epi32(127)));
    return _mm256_add_ps(e, evaluate(c.log2Mantissa, _mm256_sub_ps(m, _mm256_set1_ps(1.0f))));
}

// Inlined by force: as a call it costs a spill of every vector register in the pixel loop.
AVX2 __attribute__((always_inline)) inline __m256 pqSignal(const Curves& c, __m256 level)
{
    const __m256 u = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(level, _mm256_set1_ps(pqSegmentsPerOctave)), _mm256_setzero_ps()),
                                   _mm256_set1_ps(8.0f));
    const __m256i segment = _mm256_min_epi32(_mm256_cvttps_epi32(u), _mm256_set1_epi32(7));
    return evaluate(c.pqEncode, segment, _mm256_sub_ps(u, _mm256_cvtepi32_ps(segment)));
}

AVX2 inline __m256 times(__m256 a, float b) { return _mm256_mul_ps(a, _mm256_set1_ps(b)); }

// Each curve is a long chain of dependent steps, and a pixel runs seven of them. So a row goes
// through in blocks of pixels, one step at a time over the block with the values in between
// kept in small arrays: each step is then a short loop of independent iterations that the CPU
// overlaps, where one pass per pixel would wait on each chain in turn.
AVX2 void pixelsAvx2(const Curves& c, const LumaRow& row, int count)
{
    constexpr int lanes = 8, block = 256;
    alignas(32) float rgb[3][block]; // R'G'B', then scene light, then log2 display light
    alignas(32) float level[block];  // the OOTF's term of log2 display light
    int x = 0;
    while (x + lanes <= count) {
        const int n = std::min(block, (count - x) / lanes * lanes);
        for (int i = 0; i < n; i += lanes) {
            const int at = x + i;
            const __m256 cb = _mm256_cvtepi32_ps(chromaUp(row.blendCb, at / 2)), cr = _mm256_cvtepi32_ps(chromaUp(row.blendCr, at / 2));
            const __m128i luma = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.luma + at)), 6);
            const __m256 y = times(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_cvtepu16_epi32(luma), _mm256_set1_epi32(64))), lumaStep);
            _mm256_store_ps(rgb[0] + i, _mm256_add_ps(y, times(cr, crToR)));
            _mm256_store_ps(rgb[1] + i, _mm256_sub_ps(_mm256_sub_ps(y, times(cr, crToG)), times(cb, cbToG)));
            _mm256_store_ps(rgb[2] + i, _mm256_add_ps(y, times(cb, cbToB)));
        }
        for (auto& channel : rgb)
            for (int i = 0; i < n; i += lanes) _mm256_store_ps(channel + i, sceneLight(c, _mm256_load_ps(channel + i)));
        for (int i = 0; i < n; i += lanes) {
            const __m256 ys = weightedSum(_mm256_load_ps(rgb[0] + i), _mm256_load_ps(rgb[1] + i), _mm256_load_ps(rgb[2] + i));
            _mm256_store_ps(level + i, times(log2Of(c, ys), ootfExponent));
        }
        for (auto& channel : rgb)
            for (int i = 0; i < n; i += lanes)
                _mm256_store_ps(channel + i, _mm256_add_ps(log2Of(c, _mm256_load_ps(channel + i)), _mm256_load_ps(level + i)));
        for (auto& channel : rgb)
            for (int i = 0; i < n; i += lanes) _mm256_store_ps(channel + i, pqSignal(c, _mm256_load_ps(channel + i)));
        for (int i = 0; i < n; i += lanes) {
            const int at = x + i;
            const __m256 r = _mm256_load_ps(rgb[0] + i), g = _mm256_load_ps(rgb[1] + i), b = _mm256_load_ps(rgb[2] + i);
            const __m256 y2 = weightedSum(r, g, b);
            const __m256i codes = _mm256_slli_epi32(code10(y2, 876.0f, 64.0f, 64.0f, 940.0f), 6);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row.lumaOut + at),
                             _mm_packus_epi32(_mm256_castsi256_si128(codes), _mm256_extracti128_si256(codes, 1)));
            __m256 dCb = _mm256_sub_ps(b, y2), dCr = _mm256_sub_ps(r, y2);
            if (!row.first) {
                dCb = _mm256_add_ps(_mm256_loadu_ps(row.sumCb + at), dCb);
                dCr = _mm256_add_ps(_mm256_loadu_ps(row.sumCr + at), dCr);
            }
            _mm256_storeu_ps(row.sumCb + at, dCb);
            _mm256_storeu_ps(row.sumCr + at, dCr);
        }
        x += n;
    }
    pixelsPortable(c, row, x, count);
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

// Sixteen at a time: the same operations again.
#define AVX512 __attribute__((target("avx512f")))
// GCC 12 takes the undefined pass-through operand inside its AVX-512 intrinsics for a read of
// an uninitialised value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Arithmetic through the explicit-rounding forms, which the compiler never fuses into FMA: a
// fused multiply-add rounds differently, so it is used only where the portable path has one.
AVX512 inline __m512 mul(__m512 a, __m512 b) { return _mm512_mul_round_ps(a, b, _MM_FROUND_CUR_DIRECTION); }
AVX512 inline __m512 add(__m512 a, __m512 b) { return _mm512_add_round_ps(a, b, _MM_FROUND_CUR_DIRECTION); }
AVX512 inline __m512 sub(__m512 a, __m512 b) { return _mm512_sub_round_ps(a, b, _MM_FROUND_CUR_DIRECTION); }

AVX512 inline __m512 pick16(const float* table, __m512i segment) { return _mm512_permutexvar_ps(segment, _mm512_loadu_ps(table)); }

// The portable horner() above, unrolled.
template <class Coefficient, int... K>
AVX512 inline __m512 horner(Coefficient coefficient, __m512 t, std::integer_sequence<int, K...>)
{
    constexpr int d = sizeof...(K);
    __m512 r = coefficient(d);
    ((r = _mm512_fmadd_ps(r, t, coefficient(d - 1 - K))), ...);
    return r;
}

template <int D, int S>
AVX512 inline __m512 evaluate(const Piecewise<D, S>& p, __m512i segment, __m512 t)
{
    static_assert(S <= 16);
    return horner([&](int k) AVX512 { return pick16(p.c[k], segment); }, t, std::make_integer_sequence<int, D>{});
}

AVX512 inline __m512 set(float v) { return _mm512_set1_ps(v); }
AVX512 inline __m512i set(int v) { return _mm512_set1_epi32(v); }

AVX512 inline __m512 sceneLight(const Curves& c, __m512 e)
{
    const __m512 s = mul(_mm512_min_ps(_mm512_max_ps(e, _mm512_setzero_ps()), set(1.0f)), set(8.0f));
    const __m512i segment = _mm512_min_epi32(_mm512_cvttps_epi32(s), set(7));
    return evaluate(c.hlgToScene, segment, sub(s, _mm512_cvtepi32_ps(segment)));
}

AVX512 inline __m512 log2Of(const Curves& c, __m512 v)
{
    const __m512i bits = _mm512_castps_si512(v);
    const __m512 m = _mm512_castsi512_ps(_mm512_or_si512(_mm512_and_si512(bits, set(mantissaMask)), set(oneBits)));
    const __m512 e = _mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_srai_epi32(bits, 23), set(127)));
    const auto& p = c.log2Mantissa;
    return add(e, horner([&](int k) AVX512 { return _mm512_set1_ps(p.c[k][0]); }, sub(m, set(1.0f)), std::make_integer_sequence<int, 7>{}));
}

AVX512 inline __m512 pqSignal(const Curves& c, __m512 level)
{
    const __m512 u = _mm512_min_ps(_mm512_max_ps(mul(level, set(pqSegmentsPerOctave)), _mm512_setzero_ps()), set(8.0f));
    const __m512i segment = _mm512_min_epi32(_mm512_cvttps_epi32(u), set(7));
    return evaluate(c.pqEncode, segment, sub(u, _mm512_cvtepi32_ps(segment)));
}

AVX512 inline __m512 weightedSum(__m512 r, __m512 g, __m512 b)
{
    return add(add(mul(set(krF), r), mul(set(kgF), g)), mul(set(kbF), b));
}

// Chroma in eighths of a code for pixels 2j .. 2j + 15, as chromaUp() above.
AVX512 inline __m512 chromaUp16(const int* blend, int j)
{
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blend + j));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blend + j + 1));
    const __m512i order = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
    const __m512i up = _mm512_permutex2var_epi32(_mm512_castsi256_si512(_mm256_add_epi32(a, a)), order,
                                                 _mm512_castsi256_si512(_mm256_add_epi32(a, b)));
    return _mm512_cvtepi32_ps(_mm512_sub_epi32(up, set(chromaCentre8)));
}

// In blocks of pixels, one step at a time over the block, as pixelsAvx2().
AVX512 void pixelsAvx512(const Curves& c, const LumaRow& row, int count)
{
    constexpr int lanes = 16, block = 256;
    alignas(64) float rgb[3][block];
    alignas(64) float level[block];
    int x = 0;
    while (x + lanes <= count) {
        const int n = std::min(block, (count - x) / lanes * lanes);
        for (int i = 0; i < n; i += lanes) {
            const int at = x + i;
            const __m512 cb = chromaUp16(row.blendCb, at / 2), cr = chromaUp16(row.blendCr, at / 2);
            const __m256i luma = _mm256_srli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.luma + at)), 6);
            const __m512 y = mul(_mm512_cvtepi32_ps(_mm512_sub_epi32(_mm512_cvtepu16_epi32(luma), set(64))), set(lumaStep));
            _mm512_store_ps(rgb[0] + i, add(y, mul(cr, set(crToR))));
            _mm512_store_ps(rgb[1] + i, sub(sub(y, mul(cr, set(crToG))), mul(cb, set(cbToG))));
            _mm512_store_ps(rgb[2] + i, add(y, mul(cb, set(cbToB))));
        }
        for (auto& channel : rgb)
            for (int i = 0; i < n; i += lanes) _mm512_store_ps(channel + i, sceneLight(c, _mm512_load_ps(channel + i)));
        for (int i = 0; i < n; i += lanes) {
            const __m512 ys = weightedSum(_mm512_load_ps(rgb[0] + i), _mm512_load_ps(rgb[1] + i), _mm512_load_ps(rgb[2] + i));
            _mm512_store_ps(level + i, mul(log2Of(c, ys), set(ootfExponent)));
        }
        for (auto& channel : rgb)
            for (int i = 0; i < n; i += lanes)
                _mm512_store_ps(channel + i, add(log2Of(c, _mm512_load_ps(channel + i)), _mm512_load_ps(level + i)));
        for (auto& channel : rgb)
            for (int i = 0; i < n; i += lanes) _mm512_store_ps(channel + i, pqSignal(c, _mm512_load_ps(channel + i)));
        for (int i = 0; i < n; i += lanes) {
            const int at = x + i;
            const __m512 r = _mm512_load_ps(rgb[0] + i), g = _mm512_load_ps(rgb[1] + i), b = _mm512_load_ps(rgb[2] + i);
            const __m512 y2 = weightedSum(r, g, b);
            const __m512 q = _mm512_min_ps(_mm512_max_ps(add(mul(y2, set(876.0f)), set(64.0f)), set(64.0f)), set(940.0f));
            const __m512i codes = _mm512_slli_epi32(_mm512_cvttps_epi32(add(q, set(0.5f))), 6);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.lumaOut + at), _mm512_cvtepi32_epi16(codes));
            __m512 dCb = sub(b, y2), dCr = sub(r, y2);
            if (!row.first) {
                dCb = add(_mm512_loadu_ps(row.sumCb + at), dCb);
                dCr = add(_mm512_loadu_ps(row.sumCr + at), dCr);
            }
            _mm512_storeu_ps(row.sumCb + at, dCb);
            _mm512_storeu_ps(row.sumCr + at, dCr);
        }
        x += n;
    }
    pixelsPortable(c, row, x, count);
}
#pragma GCC diagnostic pop
#undef AVX512
#endif

// The three steps of a row pair in one instruction set, each over a whole row.
struct Steps {
    void (*blendChroma)(const std::uint16_t* near, const std::uint16_t* far, int* cb, int* cr, int count);
    void (*pixels)(const Curves& c, const LumaRow& row, int count);
    void (*chromaDown)(const float* sumCb, const float* sumCr, std::uint16_t* out, int count);
};

constexpr Steps portableSteps{
    [](const std::uint16_t* near, const std::uint16_t* far, int* cb, int* cr, int count) {
        blendChromaPortable(near, far, cb, cr, 0, count);
    },
    [](const Curves& c, const LumaRow& row, int count) { pixelsPortable(c, row, 0, count); },
    [](const float* sumCb, const float* sumCr, std::uint16_t* out, int count) { chromaDownPortable(sumCb, sumCr, out, 0, count); },
};
#if VELMORA_PQ_X86
constexpr Steps avx2Steps{blendChromaAvx2, pixelsAvx2, chromaDownAvx2};
constexpr Steps avx512Steps{blendChromaAvx2, pixelsAvx512, chromaDownAvx2};
#endif

} // namespace

PQVideoConverterKernel::PQVideoConverterKernel()
{
    auto curves = std::make_unique<Curves>();
    curves->hlgToScene.fit([](int s, double t) { return hlgInverseOetf((s + t) / 8.0); });
    curves->log2Mantissa.fit([](int, double t) { return std::log2(1.0 + t); });
    curves->pqEncode.fit([](int s, double t) {
        return pqInverseEotf(std::exp2(-pqOctavesPerSegment * (s + t)) * hlgPeak / pqPeak);
    });
    curves_ = std::move(curves);
}

PQVideoConverterKernel::~PQVideoConverterKernel() = default;

PQVideoConverterKernel::Instructions PQVideoConverterKernel::fastest()
{
#if VELMORA_PQ_X86
    __builtin_cpu_init(); // in case this runs before the CPU model is read at start-up
    if (__builtin_cpu_supports("avx512f")) return Instructions::avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return Instructions::avx2;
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
    instructions = std::min(instructions, fastest());
    const Steps* steps = &portableSteps;
#if VELMORA_PQ_X86
    if (instructions == Instructions::avx2) steps = &avx2Steps;
    if (instructions == Instructions::avx512) steps = &avx512Steps;
#endif
    for (int pr = firstPairRow; pr < endPairRow; ++pr) {
        const std::uint16_t* near = row(in.plane(1), pr);
        for (int k = 0; k < 2; ++k) {
            const std::uint16_t* far = row(in.plane(1), std::clamp(k == 0 ? pr - 1 : pr + 1, 0, chromaRows - 1));
            steps->blendChroma(near, far, blendCb.data(), blendCr.data(), cw);
            blendCb[std::size_t(cw)] = blendCb[std::size_t(cw) - 1];
            blendCr[std::size_t(cw)] = blendCr[std::size_t(cw) - 1];
            steps->pixels(*curves_, {row(in.plane(0), 2 * pr + k), blendCb.data(), blendCr.data(), row(out.plane(0), 2 * pr + k),
                                     sumCb.data() + 1, sumCr.data() + 1, k == 0},
                          w);
        }
        sumCb[0] = sumCb[1];
        sumCr[0] = sumCr[1];
        steps->chromaDown(sumCb.data() + 1, sumCr.data() + 1, row(out.plane(1), pr), cw);
    }
}

} // namespace velmora
