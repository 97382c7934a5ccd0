/*
 * Converts biplanar YCbCr HDR pictures to BGRA through two lookup tables, one from signal to
 * linear light and one from linear light to output code. map() checks formats and placement, has
 * prepare() build the tables if needed, then splits the rows into bands for mapRows(), which picks
 * the sample type for mapRowsOf(). The bands share the tables and only read them, so prepare()
 * must finish before a worker starts, and two map() calls must not overlap on one mapper.
 */
#include "Velmora/avfeed/HDRToneMapper.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace velmora {
namespace {

// The output table is finer because the inverse power is steep near black: its first entry above
// zero is code 3, where 4096 steps would start at code 8.
constexpr int inputSteps = 4096;
constexpr int outputSteps = 65536;

// BT.2020 to BT.709 primaries, linear light (BT.2087).
constexpr float toBT709[3][3] = {
    {1.660491f, -0.587641f, -0.072850f},
    {-0.124550f, 1.132900f, -0.008349f},
    {-0.018151f, -0.100579f, 1.118730f},
};

double pqToNits(double signal)
{
    constexpr double m1 = 2610.0 / 16384.0, m2 = 2523.0 / 4096.0 * 128.0;
    constexpr double c1 = 3424.0 / 4096.0, c2 = 2413.0 / 4096.0 * 32.0, c3 = 2392.0 / 4096.0 * 32.0;
    const double p = std::pow(std::clamp(signal, 0.0, 1.0), 1.0 / m2);
    // For very low signals p falls below c1, and the max avoids a fractional power of a negative
    // number, which is NaN. At signal 1 the quotient is 1, giving 10000.
    return 10000.0 * std::pow(std::max(p - c1, 0.0) / (c2 - c3 * p), 1.0 / m1);
}

// SDR-relative light (1 = reference white) with highlights rolled off into [knee, 1].
double rollOff(double light)
{
    constexpr double knee = 0.75;
    if (light <= knee) return light;
    // The slope is 1 at the knee, matching the straight part, so no edge shows there. Light 1
    // becomes about 0.908, and brighter light approaches 1.
    return knee + (1.0 - knee) * (1.0 - std::exp(-(light - knee) / (1.0 - knee)));
}

} // namespace

HDRToneMapper::HDRToneMapper(int threads) : threads_(std::max(1, threads)) {}

double HDRToneMapper::applyCurve(const Curve& curve, double value)
{
    value = std::clamp(value, 0.0, 1.0);
    for (int k = 0; k < 4; ++k) {
        const double x0 = curve[2 * k], y0 = curve[2 * k + 1], x1 = curve[2 * k + 2], y1 = curve[2 * k + 3];
        // The last segment takes whatever is left, so a curve ending below x = 1 is extended along
        // its final line. With the default curve 0.3 lies in the second segment and gives about
        // 0.312.
        if (value <= x1 || k == 3) {
            // Points sharing an x form a step; returning its end value avoids dividing by zero.
            if (x1 <= x0) return y1;
            return y0 + (value - x0) / (x1 - x0) * (y1 - y0);
        }
    }
    return value;
}

void HDRToneMapper::prepare(TransferFunction transfer, const Curve& curve)
{
    // The curve shapes only the HLG table, so a changed curve does not cause a rebuild while the
    // transfer stays PQ.
    if (prepared_ && preparedTransfer_ == transfer && (transfer != TransferFunction::hlg || preparedCurve_ == curve)) {
        return;
    }
    linearOfSignal_.resize(inputSteps);
    for (int i = 0; i < inputSteps; ++i) {
        const double signal = double(i) / (inputSteps - 1);
        double linear;
        if (transfer == TransferFunction::pq) {
            linear = rollOff(pqToNits(signal) / 203.0);
        } else {
            // Curve points may lie outside [0, 1], and a negative base would turn the power into
            // NaN.
            linear = std::pow(std::clamp(applyCurve(curve, signal), 0.0, 1.0), 2.4);
        }
        linearOfSignal_[std::size_t(i)] = float(linear);
    }
    codeOfLinear_.resize(outputSteps);
    for (int i = 0; i < outputSteps; ++i) {
        const double encoded = std::pow(double(i) / (outputSteps - 1), 1.0 / 2.4);
        codeOfLinear_[std::size_t(i)] = std::uint8_t(std::lround(std::clamp(encoded, 0.0, 1.0) * 255.0));
    }
    prepared_ = true;
    preparedTransfer_ = transfer;
    preparedCurve_ = curve;
}

void HDRToneMapper::mapRows(const PixelBuffer& source, PixelBuffer& destination, int x, int y, int firstRow,
                            int endRow) const
{
    // 8-bit samples are read as the 10-bit codes they stand for (x 4): an 8-bit HLG or PQ
    // picture (NV12 tagged so) goes through the same curves as P010.
    if (isTenBit(source.format()))
        mapRowsOf<std::uint16_t>(source, destination, x, y, firstRow, endRow, [](std::uint16_t v) { return v >> 6; });
    else
        mapRowsOf<std::uint8_t>(source, destination, x, y, firstRow, endRow, [](std::uint8_t v) { return int(v) << 2; });
}

// tenBit turns a stored sample into a 0 to 1023 code: P010 keeps its bits at the top of 16, hence
// the shift down by 6, while an 8-bit 235 becomes 940.
template <typename Sample, typename TenBit>
void HDRToneMapper::mapRowsOf(const PixelBuffer& source, PixelBuffer& destination, int x, int y, int firstRow,
                              int endRow, TenBit tenBit) const
{
    const bool full = isFullRange(source.format());
    // Video range luma runs from 64 to 940, a span of 876, so code 502 becomes 0.5. Chroma spans
    // 896 around 512.
    const float lumaOffset = full ? 0.0f : 64.0f, lumaScale = full ? 1.0f / 1023.0f : 1.0f / 876.0f;
    const float chromaScale = full ? 1.0f / 1023.0f : 1.0f / 896.0f;
    const auto& luma = source.plane(0);
    const auto& chroma = source.plane(1);
    const auto& out = destination.plane(0);
    const float* toLinear = linearOfSignal_.data();
    const std::uint8_t* toCode = codeOfLinear_.data();
    const int width = source.width();

    // Saturated colours can leave [0, 1] after the YCbCr conversion; the clamp keeps the index
    // inside the table, and adding 0.5 rounds to the nearest entry.
    auto index = [](float signal) {
        const float clamped = std::clamp(signal, 0.0f, 1.0f);
        return int(clamped * float(inputSteps - 1) + 0.5f);
    };
    auto code = [&](float linear) {
        const float clamped = std::clamp(linear, 0.0f, 1.0f);
        return toCode[int(clamped * float(outputSteps - 1) + 0.5f)];
    };

    for (int row = firstRow; row < endRow; ++row) {
        const auto* yRow = reinterpret_cast<const Sample*>(luma.data + std::size_t(row) * luma.stride);
        const auto* cRow = reinterpret_cast<const Sample*>(chroma.data + std::size_t(row / 2) * chroma.stride);
        std::uint8_t* o = out.data + std::size_t(y + row) * out.stride + std::size_t(x) * 4;
        for (int col = 0; col < width; ++col) {
            const float yv = (float(tenBit(yRow[col])) - lumaOffset) * lumaScale;
            // Cb and Cr alternate in the chroma row, one pair for two columns: columns 4 and 5
            // both read samples 4 and 5.
            const float cb = (float(tenBit(cRow[(col / 2) * 2])) - 512.0f) * chromaScale;
            const float cr = (float(tenBit(cRow[(col / 2) * 2 + 1])) - 512.0f) * chromaScale;
            // BT.2020 non-constant luminance.
            const float r = yv + 1.4746f * cr;
            const float g = yv - 0.164553f * cb - 0.571353f * cr;
            const float b = yv + 1.8814f * cb;
            const float lr = toLinear[index(r)], lg = toLinear[index(g)], lb = toLinear[index(b)];
            const float r709 = toBT709[0][0] * lr + toBT709[0][1] * lg + toBT709[0][2] * lb;
            const float g709 = toBT709[1][0] * lr + toBT709[1][1] * lg + toBT709[1][2] * lb;
            const float b709 = toBT709[2][0] * lr + toBT709[2][1] * lg + toBT709[2][2] * lb;
            o[0] = code(b709);
            o[1] = code(g709);
            o[2] = code(r709);
            o[3] = 255;
            o += 4;
        }
    }
}

bool HDRToneMapper::map(const PixelBuffer& source, PixelBuffer& destination, int x, int y, TransferFunction transfer,
                        const Curve& curve)
{
    if (!isBiPlanarYCbCr(source.format())) return false; // P010, or NV12 (8-bit HDR)
    if (destination.format() != PixelFormat::bgra) return false;
    // The row loops check no bounds, so the whole picture must fit here; nothing is cropped.
    if (x < 0 || y < 0 || x + source.width() > destination.width() || y + source.height() > destination.height()) {
        return false;
    }
    if (transfer != TransferFunction::hlg && transfer != TransferFunction::pq) return false;
    prepare(transfer, curve);

    const int height = source.height();
    // Small pictures are not worth a thread: with four threads allowed, 1080 rows make four bands
    // and 100 rows just one.
    const int bands = std::min(threads_, std::max(1, height / 64));
    if (bands == 1) {
        mapRows(source, destination, x, y, 0, height);
        return true;
    }
    // Bands of even height, so two rows sharing a chroma row stay in one band.
    const int bandRows = ((height + bands - 1) / bands + 1) & ~1;
    std::vector<std::thread> workers;
    // Starts at the second band, since the calling thread maps the first. With 1000 rows in 7
    // bands, 143 rounds up to 144 rows and the last band gets 136.
    for (int first = bandRows; first < height; first += bandRows) {
        workers.emplace_back([&, first] { mapRows(source, destination, x, y, first, std::min(height, first + bandRows)); });
    }
    mapRows(source, destination, x, y, 0, std::min(height, bandRows));
    // The workers hold references to this call's arguments, so they must end before it returns.
    // They write separate rows and need no lock.
    for (auto& worker : workers) worker.join();
    return true;
}

} // namespace velmora
