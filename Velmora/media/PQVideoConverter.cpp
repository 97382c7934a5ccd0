#include "Velmora/media/PQVideoConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <thread>

namespace velmora {
namespace {

// BT.2020 non-constant-luminance luma weights.
constexpr float kr = 0.2627f, kb = 0.0593f, kg = 1.0f - kr - kb;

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

// Table lookup with linear interpolation over x in [0, 1].
inline float lookup(const std::vector<float>& table, float x)
{
    const float pos = std::clamp(x, 0.0f, 1.0f) * float(table.size() - 2);
    const int i = int(pos);
    const float f = pos - float(i);
    return table[std::size_t(i)] + (table[std::size_t(i) + 1] - table[std::size_t(i)]) * f;
}

inline std::uint16_t code10(float v, float offset, float scale, int lo, int hi)
{
    // Clamped first, so adding one half and truncating rounds to nearest.
    const float q = std::clamp(v * scale + offset, float(lo), float(hi));
    return std::uint16_t(int(q + 0.5f) << 6);
}

} // namespace

Result<std::unique_ptr<PQVideoConverter>> PQVideoConverter::create()
{
    return std::unique_ptr<PQVideoConverter>(new PQVideoConverter());
}

PQVideoConverter::PQVideoConverter()
    : hlgToLinear_(tableSize + 1), ootfGain_(tableSize + 1), pqEncode_(tableSize + 1)
{
    // One extra entry so that interpolation at x = 1 stays inside the table.
    for (int i = 0; i <= tableSize; ++i) {
        const double x = std::min(1.0, double(i) / (tableSize - 1));
        hlgToLinear_[std::size_t(i)] = float(hlgInverseOetf(x));
        // Indexed by sqrt(Ys): the gain Ys^0.2 is steep near black.
        ootfGain_[std::size_t(i)] = float(std::pow(x * x, 1.2 - 1.0));
        // Indexed by (L / peak)^(1/4), L the display light: PQ is steep near black too.
        pqEncode_[std::size_t(i)] = float(pqInverseEotf(std::pow(x, 4.0) * hlgNominalPeak / 10000.0));
    }
}

PixelBufferRef PQVideoConverter::convert(const PixelBufferRef& input)
{
    if (!input || input->format() != PixelFormat::p010VideoRange) return nullptr;
    const ColorTags hlg{ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    if (input->colorTags != hlg) return nullptr;
    const int w = input->width(), h = input->height();
    if (!pool_ || pool_->width() != w || pool_->height() != h) {
        pool_ = std::make_unique<PixelBufferPool>(w, h, PixelFormat::p010VideoRange, maximumBuffersInUse);
        ++poolBuilds_;
    }
    PixelBufferRef out = pool_->acquire();
    if (!out) return nullptr;
    out->colorTags = {ColorPrimaries::bt2020, TransferFunction::pq, YCbCrMatrix::bt2020};
    out->attachments = input->attachments;

    // Rows of chroma pairs are independent: split them over a few threads for large frames.
    const int pairRows = h / 2;
    const int workers = std::clamp(int(std::thread::hardware_concurrency()), 1, std::max(1, pairRows / 64));
    std::vector<std::thread> threads;
    for (int t = 1; t < workers; ++t)
        threads.emplace_back([&, t] { convertRows(*input, *out, pairRows * t / workers, pairRows * (t + 1) / workers); });
    convertRows(*input, *out, 0, pairRows / workers);
    for (auto& thread : threads) thread.join();
    return out;
}

void PQVideoConverter::convertRows(const PixelBuffer& in, PixelBuffer& out, int firstPairRow, int endPairRow) const
{
    // Chroma sits as in MPEG-2 4:2:0: co-sited with the even luma columns, midway between
    // the two luma rows of its pair. It is brought up to every pixel (bilinear), the pixels
    // are converted one by one, and the new chroma is taken down again with the matching
    // filter ([1 2 1] / 4 across, the pair's mean down).
    const int w = in.width(), chromaRows = in.height() / 2, cw = w / 2;
    const auto& yIn = in.plane(0);
    const auto& cIn = in.plane(1);
    const auto& yOut = out.plane(0);
    const auto& cOut = out.plane(1);
    auto chromaRow = [&](int r) {
        return reinterpret_cast<const std::uint16_t*>(cIn.data + std::size_t(std::clamp(r, 0, chromaRows - 1)) * cIn.stride);
    };
    std::vector<float> cbOut(std::size_t(w) * 2), crOut(std::size_t(w) * 2);
    std::vector<float> nearRow(std::size_t(cw) * 2), farRow(std::size_t(cw) * 2), up(std::size_t(w) * 2);
    auto decodeRow = [&](const std::uint16_t* row, std::vector<float>& into) {
        for (int i = 0; i < cw * 2; ++i) into[std::size_t(i)] = (float(row[i] >> 6) - 512.0f) * (1.0f / 896.0f);
    };
    for (int pr = firstPairRow; pr < endPairRow; ++pr) {
        decodeRow(chromaRow(pr), nearRow);
        for (int k = 0; k < 2; ++k) {
            decodeRow(chromaRow(k == 0 ? pr - 1 : pr + 1), farRow);
            // This luma row's chroma: 3/4 of its own pair's row and 1/4 of the neighbour's,
            // and across, the sample itself on even columns, the mean of two on odd ones.
            for (int x = 0; x < w; ++x) {
                const int i0 = x / 2, i1 = std::min(cw - 1, (x + 1) / 2);
                for (int ch = 0; ch < 2; ++ch) {
                    const float n = 0.5f * (nearRow[std::size_t(2 * i0 + ch)] + nearRow[std::size_t(2 * i1 + ch)]);
                    const float f = 0.5f * (farRow[std::size_t(2 * i0 + ch)] + farRow[std::size_t(2 * i1 + ch)]);
                    up[std::size_t(2 * x + ch)] = 0.75f * n + 0.25f * f;
                }
            }
            const auto* luma = reinterpret_cast<const std::uint16_t*>(yIn.data + std::size_t(2 * pr + k) * yIn.stride);
            auto* lumaOut = reinterpret_cast<std::uint16_t*>(yOut.data + std::size_t(2 * pr + k) * yOut.stride);
            for (int x = 0; x < w; ++x) {
                const float c[2] = {up[std::size_t(2 * x)], up[std::size_t(2 * x + 1)]};
                const float y = (float(luma[x] >> 6) - 64.0f) / 876.0f;
                // Y'CbCr to R'G'B' (BT.2020 NCL), then HLG signal to scene light.
                const float r1 = y + 2.0f * (1.0f - kr) * c[1];
                const float b1 = y + 2.0f * (1.0f - kb) * c[0];
                const float g1 = (y - kr * r1 - kb * b1) / kg;
                const float rs = lookup(hlgToLinear_, r1), gs = lookup(hlgToLinear_, g1), bs = lookup(hlgToLinear_, b1);
                // HLG OOTF: display light = Ys^(gamma-1) x scene light, relative to the peak.
                const float ys = std::max(0.0f, kr * rs + kg * gs + kb * bs);
                const float gain = lookup(ootfGain_, std::sqrt(ys));
                // Display light to PQ, through the table's fourth-root index.
                const float r2 = lookup(pqEncode_, std::sqrt(std::sqrt(std::max(0.0f, rs * gain))));
                const float g2 = lookup(pqEncode_, std::sqrt(std::sqrt(std::max(0.0f, gs * gain))));
                const float b2 = lookup(pqEncode_, std::sqrt(std::sqrt(std::max(0.0f, bs * gain))));
                const float y2 = kr * r2 + kg * g2 + kb * b2;
                lumaOut[x] = code10(y2, 64.0f, 876.0f, 64, 940);
                cbOut[std::size_t(k) * w + x] = (b2 - y2) / (2.0f * (1.0f - kb));
                crOut[std::size_t(k) * w + x] = (r2 - y2) / (2.0f * (1.0f - kr));
            }
        }
        auto* chromaOut = reinterpret_cast<std::uint16_t*>(cOut.data + std::size_t(pr) * cOut.stride);
        for (int i = 0; i < cw; ++i) {
            const int xl = std::max(0, 2 * i - 1), xc = 2 * i, xr = std::min(w - 1, 2 * i + 1);
            auto down = [&](const std::vector<float>& v) {
                auto at = [&](int x) { return 0.5f * (v[std::size_t(x)] + v[std::size_t(w + x)]); };
                return 0.25f * at(xl) + 0.5f * at(xc) + 0.25f * at(xr);
            };
            chromaOut[2 * i] = code10(down(cbOut), 512.0f, 896.0f, 64, 960);
            chromaOut[2 * i + 1] = code10(down(crOut), 512.0f, 896.0f, 64, 960);
        }
    }
}

} // namespace velmora
