#include "Velmora/capture/ScreenFrameConverter.h"

#include "Velmora/capture/BGRAToNV12Converter.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"

#include <algorithm>
#include <array>
#include <functional>
#include <thread>
#include <cmath>
#include <cstring>
#include <vector>


namespace velmora {
namespace {

struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

int evenDown(double v) { return std::max(2, int(v) & ~1); }

// The largest even-sized rectangle of the source's aspect ratio inside the output, centred.
Rect fitRect(int srcW, int srcH, int dstW, int dstH)
{
    if (srcW == dstW && srcH == dstH) return {0, 0, dstW, dstH};
    const double scale = std::min(double(dstW) / srcW, double(dstH) / srcH);
    Rect r;
    r.width = std::min(dstW, evenDown(srcW * scale + 0.5));
    r.height = std::min(dstH, evenDown(srcH * scale + 0.5));
    r.x = ((dstW - r.width) / 2) & ~1;
    r.y = ((dstH - r.height) / 2) & ~1;
    return r;
}

// SDR white sits at 203 cd/m2 on the 1000 cd/m2 reference HLG display (ITU-R BT.2408), which
// puts 100 % SDR at 75 % HLG signal.
constexpr double kSDRWhiteOnHLG = 203.0 / 1000.0;
constexpr double kHLGSystemGamma = 1.2;

double hlgOETF(double e)
{
    constexpr double a = 0.17883277, b = 0.28466892, c = 0.55991073;
    e = std::clamp(e, 0.0, 1.0);
    return e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : a * std::log(12.0 * e - b) + c;
}

} // namespace

// One 8-bit BGRA colour converted to HLG BT.2020 Y'CbCr, exactly, in double precision.
struct HLGSample {
    std::uint16_t y10 = 0; // 10-bit video-range luma
    float cb = 0, cr = 0;  // non-linear colour differences, -0.5..0.5
};

struct ScreenFrameConverter::Impl {
    // A bicubic scaler with as many slice threads as the larger of its two pictures earns;
    // it keeps its set-up while the source size stays.
    struct Scaler {
        std::unique_ptr<PixelBufferScaler> scaler;
        int threads = 0;

        PixelBufferScaler& get(int srcW, int srcH, int dstW, int dstH)
        {
            const int wanted = bandCount(std::max(srcW, dstW), std::max(srcH, dstH));
            if (!scaler || threads != wanted) {
                scaler = std::make_unique<PixelBufferScaler>(
                    PixelBufferScaler::Options{PixelBufferScaler::Filter::bicubic, wanted});
                threads = wanted;
            }
            return *scaler;
        }
    };
    Scaler toOutput;       // SDR: BGRA to NV12 in the fitted rectangle, when it is scaled
    std::unique_ptr<BGRAToNV12Converter> direct; // SDR at the output's own size
    Scaler toFitted;       // HDR: BGRA scaled to fit, before the HLG step
    PixelBufferRef scaled; // HDR path: the source scaled to fit, BGRA

    // HDR path: BT.1886 decoding of one 8-bit sample, and a direct-mapped cache of whole
    // colours (screen content has few distinct colours, so nearly every pixel is a hit).
    std::array<double, 256> linear{};
    struct CacheEntry {
        std::uint32_t key = 0; // 0x01RRGGBB when filled
        HLGSample sample;
    };
    using Cache = std::vector<CacheEntry>;
    std::vector<Cache> caches; // one per band

    // Large frames are converted on several threads: the scaler's slice threads (SDR, exact
    // same result as one thread) or horizontal bands with a colour cache each (HDR).
    static int bandCount(int width, int height)
    {
        if (std::int64_t(width) * height < 1920 * 1080) return 1;
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        return int(std::clamp(cpus / 2, 1u, 4u));
    }
    // Row ranges of `bands` bands over `height` rows, each starting on an even row.
    static std::vector<std::pair<int, int>> bandRows(int height, int bands)
    {
        std::vector<std::pair<int, int>> rows;
        for (int i = 0; i < bands; ++i) {
            const int begin = (height * i / bands) & ~1;
            const int end = i + 1 == bands ? height : (height * (i + 1) / bands) & ~1;
            rows.emplace_back(begin, end);
        }
        return rows;
    }
    static void runBands(int bands, const std::function<void(int)>& work)
    {
        std::vector<std::thread> helpers;
        for (int i = 1; i < bands; ++i) helpers.emplace_back(work, i);
        work(0);
        for (auto& t : helpers) t.join();
    }

    Impl()
    {
        for (int i = 0; i < 256; ++i) linear[i] = std::pow(i / 255.0, 2.4);
    }

    HLGSample computeHLG(std::uint8_t r8, std::uint8_t g8, std::uint8_t b8) const
    {
        const double r709 = linear[r8], g709 = linear[g8], b709 = linear[b8];
        // BT.709 to BT.2020 primaries on linear light (ITU-R BT.2087).
        double r = 0.6274 * r709 + 0.3293 * g709 + 0.0433 * b709;
        double g = 0.0691 * r709 + 0.9195 * g709 + 0.0114 * b709;
        double b = 0.0164 * r709 + 0.0880 * g709 + 0.8956 * b709;
        r *= kSDRWhiteOnHLG, g *= kSDRWhiteOnHLG, b *= kSDRWhiteOnHLG;
        // Inverse of the HLG OOTF (display light to scene light), peak 1000 cd/m2.
        const double yd = 0.2627 * r + 0.6780 * g + 0.0593 * b;
        const double gain = yd > 0 ? std::pow(yd, (1.0 - kHLGSystemGamma) / kHLGSystemGamma) : 0.0;
        const double rp = hlgOETF(r * gain), gp = hlgOETF(g * gain), bp = hlgOETF(b * gain);
        const double y = 0.2627 * rp + 0.6780 * gp + 0.0593 * bp;
        HLGSample s;
        s.y10 = std::uint16_t(std::lround(64.0 + 876.0 * y));
        s.cb = float((bp - y) / 1.8814);
        s.cr = float((rp - y) / 1.4746);
        return s;
    }

    const HLGSample& hlg(Cache& cache, const std::uint8_t* bgra) const
    {
        const std::uint32_t rgb = (std::uint32_t(bgra[2]) << 16) | (std::uint32_t(bgra[1]) << 8) | bgra[0];
        const std::uint32_t key = rgb | 0x01000000u;
        CacheEntry& e = cache[(rgb * 2654435761u) >> 16];
        if (e.key != key) {
            e.key = key;
            e.sample = computeHLG(bgra[2], bgra[1], bgra[0]);
        }
        return e.sample;
    }

    static std::uint16_t chroma10(float sum4) { return std::uint16_t(std::lround(512.0 + 896.0 * sum4 / 4.0)); }

    // BGRA of exactly r.width x r.height to P010 in the rectangle r of the output, in bands.
    void convertHLG(const std::uint8_t* src, std::size_t srcStride, PixelBuffer& out, const Rect& r)
    {
        const int bands = bandCount(r.width, r.height);
        if (int(caches.size()) < bands) caches.resize(std::size_t(bands), Cache(1 << 16));
        const auto rows = bandRows(r.height, bands);
        runBands(bands, [&](int band) {
            convertHLGRows(src, srcStride, out, r, rows[std::size_t(band)].first, rows[std::size_t(band)].second,
                           caches[std::size_t(band)]);
        });
    }

    void convertHLGRows(const std::uint8_t* src, std::size_t srcStride, PixelBuffer& out, const Rect& r, int rowBegin,
                        int rowEnd, Cache& cache) const
    {
        const auto& yPlane = out.plane(0);
        const auto& cPlane = out.plane(1);
        for (int row = rowBegin; row < rowEnd; row += 2) {
            const std::uint8_t* s0 = src + std::size_t(row) * srcStride;
            const std::uint8_t* s1 = s0 + srcStride;
            auto* y0 = reinterpret_cast<std::uint16_t*>(yPlane.data + std::size_t(r.y + row) * yPlane.stride) + r.x;
            auto* y1 = reinterpret_cast<std::uint16_t*>(reinterpret_cast<std::uint8_t*>(y0) + yPlane.stride);
            auto* c = reinterpret_cast<std::uint16_t*>(cPlane.data + std::size_t((r.y + row) / 2) * cPlane.stride) +
                      r.x;
            for (int col = 0; col < r.width; col += 2) {
                const HLGSample& a = hlg(cache, s0 + col * 4);
                const HLGSample& b = hlg(cache, s0 + col * 4 + 4);
                const HLGSample& d = hlg(cache, s1 + col * 4);
                const HLGSample& e = hlg(cache, s1 + col * 4 + 4);
                y0[col] = std::uint16_t(a.y10 << 6);
                y0[col + 1] = std::uint16_t(b.y10 << 6);
                y1[col] = std::uint16_t(d.y10 << 6);
                y1[col + 1] = std::uint16_t(e.y10 << 6);
                c[col] = std::uint16_t(chroma10(a.cb + b.cb + d.cb + e.cb) << 6);
                c[col + 1] = std::uint16_t(chroma10(a.cr + b.cr + d.cr + e.cr) << 6);
            }
        }
    }
};

namespace {

// Video-range black over the whole picture, for the bars around a fitted frame.
void fillBlack(PixelBuffer& out)
{
    const bool tenBit = isTenBit(out.format());
    for (int p = 0; p < 2; ++p) {
        const auto& plane = out.plane(p);
        const unsigned value = p == 0 ? 16 : 128;
        for (int row = 0; row < plane.height; ++row) {
            std::uint8_t* line = plane.data + std::size_t(row) * plane.stride;
            const int samples = plane.width * (p == 0 ? 1 : 2);
            if (tenBit) {
                auto* words = reinterpret_cast<std::uint16_t*>(line);
                std::fill(words, words + samples, std::uint16_t((value << 2) << 6));
            } else {
                std::memset(line, int(value), std::size_t(samples));
            }
        }
    }
}

} // namespace

ScreenFrameConverter::ScreenFrameConverter(int width, int height, bool outputHDR)
    : width_(width), height_(height), outputHDR_(outputHDR), impl_(std::make_unique<Impl>())
{
}

ScreenFrameConverter::~ScreenFrameConverter() = default;

Error ScreenFrameConverter::error() { return {"VelmoraScreen", 1, "Could not produce a compatible screen frame."}; }

Result<SampleBufferRef> ScreenFrameConverter::convert(const PixelBufferRef& imageBuffer,
                                                      const SampleBuffer& sampleBuffer)
{
    const PixelFormat outFormat = outputHDR_ ? PixelFormat::p010VideoRange : PixelFormat::nv12VideoRange;
    if (!pool_) {
        if (width_ <= 0 || height_ <= 0 || (width_ & 1) || (height_ & 1)) return error();
        pool_ = std::make_unique<PixelBufferPool>(width_, height_, outFormat);
    }
    if (!imageBuffer || imageBuffer->format() != PixelFormat::bgra) return error();
    PixelBufferRef out = pool_->acquire();
    if (!out) return error();

    const int srcW = imageBuffer->width(), srcH = imageBuffer->height();
    const Rect r = fitRect(srcW, srcH, width_, height_);
    if (r.width != width_ || r.height != height_) fillBlack(*out);
    const auto& src = imageBuffer->plane(0);

    // Screen pixels are sRGB: BT.709 coefficients whatever the picture's size.
    PixelBufferScaler::Planes source = PixelBufferScaler::planes(*imageBuffer);
    source.matrix = YCbCrMatrix::bt709;
    if (!outputHDR_ && srcW == width_ && srcH == height_ && BGRAToNV12Converter::handles(srcW, srcH)) {
        // The usual case, a frame at the stream's size: no scaling, only the conversion.
        auto& direct = impl_->direct;
        if (!direct) direct = std::make_unique<BGRAToNV12Converter>(Impl::bandCount(srcW, srcH));
        const auto& luma = out->plane(0);
        const auto& chroma = out->plane(1);
        if (!direct->convert(src.data, src.stride, srcW, srcH,
                             {luma.data, std::size_t(luma.stride), chroma.data, std::size_t(chroma.stride)}))
            return error();
        out->colorTags = {ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709};
    } else if (!outputHDR_) {
        auto& scaler = impl_->toOutput.get(srcW, srcH, r.width, r.height);
        if (!scaler.scale(source, PixelBufferScaler::planes(*out, r.x, r.y, r.width, r.height))) return error();
        out->colorTags = {ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709};
    } else {
        const std::uint8_t* pixels = src.data;
        std::size_t stride = src.stride;
        if (r.width != srcW || r.height != srcH) {
            auto& fitted = impl_->scaled;
            if (!fitted || fitted->width() != r.width || fitted->height() != r.height)
                fitted = PixelBuffer::create(r.width, r.height, PixelFormat::bgra);
            if (!fitted) return error();
            auto& scaler = impl_->toFitted.get(srcW, srcH, r.width, r.height);
            if (!scaler.scale(source, *fitted)) return error();
            pixels = fitted->plane(0).data;
            stride = fitted->plane(0).stride;
        }
        impl_->convertHLG(pixels, stride, *out, r);
        out->colorTags = {ColorPrimaries::bt2020, TransferFunction::hlg, YCbCrMatrix::bt2020};
    }

    SampleTiming timing;
    timing.duration = sampleBuffer.duration();
    timing.presentationTimeStamp = sampleBuffer.presentationTimeStamp();
    timing.decodeTimeStamp = MediaTime::invalid();
    SampleBufferRef result = SampleBuffer::makeImage(std::move(out), timing);
    if (!result) return error();
    return result;
}

} // namespace velmora
