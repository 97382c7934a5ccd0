#include "Velmora/capture/BGRAToNV12Converter.h"

#include "Velmora/media/codec/ParallelRows.h"

#include <algorithm>
#include <cstdlib>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {
namespace {

// BT.709 RGB -> video-range Y'CbCr coefficients in units of 1/32768, derived from the YCbCr ->
// RGB factors with the integer steps libswscale takes, so each one is the same integer.
struct Coefficients {
    int ry, gy, by, ru, gu, bu, rv, gv, bv;
};

std::int64_t roundedDiv(std::int64_t a, std::int64_t b) { return (a >= 0 ? a + (b >> 1) : a - (b >> 1)) / b; }

Coefficients bt709VideoRange()
{
    // Cr -> R, Cb -> B, Cb -> G, Cr -> G in units of 1/65536 (BT.709).
    const std::int64_t vr = 117489, ub = 138438, ug = -13975, vg = -34925;
    const std::int64_t one = 65536;
    const std::int64_t cy = one * 255 / 219;
    const std::int64_t w = roundedDiv(one * one * ug, ub);
    const std::int64_t v = roundedDiv(one * one * vg, vr);
    const std::int64_t z = one * one - w - v;
    const std::int64_t cY = roundedDiv(cy * z, one), cU = roundedDiv(ub * z, one), cV = roundedDiv(vr * z, one);
    constexpr std::int64_t s = 1 << 15;
    return {int(-roundedDiv(s * v, cY)),     int(roundedDiv(s * one * one, cY)), int(-roundedDiv(s * w, cY)),
            int(roundedDiv(s * v, cU)),      int(-roundedDiv(s * one * one, cU)), int(roundedDiv(s * (z + w), cU)),
            int(roundedDiv(s * (v + z), cV)), int(-roundedDiv(s * one * one, cV)), int(roundedDiv(s * w, cV))};
}

const Coefficients kCoefficients = bt709VideoRange();

// Luma: 8-bit Y = (sum + 2^19 + 2^8 + 2^14) >> 15, the two roundings of libswscale's 14-bit
// intermediate and its 8-bit output in one step.
constexpr int kLumaRound = (1 << 19) + (1 << 8) + (1 << 14);
// Chroma of a horizontal pair (sums of two pixels): 14-bit Cb/Cr = (sum + 2^23 + 2^9) >> 10.
constexpr int kChromaRound = (1 << 23) + (1 << 9);
constexpr int kRingRows = 16; // more than the vertical filter's taps plus the rows read ahead

std::uint8_t clip8(int v) { return std::uint8_t(std::clamp(v, 0, 255)); }

// Luma of `pixels` pixels and the 14-bit chroma of their pairs, from `first` on (scalar).
void rowScalar(const std::uint8_t* src, int first, int pixels, std::uint8_t* y, std::int16_t* uv)
{
    const Coefficients& k = kCoefficients;
    for (int x = first; x < pixels; x += 2) {
        const std::uint8_t* p = src + std::size_t(x) * 4;
        const int b0 = p[0], g0 = p[1], r0 = p[2], b1 = p[4], g1 = p[5], r1 = p[6];
        y[x] = clip8((k.ry * r0 + k.gy * g0 + k.by * b0 + kLumaRound) >> 15);
        y[x + 1] = clip8((k.ry * r1 + k.gy * g1 + k.by * b1 + kLumaRound) >> 15);
        const int r = r0 + r1, g = g0 + g1, b = b0 + b1;
        uv[x] = std::int16_t((k.ru * r + k.gu * g + k.bu * b + kChromaRound) >> 10);
        uv[x + 1] = std::int16_t((k.rv * r + k.gv * g + k.bv * b + kChromaRound) >> 10);
    }
}

// One chroma output row from `taps` rows of 14-bit intermediates, `values` bytes from `first` on.
void chromaScalar(const std::int16_t* const* rows, const std::int16_t* filter, int taps, int first, int values,
                  std::uint8_t* out)
{
    for (int i = first; i < values; ++i) {
        int sum = 1 << 17;
        for (int j = 0; j < taps; ++j) sum += rows[j][i] * filter[j];
        out[i] = clip8(sum >> 18);
    }
}

#if defined(__SSE2__)

// Sums the adjacent 32-bit pairs of a and b: {a0+a1, a2+a3, b0+b1, b2+b3}.
inline __m128i pairSums(__m128i a, __m128i b)
{
    const __m128 fa = _mm_castsi128_ps(a), fb = _mm_castsi128_ps(b);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_add_epi32(even, odd);
}

int rowSSE2(const std::uint8_t* src, int pixels, std::uint8_t* y, std::int16_t* uv)
{
    const Coefficients& k = kCoefficients;
    const __m128i zero = _mm_setzero_si128();
    const __m128i yCoef = _mm_setr_epi16(std::int16_t(k.by), std::int16_t(k.gy), std::int16_t(k.ry), 0,
                                         std::int16_t(k.by), std::int16_t(k.gy), std::int16_t(k.ry), 0);
    const __m128i uCoef = _mm_setr_epi16(std::int16_t(k.bu), std::int16_t(k.gu), std::int16_t(k.ru), 0,
                                         std::int16_t(k.bu), std::int16_t(k.gu), std::int16_t(k.ru), 0);
    const __m128i vCoef = _mm_setr_epi16(std::int16_t(k.bv), std::int16_t(k.gv), std::int16_t(k.rv), 0,
                                         std::int16_t(k.bv), std::int16_t(k.gv), std::int16_t(k.rv), 0);
    const __m128i yRound = _mm_set1_epi32(kLumaRound);
    const __m128i cRound = _mm_set1_epi32(kChromaRound);
    int x = 0;
    for (; x + 8 <= pixels; x += 8) {
        const __m128i p0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t(x) * 4));
        const __m128i p1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + std::size_t(x) * 4 + 16));
        const __m128i a = _mm_unpacklo_epi8(p0, zero), b = _mm_unpackhi_epi8(p0, zero);
        const __m128i c = _mm_unpacklo_epi8(p1, zero), d = _mm_unpackhi_epi8(p1, zero);

        const __m128i y0 = pairSums(_mm_madd_epi16(a, yCoef), _mm_madd_epi16(b, yCoef));
        const __m128i y1 = pairSums(_mm_madd_epi16(c, yCoef), _mm_madd_epi16(d, yCoef));
        const __m128i yw = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(y0, yRound), 15),
                                           _mm_srai_epi32(_mm_add_epi32(y1, yRound), 15));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(yw, yw));

        // Each pair's two pixels added: {B G R A of pair 0, of pair 1} and of pairs 2, 3.
        const __m128i s0 = _mm_add_epi16(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
        const __m128i s1 = _mm_add_epi16(_mm_unpacklo_epi64(c, d), _mm_unpackhi_epi64(c, d));
        const __m128i u = _mm_srai_epi32(
            _mm_add_epi32(pairSums(_mm_madd_epi16(s0, uCoef), _mm_madd_epi16(s1, uCoef)), cRound), 10);
        const __m128i v = _mm_srai_epi32(
            _mm_add_epi32(pairSums(_mm_madd_epi16(s0, vCoef), _mm_madd_epi16(s1, vCoef)), cRound), 10);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + x),
                         _mm_packs_epi32(_mm_unpacklo_epi32(u, v), _mm_unpackhi_epi32(u, v)));
    }
    return x;
}

int chromaSSE2(const std::int16_t* const* rows, const std::int16_t* filter, int taps, int values, std::uint8_t* out)
{
    const __m128i round = _mm_set1_epi32(1 << 17);
    int i = 0;
    for (; i + 8 <= values; i += 8) {
        __m128i lo = round, hi = round;
        for (int j = 0; j < taps; j += 2) {
            const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j] + i));
            const __m128i r1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[j + 1] + i));
            const __m128i f = _mm_set1_epi32(int(std::uint16_t(filter[j])) | (int(filter[j + 1]) * 65536));
            lo = _mm_add_epi32(lo, _mm_madd_epi16(_mm_unpacklo_epi16(r0, r1), f));
            hi = _mm_add_epi32(hi, _mm_madd_epi16(_mm_unpackhi_epi16(r0, r1), f));
        }
        const __m128i w = _mm_packs_epi32(_mm_srai_epi32(lo, 18), _mm_srai_epi32(hi, 18));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(w, w));
    }
    return i;
}

#endif

} // namespace

// libswscale's bicubic (B = 0, C = 0.6) filter from `height` rows of chroma to height / 2, with
// chroma sited between each pair of rows: its first source row and taps for every output row,
// in 1/4096, built with the same integer steps so the taps are the same.
struct BGRAToNV12Converter::ChromaFilter {
    int taps = 0; // even: the vector loop takes taps in pairs; a padding tap is 0
    std::vector<int> firstRow;
    std::vector<std::int16_t> weights; // taps per output row

    explicit ChromaFilter(int srcH)
    {
        const int dstH = srcH / 2;
        const std::int64_t inc = ((std::int64_t(srcH) << 16) + (dstH >> 1)) / dstH;
        const std::int64_t fone = std::int64_t(1) << (54 - std::min(log2Floor(srcH / dstH), 8));
        int size = std::max(1, std::min(1 + (4 * srcH + dstH - 1) / dstH, srcH - 2));
        std::vector<std::int64_t> filter(std::size_t(dstH) * size);
        std::vector<int> pos(static_cast<std::size_t>(dstH));
        // Both sitings are 128/256 of a row from the top of their own grids.
        std::int64_t dstInSrc = ((128 * inc) >> 7) - ((128 * 0x10000LL) >> 7);
        const std::int64_t B = 0, C = std::int64_t(0.6 * (1 << 24));
        for (int i = 0; i < dstH; ++i) {
            int xx = int((dstInSrc - (size - 2) * (std::int64_t(1) << 16)) / (1 << 17));
            pos[std::size_t(i)] = xx;
            for (int j = 0; j < size; ++j) {
                std::int64_t d = std::llabs(std::int64_t(xx) * (1 << 17) - dstInSrc) << 13;
                if (inc > 1 << 16) d = d * dstH / srcH;
                std::int64_t coeff = 0;
                if (d < std::int64_t(1) << 31) {
                    const std::int64_t dd = (d * d) >> 30, ddd = (dd * d) >> 30;
                    if (d < std::int64_t(1) << 30)
                        coeff = (12 * (1 << 24) - 9 * B - 6 * C) * ddd + (-18 * (1 << 24) + 12 * B + 6 * C) * dd +
                                (6 * (1 << 24) - 2 * B) * (std::int64_t(1) << 30);
                    else
                        coeff = (-B - 6 * C) * ddd + (6 * B + 30 * C) * dd + (-12 * B - 48 * C) * d +
                                (8 * B + 24 * C) * (std::int64_t(1) << 30);
                }
                coeff /= (std::int64_t(1) << 54) / fone;
                filter[std::size_t(i) * size + j] = coeff;
                ++xx;
            }
            dstInSrc += 2 * inc;
        }
        // Drop near-zero taps at either end, as long as the first rows stay in order.
        const std::int64_t cutOffLimit = std::int64_t(0.002 * double(fone));
        int minSize = 0;
        for (int i = dstH - 1; i >= 0; --i) {
            std::int64_t* f = &filter[std::size_t(i) * size];
            int min = size;
            std::int64_t cutOff = 0;
            for (int j = 0; j < size; ++j) {
                cutOff += std::llabs(f[0]);
                if (cutOff > cutOffLimit) break;
                if (i < dstH - 1 && pos[std::size_t(i)] >= pos[std::size_t(i) + 1]) break;
                for (int k = 1; k < size; ++k) f[k - 1] = f[k];
                f[size - 1] = 0;
                ++pos[std::size_t(i)];
            }
            cutOff = 0;
            for (int j = size - 1; j > 0; --j) {
                cutOff += std::llabs(f[j]);
                if (cutOff > cutOffLimit) break;
                --min;
            }
            minSize = std::max(minSize, min);
        }
        taps = (minSize + 1) & ~1;
        std::vector<std::int64_t> kept(std::size_t(dstH) * taps, 0);
        for (int i = 0; i < dstH; ++i)
            for (int j = 0; j < std::min(taps, size); ++j)
                kept[std::size_t(i) * taps + j] = filter[std::size_t(i) * size + j];
        // Fold taps that fall outside the picture onto its first and last rows.
        for (int i = 0; i < dstH; ++i) {
            std::int64_t* f = &kept[std::size_t(i) * taps];
            int& p = pos[std::size_t(i)];
            if (p < 0) {
                for (int j = 1; j < taps; ++j) {
                    const int left = std::max(j + p, 0);
                    f[left] += f[j];
                    f[j] = 0;
                }
                p = 0;
            }
            if (p + taps > srcH) {
                const int shift = p + std::min(taps - srcH, 0);
                std::int64_t acc = 0;
                for (int j = taps - 1; j >= 0; --j)
                    if (p + j >= srcH) {
                        acc += f[j];
                        f[j] = 0;
                    }
                for (int j = taps - 1; j >= 0; --j) f[j] = j < shift ? 0 : f[j - shift];
                p -= shift;
                f[srcH - 1 - p] += acc;
            }
        }
        // Normalise to 4096, carrying each tap's rounding error into the next.
        weights.assign(std::size_t(dstH) * taps, 0);
        for (int i = 0; i < dstH; ++i) {
            const std::int64_t* f = &kept[std::size_t(i) * taps];
            std::int64_t sum = 0;
            for (int j = 0; j < taps; ++j) sum += f[j];
            sum = (sum + 2048) / 4096;
            if (sum == 0) sum = 1;
            std::int64_t error = 0;
            for (int j = 0; j < taps; ++j) {
                const std::int64_t v = f[j] + error;
                const std::int64_t w = roundedDiv(v, sum);
                weights[std::size_t(i) * taps + j] = std::int16_t(w);
                error = v - w * sum;
            }
        }
        firstRow = std::move(pos);
    }

    static int log2Floor(int v)
    {
        int n = 0;
        while (v > 1) v >>= 1, ++n;
        return n;
    }
};

// A band's ring of 14-bit chroma rows and a spare luma row for rows outside its own.
struct BGRAToNV12Converter::Band {
    std::vector<std::int16_t> ring; // kRingRows rows of `width` values
    std::vector<std::uint8_t> spareLuma;
};

BGRAToNV12Converter::BGRAToNV12Converter(int threads) : threads_(std::max(1, threads)) {}

BGRAToNV12Converter::~BGRAToNV12Converter() = default;

bool BGRAToNV12Converter::handles(int width, int height)
{
    return width >= 2 && height >= 2 && width % 2 == 0 && height % 2 == 0;
}

int BGRAToNV12Converter::bandCount(int width, int height, int threads)
{
    // Below about a 720p frame, a hand-over to workers costs more than it saves.
    if (std::int64_t(width) * height < 1280 * 720) return 1;
    return std::clamp(height / 64, 1, std::max(1, threads));
}

void BGRAToNV12Converter::prepare(int width, int height)
{
    if (width == width_ && height == height_) return;
    filter_ = std::make_unique<ChromaFilter>(height);
    const int bands = bandCount(width, height, threads_);
    bands_.resize(std::size_t(bands));
    for (Band& band : bands_) {
        band.ring.assign(std::size_t(kRingRows) * std::size_t(width) + 8, 0);
        band.spareLuma.assign(std::size_t(width) + 8, 0);
    }
    if (bands > 1 && (!workers_ || workers_->threads() < bands)) workers_ = std::make_unique<ParallelRows>(bands);
    width_ = width;
    height_ = height;
}

bool BGRAToNV12Converter::convert(const std::uint8_t* bgra, std::size_t stride, int width, int height,
                                  const Target& target)
{
    if (!handles(width, height)) return false;
    prepare(width, height);
    // One pointer captured, so the job handed to the workers needs no allocation per frame.
    struct Job {
        BGRAToNV12Converter* self;
        const std::uint8_t* bgra;
        std::size_t stride;
        const Target* target;
        int chromaRows, bands;
    } job{this, bgra, stride, &target, height / 2, int(bands_.size())};
    const std::function<void(int)> run = [job = &job](int b) {
        const int first = job->chromaRows * b / job->bands, end = job->chromaRows * (b + 1) / job->bands;
        job->self->convertBand(job->self->bands_[std::size_t(b)], first, end, job->bgra, job->stride, *job->target);
    };
    if (job.bands == 1)
        run(0);
    else
        workers_->run(job.bands, run);
    return true;
}

void BGRAToNV12Converter::convertBand(Band& band, int firstChromaRow, int endChromaRow, const std::uint8_t* bgra,
                                      std::size_t stride, const Target& target)
{
    const ChromaFilter& filter = *filter_;
    const int width = width_;
    const int taps = filter.taps;
    const int firstLuma = firstChromaRow * 2, endLuma = endChromaRow * 2;
    const int firstChromaSource = filter.firstRow[std::size_t(firstChromaRow)];
    int next = std::min(firstLuma, firstChromaSource);
    auto sourceRow = [&](int row) {
        std::uint8_t* y = row >= firstLuma && row < endLuma ? target.luma + std::size_t(row) * target.lumaStride
                                                             : band.spareLuma.data();
        std::int16_t* uv = band.ring.data() + std::size_t(row % kRingRows) * std::size_t(width);
        const std::uint8_t* src = bgra + std::size_t(row) * stride;
        int done = 0;
#if defined(__SSE2__)
        done = rowSSE2(src, width, y, uv);
#endif
        rowScalar(src, done, width, y, uv);
    };
    const std::int16_t* rows[kRingRows];
    for (int c = firstChromaRow; c < endChromaRow; ++c) {
        const int first = filter.firstRow[std::size_t(c)];
        const int ready = std::min(std::max(first + taps, 2 * c + 2), height_);
        for (; next < ready; ++next) sourceRow(next);
        for (int j = 0; j < taps; ++j) {
            // A padding tap past the last row has weight 0; any ring row will do.
            const int row = std::min(first + j, height_ - 1);
            rows[j] = band.ring.data() + std::size_t(row % kRingRows) * std::size_t(width);
        }
        const std::int16_t* weights = &filter.weights[std::size_t(c) * taps];
        std::uint8_t* out = target.chroma + std::size_t(c) * target.chromaStride;
        int done = 0;
#if defined(__SSE2__)
        done = chromaSSE2(rows, weights, taps, width, out);
#endif
        chromaScalar(rows, weights, taps, done, width, out);
    }
}

} // namespace velmora
