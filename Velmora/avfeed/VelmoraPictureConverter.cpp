#include "Velmora/avfeed/VelmoraPictureConverter.h"

#include "base/UserDefaults.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace velmora {
namespace {

constexpr std::array<VelmoraPictureConverter::Size, 3> landscapeSizes{{{1280, 720}, {1920, 1080}, {3840, 2160}}};
constexpr std::array<VelmoraPictureConverter::Size, 3> portraitSizes{{{720, 1280}, {1080, 1920}, {2160, 3840}}};

// The rectangle a w x h picture covers when fitted into W x H, centred; with `even` (a 4:2:0
// frame, whose chroma covers 2 x 2 pixels) its corner and size are even.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

Rect fitRect(int w, int h, int W, int H, bool even)
{
    const double s = std::min(double(W) / w, double(H) / h);
    Rect r;
    r.width = std::clamp(int(std::lround(s * w)), 1, W);
    r.height = std::clamp(int(std::lround(s * h)), 1, H);
    if (even) {
        r.width = std::max(2, r.width & ~1);
        r.height = std::max(2, r.height & ~1);
    }
    r.x = (W - r.width) / 2;
    r.y = (H - r.height) / 2;
    if (even) {
        r.x &= ~1;
        r.y &= ~1;
    }
    return r;
}

// The virtual camera's YUV is BT.601 video range, as every webcam's: readers that ignore the
// format's colour fields assume it (Chromium's PipeWire camera path does), and the node's own
// conversion of BGRA frames uses it too. Its RGB stays BT.709 primaries and transfer.
constexpr YCbCrMatrix cameraMatrix = YCbCrMatrix::bt601;

// The matrix a YCbCr picture is read with: its tag, else BT.709 for HD and BT.601 below.
YCbCrMatrix readMatrix(const PixelBuffer& picture)
{
    if (picture.colorTags.matrix != YCbCrMatrix::unknown) return picture.colorTags.matrix;
    return picture.height() >= 720 ? YCbCrMatrix::bt709 : YCbCrMatrix::bt601;
}

} // namespace

VelmoraPictureConverter::VelmoraPictureConverter(CurveSetting curveSetting, int threads)
    : curveSetting_(std::move(curveSetting)),
      scaler_(PixelBufferScaler::Options{PixelBufferScaler::Filter::bilinear, threads}),
      toNV12_(PixelBufferScaler::Options{PixelBufferScaler::Filter::bilinear, threads}),
      toneMapper_(threads)
{
    if (!curveSetting_) curveSetting_ = [] { return UserDefaults::standard().stringForKey("avSDRCurve"); };
}

VelmoraPictureConverter::Size VelmoraPictureConverter::outputSize(int width, int height)
{
    const auto& candidates = width < height ? portraitSizes : landscapeSizes;
    for (const auto& size : candidates) {
        if (size.width == width && size.height == height) return size;
    }
    for (const auto& size : candidates) {
        if (size.width >= width && size.height >= height) return size;
    }
    return candidates.back();
}

HDRToneMapper::Curve VelmoraPictureConverter::toneCurvePoints(const std::optional<std::string>& setting)
{
    std::vector<double> numbers;
    std::istringstream pieces(setting.value_or(""));
    std::string piece;
    while (pieces >> piece) {
        char* end = nullptr;
        const double value = std::strtod(piece.c_str(), &end);
        if (end == piece.c_str() || *end != '\0' || !std::isfinite(value)) continue;
        numbers.push_back(value);
    }
    if (numbers.size() != 10) return HDRToneMapper::defaultCurve;
    HDRToneMapper::Curve curve{};
    std::copy(numbers.begin(), numbers.end(), curve.begin());
    return curve;
}

HDRToneMapper::Curve VelmoraPictureConverter::toneCurvePoints() const { return toneCurvePoints(curveSetting_()); }

PixelBufferRef VelmoraPictureConverter::convert(const PixelBufferRef& source, int width, int height)
{
    if (!source || width <= 0 || height <= 0) return nullptr;
    const Size size{width, height};
    if (!pool_ || poolSize_ != size) {
        poolSize_ = size;
        pool_ = std::make_unique<PixelBufferPool>(width, height, PixelFormat::bgra);
    }
    PixelBufferRef frame = pool_->acquire();
    if (!frame || !draw(*source, *frame)) return nullptr;
    return frame;
}

bool VelmoraPictureConverter::draw(const PixelBuffer& source, PixelBuffer& frame)
{
    const bool nv12 = frame.format() == PixelFormat::nv12VideoRange;
    if (!nv12 && frame.format() != PixelFormat::bgra) return false;
    const TransferFunction transfer = source.colorTags.transfer;
    const bool hdr = (transfer == TransferFunction::hlg || transfer == TransferFunction::pq) &&
                     source.format() != PixelFormat::bgra;
    const Rect rect = fitRect(source.width(), source.height(), frame.width(), frame.height(), nv12);
    const bool fills = rect.width == frame.width() && rect.height == frame.height();
    if (!fills) fillBlack(frame);
    const auto target = PixelBufferScaler::planes(frame, rect.x, rect.y, rect.width, rect.height);
    // Into NV12, RGB goes with the camera's matrix (one matrix serves both sides of a conversion).
    auto fromRGB = [](const PixelBuffer& rgb) {
        auto planes = PixelBufferScaler::planes(rgb);
        planes.matrix = cameraMatrix;
        return planes;
    };

    bool done = false;
    if (hdr) {
        if (!nv12 && rect.width == source.width() && rect.height == source.height()) {
            done = toneMapper_.map(source, frame, rect.x, rect.y, transfer, toneCurvePoints());
        } else {
            if (!toneMapped_ || toneMapped_->width() != source.width() || toneMapped_->height() != source.height()) {
                toneMapped_ = PixelBuffer::create(source.width(), source.height(), PixelFormat::bgra);
            }
            done = toneMapped_ && toneMapper_.map(source, *toneMapped_, 0, 0, transfer, toneCurvePoints()) &&
                   scaler_.scale(nv12 ? fromRGB(*toneMapped_) : PixelBufferScaler::planes(*toneMapped_), target);
        }
    } else if (!nv12) {
        // SDR, and BGRA whatever its tags say: scaled only, no colour change.
        done = scaler_.scale(PixelBufferScaler::planes(source), target);
    } else if (source.format() == PixelFormat::bgra) {
        done = scaler_.scale(fromRGB(source), target);
    } else if (readMatrix(source) == cameraMatrix) {
        // YCbCr of the camera's matrix already: scaled, and its range made video range.
        done = scaler_.scale(PixelBufferScaler::planes(source), target);
    } else {
        // libswscale changes no matrix between two YCbCr forms: through RGB read with the
        // picture's own matrix, as the BGRA frames are.
        if (!staged_ || staged_->width() != rect.width || staged_->height() != rect.height) {
            staged_ = PixelBuffer::create(rect.width, rect.height, PixelFormat::bgra);
        }
        done = staged_ && scaler_.scale(PixelBufferScaler::planes(source), PixelBufferScaler::planes(*staged_)) &&
               toNV12_.scale(fromRGB(*staged_), target);
    }
    if (!done) return false;
    frame.colorTags = ColorTags{ColorPrimaries::bt709, TransferFunction::bt709, nv12 ? cameraMatrix : YCbCrMatrix::bt709};
    return true;
}

void VelmoraPictureConverter::fillBlack(PixelBuffer& frame)
{
    if (frame.format() == PixelFormat::nv12VideoRange) {
        // Video range: Y 16, Cb and Cr 128.
        for (int p = 0; p < 2; ++p) {
            const auto& plane = frame.plane(p);
            const std::size_t bytes = std::size_t(plane.width) * (p == 0 ? 1 : 2);
            for (int row = 0; row < plane.height; ++row) {
                std::memset(plane.data + std::size_t(row) * plane.stride, p == 0 ? 16 : 128, bytes);
            }
        }
        return;
    }
    const auto& plane = frame.plane(0);
    for (int row = 0; row < plane.height; ++row) {
        auto* pixel = reinterpret_cast<std::uint32_t*>(plane.data + std::size_t(row) * plane.stride);
        std::fill(pixel, pixel + plane.width, 0xFF000000u); // B, G, R 0; A 255
    }
}

PixelBufferRef VelmoraPictureConverter::makeBlackFrame(int width, int height)
{
    if (!pool_) return nullptr;
    (void)width;
    (void)height; // the pool's own size: the camera output it goes to was set up from it
    PixelBufferRef frame = pool_->acquire();
    if (!frame) return nullptr;
    fillBlack(*frame);
    return frame;
}

PixelBufferRef VelmoraPictureConverter::makeHDRBlackFrame(int width, int height, TransferFunction transfer)
{
    PixelBufferRef frame = PixelBuffer::create(width, height, PixelFormat::p010VideoRange);
    if (!frame) return nullptr;
    for (int plane = 0; plane < 2; ++plane) {
        const auto& p = frame->plane(plane);
        if (!p.data) continue;
        const std::uint16_t word = plane == 0 ? 0x1000 : 0x8000;
        auto* words = reinterpret_cast<std::uint16_t*>(p.data);
        std::fill(words, words + p.stride * std::size_t(p.height) / 2, word);
    }
    frame->colorTags = ColorTags{ColorPrimaries::bt2020, transfer, YCbCrMatrix::bt2020};
    return frame;
}

} // namespace velmora
