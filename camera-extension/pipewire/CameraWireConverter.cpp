#include "camera-extension/pipewire/CameraWireConverter.h"

namespace velmora {
namespace {

// BT.601 in video range, in 8-bit fixed point (x 256): the webcam convention, which camera
// readers that ignore the format's colour fields assume (Chromium's PipeWire path does), and
// what the format says to those that read them. Each chroma row sums to zero, so grey stays
// at 128 exactly; white lands on Y 235 and pure red on (82, 90, 240), as the matrix says.
constexpr int yR = 66, yG = 129, yB = 25;
constexpr int cbR = -38, cbG = -74, cbB = 112;
constexpr int crR = 112, crG = -94, crB = -18;

inline std::uint8_t luma(const std::uint8_t* bgra)
{
    return std::uint8_t(((yR * bgra[2] + yG * bgra[1] + yB * bgra[0] + 128) >> 8) + 16);
}

// The chroma of `count` pixels summed per channel (count 2 or 4: `shift` 9 or 10).
inline std::uint8_t chroma(int r, int g, int b, int kr, int kg, int kb, int shift)
{
    return std::uint8_t(((kr * r + kg * g + kb * b + (1 << (shift - 1))) >> shift) + 128);
}

// One pair of rows into 4:2:0: luma of both, and one chroma pair per 2 x 2 block written to
// `cb` and `cr` with `step` bytes between samples (2 for NV12's interleaved plane, 1 for I420).
void rowPair420(const std::uint8_t* top, const std::uint8_t* bottom, int width, std::uint8_t* yTop,
                std::uint8_t* yBottom, std::uint8_t* cb, std::uint8_t* cr, int step)
{
    for (int x = 0; x < width; ++x) {
        yTop[x] = luma(top + 4 * x);
        yBottom[x] = luma(bottom + 4 * x);
    }
    for (int x = 0; x < width / 2; ++x) {
        const std::uint8_t* a = top + 8 * x;
        const std::uint8_t* b = bottom + 8 * x;
        const int blue = a[0] + a[4] + b[0] + b[4];
        const int green = a[1] + a[5] + b[1] + b[5];
        const int red = a[2] + a[6] + b[2] + b[6];
        cb[x * step] = chroma(red, green, blue, cbR, cbG, cbB, 10);
        cr[x * step] = chroma(red, green, blue, crR, crG, crB, 10);
    }
}

} // namespace

std::size_t cameraWireRowBytes(CameraWireFormat format, int width)
{
    return format == CameraWireFormat::yuy2 ? std::size_t(width) * 2 : std::size_t(width);
}

std::size_t cameraWireFrameBytes(CameraWireFormat format, int width, int height)
{
    const auto luma = std::size_t(width) * std::size_t(height);
    return format == CameraWireFormat::yuy2 ? luma * 2 : luma + luma / 2;
}

bool CameraWireConverter::convert(const PixelBuffer& image, CameraWireFormat format, std::uint8_t* out)
{
    const int width = image.width();
    const int height = image.height();
    if (image.format() != PixelFormat::bgra || width % 2 != 0 || height % 2 != 0) return false;
    const auto& plane = image.plane(0);
    const auto w = std::size_t(width);
    const auto lumaBytes = w * std::size_t(height);
    if (format == CameraWireFormat::yuy2) {
        // Y0 Cb Y1 Cr for each pair of pixels, chroma from the pair.
        for (int row = 0; row < height; ++row) {
            const std::uint8_t* in = plane.data + std::size_t(row) * plane.stride;
            std::uint8_t* line = out + std::size_t(row) * w * 2;
            for (int x = 0; x < width / 2; ++x) {
                const std::uint8_t* p = in + 8 * x;
                const int blue = p[0] + p[4], green = p[1] + p[5], red = p[2] + p[6];
                line[4 * x] = luma(p);
                line[4 * x + 1] = chroma(red, green, blue, cbR, cbG, cbB, 9);
                line[4 * x + 2] = luma(p + 4);
                line[4 * x + 3] = chroma(red, green, blue, crR, crG, crB, 9);
            }
        }
        return true;
    }
    const bool nv12 = format == CameraWireFormat::nv12;
    for (int row = 0; row < height; row += 2) {
        const std::uint8_t* top = plane.data + std::size_t(row) * plane.stride;
        const std::size_t chromaRow = std::size_t(row / 2);
        std::uint8_t* cb = nv12 ? out + lumaBytes + chromaRow * w : out + lumaBytes + chromaRow * (w / 2);
        std::uint8_t* cr = nv12 ? cb + 1 : out + lumaBytes + lumaBytes / 4 + chromaRow * (w / 2);
        rowPair420(top, top + plane.stride, width, out + std::size_t(row) * w, out + std::size_t(row + 1) * w, cb, cr,
                   nv12 ? 2 : 1);
    }
    return true;
}

} // namespace velmora
