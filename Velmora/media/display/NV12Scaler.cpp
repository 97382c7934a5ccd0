#include "Velmora/media/display/NV12Scaler.h"

#include "Velmora/media/codec/ParallelRows.h"
#include "Velmora/media/display/NV12Drawing.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <tuple>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora {
namespace {

// Samples between the passes carry 7 fraction bits, as NV12Drawing takes them: a whole 8-bit
// value v is v << 7, at most 32640. Weights carry 14 fraction bits; each pass sums its products in
// 32 bits and rounds once, so a flat field stays flat however many samples a window holds. The
// portable and vector forms take exactly these steps.
constexpr int weightOne = 1 << 14;

// A horizontal filter of at most 4 taps, else of whole blocks of 8: the widths the vector form reads
// in one load an output sample.
NV12Scaler::Filter horizontalTent(int sources, int outputs, double step, double origin)
{
    auto filter = NV12Scaler::tent(sources, outputs, step, origin, weightOne, 4);
    return filter.taps <= 4 ? filter : NV12Scaler::tent(sources, outputs, step, origin, weightOne, 8);
}

// For a filter of 4 taps: for each pair of output samples, the byte shuffle that takes both
// windows out of the 16 bytes (8 samples) at the pair's first sample. Windows of 4 taps start at
// most 3 samples apart, so this holds; empty (the portable form's) should one not.
std::vector<std::uint8_t> pairShuffles(const NV12Scaler::Filter& filter)
{
    if (filter.taps != 4) return {};
    const std::size_t outputs = filter.first.size();
    std::vector<std::uint8_t> shuffles((outputs + 1) / 2 * 16);
    for (std::size_t x = 0; x + 1 < outputs; x += 2) {
        const int apart = filter.first[x + 1] - filter.first[x];
        if (apart < 0 || apart > 4) return {};
        for (int b = 0; b < 8; ++b) {
            shuffles[x * 8 + std::size_t(b)] = std::uint8_t(b);
            shuffles[x * 8 + 8 + std::size_t(b)] = std::uint8_t(2 * apart + b);
        }
    }
    return shuffles;
}

// A run of output pairs that repeat every three source samples with the same weights (a shrink
// by exactly 1.5, 1080 to 720: windows of at most 3 taps): pair k's windows start at
// start + 3k and start + 3k + apart. Outputs [begin, end), found around the middle output; empty
// when they would not fill one block of 16.
struct PairRun {
    int begin = 0, end = 0;
    int start = 0, apart = 0;
    // For the vector form, per 128-bit lane of 8 samples (two pairs, windows at samples 0, apart, 3
    // and 3 + apart): the bytes of each output's taps 0 and 1, of its tap 2 and a zero, and the weights
    // beside them.
    std::uint8_t firstTwo[32] = {}, third[32] = {};
    std::int16_t firstTwoWeights[16] = {}, thirdWeights[16] = {};
};

PairRun findRepeatingPairs(const NV12Scaler::Filter& filter)
{
    PairRun run;
    const int pairs = int(filter.first.size()) / 2;
    if (filter.taps != 4 || pairs < 1) return run;
    auto weightsOf = [&](int output) { return filter.weights.data() + std::size_t(output) * 4; };
    const int middle = pairs / 2;
    run.start = filter.first[std::size_t(2 * middle)] - 3 * middle;
    run.apart = filter.first[std::size_t(2 * middle + 1)] - filter.first[std::size_t(2 * middle)];
    const std::int16_t* even = weightsOf(2 * middle);
    const std::int16_t* odd = weightsOf(2 * middle + 1);
    if (run.apart < 0 || run.apart > 2 || even[3] != 0 || odd[3] != 0) return run;
    auto matches = [&](int k) {
        return filter.first[std::size_t(2 * k)] == run.start + 3 * k &&
               filter.first[std::size_t(2 * k + 1)] == run.start + 3 * k + run.apart &&
               std::equal(even, even + 4, weightsOf(2 * k)) && std::equal(odd, odd + 4, weightsOf(2 * k + 1));
    };
    int first = middle, last = middle + 1;
    while (first > 0 && matches(first - 1)) --first;
    while (last < pairs && matches(last)) ++last;
    if (last - first < 8) return {};
    run.begin = 2 * first;
    run.end = 2 * last;
    const int window[4] = {0, run.apart, 3, 3 + run.apart};
    for (int lane = 0; lane < 2; ++lane)
        for (int j = 0; j < 4; ++j) {
            const int at = 16 * lane + 4 * j, sample = window[j];
            const std::int16_t* weights = j % 2 == 0 ? even : odd;
            for (int b = 0; b < 4; ++b) run.firstTwo[at + b] = std::uint8_t(2 * sample + b);
            run.third[at] = std::uint8_t(2 * (sample + 2));
            run.third[at + 1] = std::uint8_t(2 * (sample + 2) + 1);
            run.third[at + 2] = run.third[at + 3] = 0x80; // a zero
            run.firstTwoWeights[8 * lane + 2 * j] = weights[0];
            run.firstTwoWeights[8 * lane + 2 * j + 1] = weights[1];
            run.thirdWeights[8 * lane + 2 * j] = weights[2];
        }
    return run;
}

// One output row's source rows: where each starts and its weight.
struct RowTaps {
    std::vector<const std::uint8_t*> rows; // one more than `count` (the last row again, at zero weight)
    std::vector<std::int16_t> weights;
    std::vector<std::int32_t> pairedWeights; // weights t and t + 1 in the low and high half of one
    int count = 0;
};

// 8-bit samples times 14-bit weights, to 7 fraction bits.
inline std::int16_t verticalSum(int sum) { return std::int16_t((sum + (1 << 6)) >> 7); }

void verticalSamplesPortable(const RowTaps& taps, std::int16_t* out, int begin, int end)
{
    for (int x = begin; x < end; ++x) {
        int sum = 0;
        for (int t = 0; t < taps.count; ++t) sum += taps.rows[t][x] * taps.weights[t];
        out[x] = verticalSum(sum);
    }
}

void verticalChromaPortable(const RowTaps& taps, std::int16_t* cb, std::int16_t* cr, int begin, int end)
{
    for (int x = begin; x < end; ++x) {
        int sumCb = 0, sumCr = 0;
        for (int t = 0; t < taps.count; ++t) {
            sumCb += taps.rows[t][2 * x] * taps.weights[t];
            sumCr += taps.rows[t][2 * x + 1] * taps.weights[t];
        }
        cb[x] = verticalSum(sumCb);
        cr[x] = verticalSum(sumCr);
    }
}

// P010's samples (10 bits at the top of 16-bit words) shifted once to 7 fraction bits, times 14-bit
// weights, back to 7 fraction bits. Word step * x + offset of each row: luma (1, 0), or the Cb (2,
// 0) and Cr (2, 1) of interleaved chroma.
// A decoder's planar 10-bit samples (`lowBits`: in the low ten bits of each word) move five bits up
// to the same 7 fraction bits.
inline int tenBitSample(const std::uint8_t* row, int word, bool lowBits)
{
    std::uint16_t v;
    std::memcpy(&v, row + 2 * std::size_t(word), 2);
    return lowBits ? v << 5 : v >> 1;
}

inline std::int16_t tenBitVerticalSum(int sum) { return std::int16_t((sum + (1 << 13)) >> 14); }

void verticalTenBitPortable(const RowTaps& taps, std::int16_t* out, int begin, int end, int step, int offset,
                            bool lowBits = false)
{
    for (int x = begin; x < end; ++x) {
        int sum = 0;
        for (int t = 0; t < taps.count; ++t)
            sum += tenBitSample(taps.rows[t], step * x + offset, lowBits) * taps.weights[t];
        out[x] = tenBitVerticalSum(sum);
    }
}

void horizontalPortable(const NV12Scaler::Filter& filter, const std::int16_t* in, std::int16_t* out, int begin,
                        int end)
{
    for (int x = begin; x < end; ++x) {
        const std::int16_t* samples = in + filter.first[std::size_t(x)];
        const std::int16_t* weights = filter.weights.data() + std::size_t(x) * std::size_t(filter.taps);
        int sum = 0;
        for (int t = 0; t < filter.taps; ++t) sum += samples[t] * weights[t];
        out[x] = std::int16_t((sum + (1 << 13)) >> 14);
    }
}

#if defined(__x86_64__)
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
// The forms below return how far they got; the portable forms finish the row.

// Rows are taken two at a time: their samples interleaved meet the two weights in one
// multiply-add. Unpacking within lanes leaves pixels 0-3 | 8-11 in `low` and 4-7 | 12-15 in
// `high`, which the final pack puts back in order. The rows come in pairs (an odd count's last
// pairs with its own row at zero weight); a count of rows fixed at compile time (`fixedCount`,
// 0 for any) keeps the row pointers and weights in registers, and pairs an odd count's last row
// with zeros instead of reading a row again (a shrink by 1.5 reads three rows).
template <int fixedCount, typename Samples>
void verticalPairs(const RowTaps& taps, int x, const Samples& samples, __m256i& low, __m256i& high)
{
    low = high = _mm256_setzero_si256();
    const int pairs = fixedCount > 0 ? (fixedCount + 1) / 2 : (taps.count + 1) / 2;
    for (int p = 0; p < pairs; ++p) {
        const bool alone = fixedCount > 0 && 2 * p + 1 == fixedCount;
        const __m256i a = samples(taps.rows[std::size_t(2 * p)] + x);
        const __m256i b = alone ? _mm256_setzero_si256() : samples(taps.rows[std::size_t(2 * p + 1)] + x);
        const __m256i weights = _mm256_set1_epi32(taps.pairedWeights[std::size_t(p)]);
        low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), weights));
        high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), weights));
    }
}

// Sums of 8-bit samples (7 fraction bits to drop) or of 10-bit ones already at 7 (14 to drop).
template <int shift = 7>
__m256i verticalSums(__m256i low, __m256i high)
{
    const __m256i rounding = _mm256_set1_epi32(1 << (shift - 1));
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(low, rounding), shift),
                              _mm256_srai_epi32(_mm256_add_epi32(high, rounding), shift));
}

template <int fixedCount>
int verticalSamplesAVX2(const RowTaps& taps, std::int16_t* out, int begin, int width)
{
    auto samples = [&](const std::uint8_t* at) {
        return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    };
    int x = begin;
    for (; x + 16 <= width; x += 16) {
        __m256i low, high;
        verticalPairs<fixedCount>(taps, x, samples, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), verticalSums(low, high));
    }
    return x;
}

template <int fixedCount>
int verticalChromaAVX2(const RowTaps& taps, std::int16_t* cb, std::int16_t* cr, int width)
{
    const __m256i lowBytes = _mm256_set1_epi16(0xff);
    auto pairs = [&](const std::uint8_t* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); };
    auto blue = [&](const std::uint8_t* at) { return _mm256_and_si256(pairs(at), lowBytes); };
    auto red = [&](const std::uint8_t* at) { return _mm256_srli_epi16(pairs(at), 8); };
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i low, high;
        verticalPairs<fixedCount>(taps, 2 * x, blue, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), verticalSums(low, high));
        verticalPairs<fixedCount>(taps, 2 * x, red, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), verticalSums(low, high));
    }
    return x;
}

// P010 rows, 16 samples at a time: luma words, or 16 pairs of interleaved chroma split into Cb and
// Cr (packing works within 128-bit lanes; the permute puts the pairs back in order).
// With `lowBits`, a decoder's planar 10-bit row: its samples move five bits up instead.
template <int fixedCount, bool lowBits = false>
int verticalTenBitAVX2(const RowTaps& taps, std::int16_t* out, int begin, int width)
{
    auto samples = [&](const std::uint8_t* at) {
        const __m256i words = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        return lowBits ? _mm256_slli_epi16(words, 5) : _mm256_srli_epi16(words, 1);
    };
    int x = begin;
    for (; x + 16 <= width; x += 16) {
        __m256i low, high;
        verticalPairs<fixedCount>(taps, 2 * x, samples, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), verticalSums<14>(low, high));
    }
    return x;
}

template <int fixedCount>
int verticalTenBitChromaAVX2(const RowTaps& taps, std::int16_t* cb, std::int16_t* cr, int width)
{
    const __m256i lowWords = _mm256_set1_epi32(0xffff);
    auto words = [&](const std::uint8_t* at, int i) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at) + i);
    };
    auto blue = [&](const std::uint8_t* at) {
        const __m256i packed = _mm256_packus_epi32(_mm256_and_si256(words(at, 0), lowWords),
                                                   _mm256_and_si256(words(at, 1), lowWords));
        return _mm256_srli_epi16(_mm256_permute4x64_epi64(packed, 0xd8), 1);
    };
    auto red = [&](const std::uint8_t* at) {
        const __m256i packed =
            _mm256_packus_epi32(_mm256_srli_epi32(words(at, 0), 16), _mm256_srli_epi32(words(at, 1), 16));
        return _mm256_srli_epi16(_mm256_permute4x64_epi64(packed, 0xd8), 1);
    };
    int x = 0;
    for (; x + 16 <= width; x += 16) {
        __m256i low, high;
        verticalPairs<fixedCount>(taps, 4 * x, blue, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), verticalSums<14>(low, high));
        verticalPairs<fixedCount>(taps, 4 * x, red, low, high);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), verticalSums<14>(low, high));
    }
    return x;
}

// The forms above for a count of rows fixed at compile time where it is small.
template <typename Form>
int byRowCount(int count, const Form& form)
{
    switch (count) {
    case 1: return form(std::integral_constant<int, 1>{});
    case 2: return form(std::integral_constant<int, 2>{});
    case 3: return form(std::integral_constant<int, 3>{});
    case 4: return form(std::integral_constant<int, 4>{});
    case 5: return form(std::integral_constant<int, 5>{});
    case 6: return form(std::integral_constant<int, 6>{});
    case 7: return form(std::integral_constant<int, 7>{});
    case 8: return form(std::integral_constant<int, 8>{});
    default: return form(std::integral_constant<int, 0>{});
    }
}

int verticalTenBitAVX2(const RowTaps& taps, std::int16_t* out, int begin, int width, bool lowBits)
{
    if (lowBits)
        return byRowCount(taps.count, [&](auto count) {
            return verticalTenBitAVX2<decltype(count)::value, true>(taps, out, begin, width);
        });
    return byRowCount(taps.count,
                      [&](auto count) { return verticalTenBitAVX2<decltype(count)::value>(taps, out, begin, width); });
}

int verticalTenBitChromaAVX2(const RowTaps& taps, std::int16_t* cb, std::int16_t* cr, int width)
{
    return byRowCount(taps.count,
                      [&](auto count) { return verticalTenBitChromaAVX2<decltype(count)::value>(taps, cb, cr, width); });
}

int verticalSamplesAVX2(const RowTaps& taps, std::int16_t* out, int begin, int width)
{
    switch (taps.count) {
    case 1: return verticalSamplesAVX2<1>(taps, out, begin, width);
    case 2: return verticalSamplesAVX2<2>(taps, out, begin, width);
    case 3: return verticalSamplesAVX2<3>(taps, out, begin, width);
    case 4: return verticalSamplesAVX2<4>(taps, out, begin, width);
    case 5: return verticalSamplesAVX2<5>(taps, out, begin, width);
    case 6: return verticalSamplesAVX2<6>(taps, out, begin, width);
    case 7: return verticalSamplesAVX2<7>(taps, out, begin, width);
    case 8: return verticalSamplesAVX2<8>(taps, out, begin, width);
    default: return verticalSamplesAVX2<0>(taps, out, begin, width);
    }
}

int verticalChromaAVX2(const RowTaps& taps, std::int16_t* cb, std::int16_t* cr, int width)
{
    switch (taps.count) {
    case 1: return verticalChromaAVX2<1>(taps, cb, cr, width);
    case 2: return verticalChromaAVX2<2>(taps, cb, cr, width);
    case 3: return verticalChromaAVX2<3>(taps, cb, cr, width);
    case 4: return verticalChromaAVX2<4>(taps, cb, cr, width);
    case 5: return verticalChromaAVX2<5>(taps, cb, cr, width);
    case 6: return verticalChromaAVX2<6>(taps, cb, cr, width);
    case 7: return verticalChromaAVX2<7>(taps, cb, cr, width);
    case 8: return verticalChromaAVX2<8>(taps, cb, cr, width);
    default: return verticalChromaAVX2<0>(taps, cb, cr, width);
    }
}

// 16 output samples at a time. Each output sample's window (`chunks` blocks of 8 taps) meets its
// weights in one multiply-add a block; pixels i and i + 4 of a group of 8 share a register, so that
// the horizontal adds leave the 8 sums in order. The block count is fixed at compile time, so the
// sums stay in registers.
template <int chunks>
int horizontalAVX2(const NV12Scaler::Filter& filter, const std::int16_t* in, std::int16_t* out, int begin, int width)
{
    constexpr int taps = chunks * 8;
    const int* first = filter.first.data();
    const std::int16_t* weights = filter.weights.data();
    const __m256i rounding = _mm256_set1_epi32(1 << 13);
    auto both = [&](const std::int16_t* low, const std::int16_t* high) {
        return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(low))),
                                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(high)), 1);
    };
    auto pair = [&](int a) {
        const std::int16_t* samplesLow = in + first[a];
        const std::int16_t* samplesHigh = in + first[a + 4];
        const std::int16_t* weightsLow = weights + std::size_t(a) * taps;
        const std::int16_t* weightsHigh = weightsLow + 4 * taps;
        __m256i sum = _mm256_madd_epi16(both(samplesLow, samplesHigh), both(weightsLow, weightsHigh));
        for (int chunk = 8; chunk < taps; chunk += 8)
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(both(samplesLow + chunk, samplesHigh + chunk),
                                                          both(weightsLow + chunk, weightsHigh + chunk)));
        return sum;
    };
    auto eight = [&](int x) {
        const __m256i all = _mm256_hadd_epi32(_mm256_hadd_epi32(pair(x), pair(x + 1)),
                                              _mm256_hadd_epi32(pair(x + 2), pair(x + 3)));
        return _mm256_srai_epi32(_mm256_add_epi32(all, rounding), 14);
    };
    int x = begin;
    for (; x + 16 <= width; x += 16) {
        const __m256i packed = _mm256_packs_epi32(eight(x), eight(x + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(packed, 0xd8));
    }
    return x;
}

// Windows of 4 taps (a growth, or a shrink by up to 2): four output samples' windows fill a
// register, and their weights lie in memory as one. Each pair's two windows come out of one
// 16-byte load by the pair's byte shuffle (see pairShuffles()).
int horizontalFourTapsAVX2(const NV12Scaler::Filter& filter, const std::uint8_t* shuffles, const std::int16_t* in,
                           std::int16_t* out, int begin, int width)
{
    const int* first = filter.first.data();
    const std::int16_t* weights = filter.weights.data();
    const __m256i rounding = _mm256_set1_epi32(1 << 13);
    // Sums 0-3 of the 16 in `packed` order lie as 32-bit pairs 0, 4, 1, 5, ...: back in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    auto sixteenBytes = [&](int x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + first[x])); };
    auto four = [&](int x) { // pixel x + i's two partial sums in 32-bit lanes 2i and 2i + 1
        const __m256i samples = _mm256_shuffle_epi8(
            _mm256_inserti128_si256(_mm256_castsi128_si256(sixteenBytes(x)), sixteenBytes(x + 2), 1),
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(shuffles + 8 * x)));
        return _mm256_madd_epi16(samples, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weights + 4 * x)));
    };
    auto eight = [&](int x) { // pixels x .. x + 7 as pairs: 0 1 4 5 | 2 3 6 7
        return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(four(x), four(x + 4)), rounding), 14);
    };
    int x = begin; // even: the shuffles go by pairs
    for (; x + 16 <= width; x += 16) {
        const __m256i packed = _mm256_packs_epi32(eight(x), eight(x + 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permutevar8x32_epi32(packed, order));
    }
    return x;
}

// A run of repeating pairs (see PairRun), 16 output samples at a time from `run.begin`: the weights
// stay in registers and each 128-bit lane's one load of 8 samples holds two pairs' windows, which
// two byte shuffles lay out beside each output's weights. The sums are the general form's, and so
// are the bytes.
int repeatingPairsAVX2(const PairRun& run, const std::int16_t* in, std::int16_t* out, int begin)
{
    const __m256i rounding = _mm256_set1_epi32(1 << 13);
    auto load = [&](const void* at) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)); };
    const __m256i shuffleFirstTwo = load(run.firstTwo), shuffleThird = load(run.third);
    const __m256i weightsFirstTwo = load(run.firstTwoWeights), weightsThird = load(run.thirdWeights);
    auto lane = [&](int pair) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + (run.start + 3 * pair))); };
    auto eight = [&](int pair) { // outputs 2 * pair .. + 7, in order
        const __m256i samples = _mm256_inserti128_si256(_mm256_castsi128_si256(lane(pair)), lane(pair + 2), 1);
        const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(samples, shuffleFirstTwo), weightsFirstTwo),
                                             _mm256_madd_epi16(_mm256_shuffle_epi8(samples, shuffleThird), weightsThird));
        return _mm256_srai_epi32(_mm256_add_epi32(sum, rounding), 14);
    };
    auto sixteen = [&](int x) {
        const __m256i packed = _mm256_packs_epi32(eight(x / 2), eight(x / 2 + 4));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_permute4x64_epi64(packed, 0xd8));
    };
    int x = begin; // even, within the run
    for (; x + 16 <= run.end; x += 16) sixteen(x);
    // The last part of a block again as a whole block ending with the run (the same bytes over
    // again), rather than output by output in the portable form.
    if (x < run.end) sixteen(run.end - 16);
    return run.end;
}

int horizontalAVX2(const NV12Scaler::Filter& filter, const std::vector<std::uint8_t>& shuffles, const std::int16_t* in,
                   std::int16_t* out, int begin, int width)
{
    switch (filter.taps) {
    case 4: return shuffles.empty() ? begin : horizontalFourTapsAVX2(filter, shuffles.data(), in, out, begin, width);
    case 8: return horizontalAVX2<1>(filter, in, out, begin, width);
    case 16: return horizontalAVX2<2>(filter, in, out, begin, width);
    case 24: return horizontalAVX2<3>(filter, in, out, begin, width);
    case 32: return horizontalAVX2<4>(filter, in, out, begin, width);
    default: return begin; // shrunk more than 16 times: the portable form's
    }
}
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// The vertical pass and the repeating pairs again on 512-bit vectors, where the processor has
// AVX-512 (BW): twice the samples an instruction, with the AVX2 forms' sums in the same order (the
// unpacks and packs work within 128-bit lanes alike), so the same bytes. They return how far they
// got; the AVX2 and portable forms finish the row.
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
// `samples(row, x)`: 32 samples of a row from sample x on, with 7 fraction bits; `shift` the
// fraction bits the sums drop (7 for 8-bit samples, 14 for 10-bit ones already at 7).
template <int fixedCount, int shift, typename Samples>
int verticalAVX512(const RowTaps& taps, std::int16_t* out, int width, const Samples& samples)
{
    const __m512i rounding = _mm512_set1_epi32(1 << (shift - 1));
    const int pairs = fixedCount > 0 ? (fixedCount + 1) / 2 : (taps.count + 1) / 2;
    int x = 0;
    for (; x + 32 <= width; x += 32) {
        __m512i low = _mm512_setzero_si512(), high = _mm512_setzero_si512();
        for (int p = 0; p < pairs; ++p) {
            const bool alone = fixedCount > 0 && 2 * p + 1 == fixedCount;
            const __m512i a = samples(2 * p, x);
            const __m512i b = alone ? _mm512_setzero_si512() : samples(2 * p + 1, x);
            const __m512i weights = _mm512_set1_epi32(taps.pairedWeights[std::size_t(p)]);
            low = _mm512_add_epi32(low, _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), weights));
            high = _mm512_add_epi32(high, _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), weights));
        }
        _mm512_storeu_si512(out + x, _mm512_packs_epi32(_mm512_srai_epi32(_mm512_add_epi32(low, rounding), shift),
                                                        _mm512_srai_epi32(_mm512_add_epi32(high, rounding), shift)));
    }
    return x;
}

template <int fixedCount>
int verticalSamplesAVX512(const RowTaps& taps, std::int16_t* out, int width)
{
    return verticalAVX512<fixedCount, 7>(taps, out, width, [&](int row, int x) {
        return _mm512_cvtepu8_epi16(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(taps.rows[std::size_t(row)] + x)));
    });
}

// A row of 10-bit words (P010's luma, or with `lowBits` a decoder's planar row), as
// verticalTenBitAVX2() takes it.
template <int fixedCount, bool lowBits>
int verticalTenBitAVX512(const RowTaps& taps, std::int16_t* out, int width)
{
    return verticalAVX512<fixedCount, 14>(taps, out, width, [&](int row, int x) {
        const __m512i words = _mm512_loadu_si512(taps.rows[std::size_t(row)] + 2 * std::size_t(x));
        return lowBits ? _mm512_slli_epi16(words, 5) : _mm512_srli_epi16(words, 1);
    });
}

int verticalSamplesAVX512(const RowTaps& taps, std::int16_t* out, int width)
{
    switch (taps.count) {
    case 1: return verticalSamplesAVX512<1>(taps, out, width);
    case 2: return verticalSamplesAVX512<2>(taps, out, width);
    case 3: return verticalSamplesAVX512<3>(taps, out, width);
    case 4: return verticalSamplesAVX512<4>(taps, out, width);
    case 5: return verticalSamplesAVX512<5>(taps, out, width);
    case 6: return verticalSamplesAVX512<6>(taps, out, width);
    case 7: return verticalSamplesAVX512<7>(taps, out, width);
    case 8: return verticalSamplesAVX512<8>(taps, out, width);
    default: return verticalSamplesAVX512<0>(taps, out, width);
    }
}

int verticalTenBitAVX512(const RowTaps& taps, std::int16_t* out, int width, bool lowBits)
{
    if (lowBits)
        return byRowCount(taps.count,
                          [&](auto count) { return verticalTenBitAVX512<decltype(count)::value, true>(taps, out, width); });
    return byRowCount(taps.count,
                      [&](auto count) { return verticalTenBitAVX512<decltype(count)::value, false>(taps, out, width); });
}

// repeatingPairsAVX2() on four 128-bit lanes: 16 outputs a step, lane k holding pairs p + 2k and
// p + 2k + 1, whose 8 samples one word permute takes from a single load (masked to the 26 samples
// the lanes read, so it reads no further than the AVX2 form). Runs shorter than 32 outputs are
// left to that form.
int repeatingPairsAVX512(const PairRun& run, const std::int16_t* in, std::int16_t* out)
{
    if (run.end - run.begin < 32) return run.begin;
    alignas(64) static constexpr std::int16_t spread[32] = {0,  1,  2,  3,  4,  5,  6,  7,  6,  7,  8,
                                                            9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                                                            18, 19, 18, 19, 20, 21, 22, 23, 24, 25};
    alignas(64) static constexpr std::int64_t order[8] = {0, 2, 4, 6, 1, 3, 5, 7};
    const __m512i rounding = _mm512_set1_epi32(1 << 13);
    auto fourLanes = [&](const void* at) {
        return _mm512_broadcast_i64x4(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
    };
    const __m512i shuffleFirstTwo = fourLanes(run.firstTwo), shuffleThird = fourLanes(run.third);
    const __m512i weightsFirstTwo = fourLanes(run.firstTwoWeights), weightsThird = fourLanes(run.thirdWeights);
    const __m512i lanes = _mm512_load_si512(spread), pairOrder = _mm512_load_si512(order);
    auto sixteen = [&](int pair) { // outputs 2 * pair .. + 15 as lanes of four
        const __m512i loaded = _mm512_maskz_loadu_epi16(__mmask32(0x03ffffff), in + (run.start + 3 * pair));
        const __m512i samples = _mm512_permutexvar_epi16(lanes, loaded);
        const __m512i sum =
            _mm512_add_epi32(_mm512_madd_epi16(_mm512_shuffle_epi8(samples, shuffleFirstTwo), weightsFirstTwo),
                             _mm512_madd_epi16(_mm512_shuffle_epi8(samples, shuffleThird), weightsThird));
        return _mm512_srai_epi32(_mm512_add_epi32(sum, rounding), 14);
    };
    auto thirtyTwo = [&](int x) {
        const __m512i packed = _mm512_packs_epi32(sixteen(x / 2), sixteen(x / 2 + 8));
        _mm512_storeu_si512(out + x, _mm512_permutexvar_epi64(pairOrder, packed));
    };
    int x = run.begin;
    for (; x + 32 <= run.end; x += 32) thirtyTwo(x);
    if (x < run.end) thirtyTwo(run.end - 32); // as the AVX2 form ends its run
    return run.end;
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

} // namespace

std::pair<int, int> NV12Scaler::repeatingPairs(const Filter& filter)
{
    const PairRun run = findRepeatingPairs(filter);
    return {run.begin, run.end};
}

NV12Scaler::Filter NV12Scaler::tent(int sources, int outputs, double step, double origin, int one, int tapsMultiple)
{
    Filter filter;
    filter.one = one;
    const double radius = std::max(1.0, step);
    std::vector<std::vector<double>> windows(static_cast<std::size_t>(outputs)); // weights from first[i] on
    filter.first.resize(std::size_t(outputs));
    int longest = 1;
    for (int i = 0; i < outputs; ++i) {
        const double centre = origin + (i + 0.5) * step - 0.5;
        // Samples strictly inside the tent; those past an edge count as the edge sample.
        const int low = int(std::floor(centre - radius)) + 1, high = int(std::ceil(centre + radius)) - 1;
        const int first = std::clamp(low, 0, sources - 1), last = std::clamp(high, 0, sources - 1);
        auto& window = windows[std::size_t(i)];
        window.assign(std::size_t(last - first + 1), 0.0);
        for (int j = low; j <= high; ++j)
            window[std::size_t(std::clamp(j, 0, sources - 1) - first)] += std::max(0.0, 1.0 - std::abs(j - centre) / radius);
        filter.first[std::size_t(i)] = first;
        longest = std::max(longest, last - first + 1);
    }
    filter.taps = (longest + tapsMultiple - 1) / tapsMultiple * tapsMultiple;
    filter.weights.assign(std::size_t(outputs) * std::size_t(filter.taps), 0);
    for (int i = 0; i < outputs; ++i) {
        const auto& window = windows[std::size_t(i)];
        double total = 0;
        for (double w : window) total += w;
        std::int16_t* weights = filter.weights.data() + std::size_t(i) * std::size_t(filter.taps);
        int sum = 0;
        std::size_t largest = 0;
        std::vector<int> fixed(window.size());
        for (std::size_t t = 0; t < window.size(); ++t) {
            fixed[t] = int(std::lround(window[t] / total * one));
            sum += fixed[t];
            if (window[t] > window[largest]) largest = t;
        }
        fixed[largest] += one - sum; // the weights sum to exactly one
        std::copy(fixed.begin(), fixed.end(), weights);
    }
    return filter;
}

namespace {

// Outputs [first, first + count) of `filter`.
NV12Scaler::Filter part(NV12Scaler::Filter filter, int first, int count)
{
    if (first == 0 && count == int(filter.first.size())) return filter;
    const auto taps = std::size_t(filter.taps);
    filter.first.erase(filter.first.begin() + first + count, filter.first.end());
    filter.first.erase(filter.first.begin(), filter.first.begin() + first);
    filter.weights.erase(filter.weights.begin() + std::ptrdiff_t((std::size_t(first) + std::size_t(count)) * taps),
                         filter.weights.end());
    filter.weights.erase(filter.weights.begin(), filter.weights.begin() + std::ptrdiff_t(std::size_t(first) * taps));
    return filter;
}

} // namespace

struct NV12Scaler::Plan {
    std::tuple<int, int, int, int, int, int> key;
    // The whole picture's filters, kept while the key holds: a view repainting small parts of it
    // between whole pictures (its controls) cuts them again rather than working them out afresh.
    Filter wholeLumaAcross, wholeChromaAcross, wholeLumaDown, wholeChromaDown;
    Part visible;
    // The filters start a column early when the part starts on the second pixel of a pair, so
    // that every pixel takes its pair's chroma as in the whole picture; that column is not drawn.
    int shift = 0;
    std::optional<NV12Drawing> drawing;
    Filter lumaAcross, chromaAcross, lumaDown, chromaDown;
    std::vector<std::uint8_t> lumaShuffles, chromaShuffles; // pairShuffles() of the horizontal filters
    PairRun lumaRun, chromaRun;                             // findRepeatingPairs() of the horizontal filters
};

struct NV12Scaler::Band {
    // A row filtered vertically, at the part's columns; the rest holds what earlier rows or parts
    // left there (zeros at first), which the horizontal pass reads only at zero weight.
    std::vector<std::int16_t> luma, cb, cr;
    std::vector<std::int16_t> lumaOut, cbOut, crOut;    // the output row's samples (chroma a pixel pair)
    std::vector<std::uint32_t> shifted;                 // a row converted from a column early
    RowTaps lumaTaps, chromaTaps, crTaps; // chromaTaps: the CbCr rows, or the Cb rows of planar chroma
};

bool NV12Scaler::canScale(const PixelBuffer& picture)
{
    const auto format = picture.format();
    if ((format != PixelFormat::nv12VideoRange && format != PixelFormat::nv12FullRange && !isTenBit(format)) ||
        picture.width() <= 0 || picture.height() <= 0)
        return false;
    auto covers = [&](const PixelBuffer::Plane& chroma) {
        return chroma.width * 2 >= picture.width() && chroma.height * 2 >= picture.height();
    };
    // Planar chroma is read as it is (asking for plane 1 would interleave it first).
    if (const auto* planar = picture.planarChroma()) return covers(planar->cb) && covers(planar->cr);
    if (const auto* planar = picture.planarTenBit()) return covers(planar->cb) && covers(planar->cr);
    return covers(picture.plane(1));
}

NV12Scaler::NV12Scaler() : NV12Scaler(Options{}) {}
NV12Scaler::NV12Scaler(Options options) : options_(options) { options_.threads = std::clamp(options_.threads, 1, 16); }
NV12Scaler::~NV12Scaler() = default;

bool NV12Scaler::scale(const PixelBuffer& source, std::uint8_t* target, std::size_t targetStride, int width,
                       int height)
{
    return scale(source, target, targetStride, width, height, {0, 0, width, height});
}

bool NV12Scaler::scale(const PixelBuffer& source, std::uint8_t* target, std::size_t targetStride, int width,
                       int height, const Part& visible)
{
    return scale(source, target, targetStride, width, height, visible, nullptr, 0);
}

bool NV12Scaler::scale(const PixelBuffer& source, std::uint8_t* target, std::size_t targetStride, int width,
                       int height, const Part& visible, std::uint8_t* copy, std::size_t copyStride)
{
    if (copy && copyStride < std::size_t(visible.width) * 4) return false;
    if (!canScale(source) || width <= 0 || height <= 0 || visible.width <= 0 || visible.height <= 0 ||
        visible.x < 0 || visible.y < 0 || visible.width > width - visible.x || visible.height > height - visible.y ||
        !target || targetStride < std::size_t(visible.width) * 4 || targetStride % 4 != 0 ||
        reinterpret_cast<std::uintptr_t>(target) % 4 != 0)
        return false;
    const int chromaWidth = (source.width() + 1) / 2, chromaHeight = (source.height() + 1) / 2;
    const auto key = std::make_tuple(source.width(), source.height(), width, height, int(source.format()),
                                     int(source.colorTags.matrix));
    if (!plan_ || plan_->key != key) {
        auto plan = std::make_unique<Plan>();
        plan->key = key;
        plan->drawing.emplace(source);
        const double across = double(source.width()) / width, down = double(source.height()) / height;
        // Chroma sample j sits at luma column 2j and midway between luma rows 2j and 2j + 1.
        plan->wholeLumaAcross = horizontalTent(source.width(), width, across, 0.0);
        // One chroma sample for each pair of output pixels, at the pair's centre.
        plan->wholeChromaAcross = horizontalTent(chromaWidth, (width + 1) / 2, across, 0.25);
        plan->wholeLumaDown = tent(source.height(), height, down, 0.0, weightOne, 1);
        plan->wholeChromaDown = tent(chromaHeight, height, down / 2, 0.0, weightOne, 1);
        plan->visible = {0, 0, 0, 0}; // no part cut yet
        plan_ = std::move(plan);
        bands_.clear();
    }
    if (!(plan_->visible == visible)) {
        Plan& plan = *plan_;
        plan.visible = visible;
        // The whole picture's filters, cut to the part: the same weights, so the same bytes.
        plan.shift = visible.x % 2;
        const int left = visible.x - plan.shift, columns = visible.width + plan.shift;
        plan.lumaAcross = part(plan.wholeLumaAcross, left, columns);
        plan.chromaAcross = part(plan.wholeChromaAcross, left / 2, (columns + 1) / 2);
        plan.lumaShuffles = pairShuffles(plan.lumaAcross);
        plan.chromaShuffles = pairShuffles(plan.chromaAcross);
        plan.lumaRun = findRepeatingPairs(plan.lumaAcross);
        plan.chromaRun = findRepeatingPairs(plan.chromaAcross);
        plan.lumaDown = part(plan.wholeLumaDown, visible.y, visible.height);
        plan.chromaDown = part(plan.wholeChromaDown, visible.y, visible.height);
    }
    width = visible.width + plan_->shift, height = visible.height; // from here on, the part filtered
    // A small part (a corner of a picture repainted) is not worth waking threads for.
    const int bands = std::int64_t(width) * height < 320 * 180 ? 1 : std::min(options_.threads, height);
    while (int(bands_.size()) < bands) {
        auto band = std::make_unique<Band>();
        band->luma.assign(std::size_t(source.width() + plan_->lumaAcross.taps + 16), 0);
        band->cb.assign(std::size_t(chromaWidth + plan_->chromaAcross.taps + 16), 0);
        band->cr.assign(band->cb.size(), 0);
        bands_.push_back(std::move(band));
    }
    // The output rows as wide as this part (the parts of one picture differ).
    for (int b = 0; b < bands; ++b) {
        Band& band = *bands_[std::size_t(b)];
        if (band.lumaOut.size() < std::size_t(width)) {
            band.lumaOut.assign(std::size_t(width), 0);
            band.cbOut.assign(std::size_t(width + 1) / 2, 0);
            band.crOut.assign(band.cbOut.size(), 0);
        }
        if (plan_->shift && band.shifted.size() < std::size_t(width)) band.shifted.assign(std::size_t(width), 0);
    }
    const Targets into{target, targetStride, copy, copyStride};
    if (bands <= 1) {
        scaleRows(source, into, 0, height, *bands_[0]);
        return true;
    }
    if (!threads_) threads_ = std::make_unique<ParallelRows>(options_.threads);
    threads_->run(bands, [&](int band) {
        const int begin = int(std::int64_t(height) * band / bands), end = int(std::int64_t(height) * (band + 1) / bands);
        scaleRows(source, into, begin, end, *bands_[std::size_t(band)]);
    });
    return true;
}

void NV12Scaler::scaleRows(const PixelBuffer& source, const Targets& into, int rowBegin, int rowEnd, Band& band) const
{
    const Plan& plan = *plan_;
    // A decoder's planar 10-bit picture is read from its own planes (asking for P010's would
    // repack them first), its chroma as planar chroma is.
    const auto* planarTenBit = source.planarTenBit();
    const auto& lumaPlane = planarTenBit ? planarTenBit->luma : source.plane(0);
    PixelBuffer::PlanarChroma tenBitChroma;
    if (planarTenBit) tenBitChroma = {planarTenBit->cb, planarTenBit->cr};
    const auto* planar = planarTenBit ? &tenBitChroma : source.planarChroma();
    const auto& chromaPlane = planar ? planar->cb : source.plane(1);
    const bool tenBit = isTenBit(source.format());
    const int sampleBytes = tenBit ? 2 : 1;
    const int sourceWidth = source.width(), chromaWidth = (source.width() + 1) / 2;
    const int width = int(plan.lumaAcross.first.size()), pairs = int(plan.chromaAcross.first.size());
    bool vector = false, wide = false;
#if defined(__x86_64__)
    vector = options_.vectorUnits && NV12Drawing::vectorUnitsPresent();
    wide = vector && options_.wideVectors && NV12Drawing::wideVectorUnitsPresent();
#endif
    // Only the source columns the part's filters read: their windows lie within these, and what a
    // vector form reads past a window's end it weighs by zero.
    const int lumaBegin = plan.lumaAcross.first.front();
    const int lumaEnd = std::min(sourceWidth, plan.lumaAcross.first.back() + plan.lumaAcross.taps);
    const int chromaBegin = plan.chromaAcross.first.front();
    const int chromaEnd = std::min(chromaWidth, plan.chromaAcross.first.back() + plan.chromaAcross.taps);
    // `column`: the byte in each row where the columns begin.
    auto rowTaps = [](const Filter& filter, int row, const PixelBuffer::Plane& plane, int column, RowTaps& taps) {
        taps.rows.resize(std::size_t(filter.taps) + 1);
        taps.weights.resize(std::size_t(filter.taps) + 1);
        taps.pairedWeights.resize(std::size_t(filter.taps) / 2 + 1);
        taps.count = 0;
        const std::int16_t* weights = filter.weights.data() + std::size_t(row) * std::size_t(filter.taps);
        for (int t = 0; t < filter.taps; ++t) {
            if (weights[t] == 0) continue; // also every tap past the window (and the picture)
            taps.rows[taps.count] =
                plane.data + std::size_t(filter.first[std::size_t(row)] + t) * plane.stride + std::size_t(column);
            taps.weights[taps.count++] = weights[t];
        }
        taps.rows[std::size_t(taps.count)] = taps.rows[std::size_t(taps.count) - 1];
        taps.weights[std::size_t(taps.count)] = 0;
        for (int t = 0; t < taps.count; t += 2)
            taps.pairedWeights[std::size_t(t / 2)] =
                std::int32_t(std::uint32_t(std::uint16_t(taps.weights[t])) |
                             std::uint32_t(std::uint16_t(taps.weights[t + 1])) << 16);
    };
    RowTaps& lumaTaps = band.lumaTaps;
    RowTaps& chromaTaps = band.chromaTaps;
    RowTaps& crTaps = band.crTaps;
    // A row filtered across: a run of repeating pairs by its own kernel, the rest by the filter's
    // general form (the same bytes either way).
    auto across = [&](const Filter& filter, const std::vector<std::uint8_t>& shuffles, const PairRun& run,
                      const std::int16_t* in, std::int16_t* out, int outputs) {
        int done = 0;
#if defined(__x86_64__)
        if (vector) {
            if (run.end - run.begin >= 16) {
                horizontalPortable(filter, in, out, 0, run.begin);
                done = wide ? repeatingPairsAVX512(run, in, out) : run.begin;
                done = repeatingPairsAVX2(run, in, out, done);
            }
            done = horizontalAVX2(filter, shuffles, in, out, done, outputs);
        }
#endif
        horizontalPortable(filter, in, out, done, outputs);
    };
    // A plane of 8-bit samples (luma, or planar Cb or Cr), or P010's luma, filtered vertically into `out`.
    auto vertical = [&](const RowTaps& taps, std::int16_t* out, int samples) {
        int done = 0;
        if (tenBit) {
            const bool lowBits = planarTenBit != nullptr;
#if defined(__x86_64__)
            if (wide) done = verticalTenBitAVX512(taps, out, samples, lowBits);
            if (vector) done = verticalTenBitAVX2(taps, out, done, samples, lowBits);
#endif
            return verticalTenBitPortable(taps, out, done, samples, 1, 0, lowBits);
        }
#if defined(__x86_64__)
        if (wide) done = verticalSamplesAVX512(taps, out, samples);
        if (vector) done = verticalSamplesAVX2(taps, out, done, samples);
#endif
        verticalSamplesPortable(taps, out, done, samples);
    };
    for (int row = rowBegin; row < rowEnd; ++row) {
        rowTaps(plan.lumaDown, row, lumaPlane, lumaBegin * sampleBytes, lumaTaps);
        vertical(lumaTaps, band.luma.data() + lumaBegin, lumaEnd - lumaBegin);
        std::int16_t* cb = band.cb.data() + chromaBegin;
        std::int16_t* cr = band.cr.data() + chromaBegin;
        if (tenBit && planar) {
            rowTaps(plan.chromaDown, row, chromaPlane, 2 * chromaBegin, chromaTaps);
            rowTaps(plan.chromaDown, row, planar->cr, 2 * chromaBegin, crTaps);
            vertical(chromaTaps, cb, chromaEnd - chromaBegin);
            vertical(crTaps, cr, chromaEnd - chromaBegin);
        } else if (tenBit) {
            rowTaps(plan.chromaDown, row, chromaPlane, 4 * chromaBegin, chromaTaps);
            int chromaDone = 0;
#if defined(__x86_64__)
            if (vector) chromaDone = verticalTenBitChromaAVX2(chromaTaps, cb, cr, chromaEnd - chromaBegin);
#endif
            verticalTenBitPortable(chromaTaps, cb, chromaDone, chromaEnd - chromaBegin, 2, 0);
            verticalTenBitPortable(chromaTaps, cr, chromaDone, chromaEnd - chromaBegin, 2, 1);
        } else if (planar) {
            rowTaps(plan.chromaDown, row, chromaPlane, chromaBegin, chromaTaps);
            rowTaps(plan.chromaDown, row, planar->cr, chromaBegin, crTaps);
            vertical(chromaTaps, cb, chromaEnd - chromaBegin);
            vertical(crTaps, cr, chromaEnd - chromaBegin);
        } else {
            rowTaps(plan.chromaDown, row, chromaPlane, 2 * chromaBegin, chromaTaps);
            int chromaDone = 0;
#if defined(__x86_64__)
            if (vector) chromaDone = verticalChromaAVX2(chromaTaps, cb, cr, chromaEnd - chromaBegin);
#endif
            verticalChromaPortable(chromaTaps, cb, cr, chromaDone, chromaEnd - chromaBegin);
        }
        across(plan.lumaAcross, plan.lumaShuffles, plan.lumaRun, band.luma.data(), band.lumaOut.data(), width);
        across(plan.chromaAcross, plan.chromaShuffles, plan.chromaRun, band.cb.data(), band.cbOut.data(), pairs);
        across(plan.chromaAcross, plan.chromaShuffles, plan.chromaRun, band.cr.data(), band.crOut.data(), pairs);
        auto* out = reinterpret_cast<std::uint32_t*>(into.target + std::size_t(row) * into.stride);
        plan.drawing->convertSamples(band.lumaOut.data(), band.cbOut.data(), band.crOut.data(),
                                     plan.shift ? band.shifted.data() : out, width, options_.vectorUnits,
                                     options_.wideVectors);
        if (plan.shift) std::memcpy(out, band.shifted.data() + 1, std::size_t(width - 1) * 4);
        if (into.copy)
            std::memcpy(into.copy + std::size_t(row) * into.copyStride, out, std::size_t(width - plan.shift) * 4);
    }
}

} // namespace velmora
