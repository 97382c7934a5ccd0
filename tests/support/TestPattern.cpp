/*
 * Draws synthetic pictures, repacks 10-bit ones as planar bytes and measures how far two pictures
 * differ in luma. A picture depends only on its size, format and index, so a test can draw the
 * same frame again to compare with a decoded one. Ten-bit samples sit in the upper bits of 16-bit
 * words, hence the shifts by 6 throughout.
 */
#include "tests/support/TestPattern.h"

#include "mediatypes/ChromaLayout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora::test {

PixelBufferRef movingPattern(int width, int height, PixelFormat format, int index)
{
    PixelBufferRef p = PixelBuffer::create(width, height, format);
    if (!p) return p;
    const bool tenBit = isTenBit(format);
    const int maxLuma = tenBit ? 940 : 235, minLuma = tenBit ? 64 : 16;
    // The box covers a quarter of each side and wraps before it would leave the picture: at width
    // 320 it is 80 wide and boxX stays below 240, so index 40 gives 280 % 240 = 40. max() keeps
    // the divisor from being 0.
    const int boxX = (index * 7) % std::max(1, width - width / 4), boxY = (index * 3) % std::max(1, height - height / 4);
    const auto& y = p->plane(0);
    for (int r = 0; r < height; ++r) {
        for (int c = 0; c < width; ++c) {
            int v = minLuma + (maxLuma - minLuma) * ((c + index * 2) % width) / width;
            // Texture that moves every frame: hashed noise over 4x4 cells.
            const unsigned h = unsigned((c / 4 + index) * 73856093u) ^ unsigned((r / 4) * 19349663u);
            // Adds -20 to 20, which can leave the video range at either end of the gradient; the
            // clamp below brings it back.
            v += int((h >> 7) % 41) - 20;
            if (c >= boxX && c < boxX + width / 4 && r >= boxY && r < boxY + height / 4) v = maxLuma - v / 4;
            v = std::clamp(v, minLuma, maxLuma);
            if (tenBit)
                reinterpret_cast<std::uint16_t*>(y.data + std::size_t(r) * y.stride)[c] = std::uint16_t(v << 6);
            else
                y.data[std::size_t(r) * y.stride + c] = std::uint8_t(v);
        }
    }
    const auto& uv = p->plane(1);
    for (int r = 0; r < height / 2; ++r) {
        for (int c = 0; c < width / 2; ++c) {
            // Chroma swings at most 60 around the neutral 128, so 68 to 188, inside video range.
            // Ten-bit output scales it by 4: 128 becomes 512, stored as 32768.
            const int cb = 128 + int(60 * std::sin((c + index) * 0.05));
            const int cr = 128 + int(60 * std::cos((r + index) * 0.07));
            if (tenBit) {
                auto* row = reinterpret_cast<std::uint16_t*>(uv.data + std::size_t(r) * uv.stride);
                row[2 * c] = std::uint16_t((cb * 4) << 6);
                row[2 * c + 1] = std::uint16_t((cr * 4) << 6);
            } else {
                uv.data[std::size_t(r) * uv.stride + 2 * c] = std::uint8_t(cb);
                uv.data[std::size_t(r) * uv.stride + 2 * c + 1] = std::uint8_t(cr);
            }
        }
    }
    return p;
}

std::vector<std::uint8_t> planarYuv420p10(const PixelBuffer& p)
{
    const int w = p.width(), h = p.height();
    // Two bytes a sample: luma takes w * h * 2, and each quarter-size chroma plane w * h / 2. For
    // 320x240 that is 153600 + 38400 + 38400 = 230400 bytes.
    std::vector<std::uint8_t> out(std::size_t(w) * h * 3);
    chroma::Planes from, to;
    for (int i = 0; i < 2; ++i) {
        from.data[i] = p.plane(i).data;
        from.stride[i] = int(p.plane(i).stride);
    }
    to.data[0] = out.data();
    to.data[1] = out.data() + std::size_t(w) * h * 2;
    to.data[2] = to.data[1] + std::size_t(w / 2) * (h / 2) * 2;
    to.stride[0] = w * 2;
    to.stride[1] = to.stride[2] = w;
    chroma::toPlanar(from, to, w, h, 2, -6);
    return out;
}

double lumaPsnr(const PixelBuffer& a, const PixelBuffer& b)
{
    // Format and size are taken from `a` alone, so `b` must match in both.
    const bool tenBit = isTenBit(a.format());
    double sum = 0;
    for (int r = 0; r < a.height(); ++r) {
        for (int c = 0; c < a.width(); ++c) {
            double va, vb;
            if (tenBit) {
                va = reinterpret_cast<const std::uint16_t*>(a.plane(0).data + std::size_t(r) * a.plane(0).stride)[c] >> 6;
                vb = reinterpret_cast<const std::uint16_t*>(b.plane(0).data + std::size_t(r) * b.plane(0).stride)[c] >> 6;
            } else {
                va = a.plane(0).data[std::size_t(r) * a.plane(0).stride + c];
                vb = b.plane(0).data[std::size_t(r) * b.plane(0).stride + c];
            }
            sum += (va - vb) * (va - vb);
        }
    }
    const double mse = sum / (double(a.width()) * a.height());
    const double peak = tenBit ? 1023.0 : 255.0;
    // Equal pictures would divide by zero, so they get a fixed 100 dB. A mean squared error of 1
    // gives about 48.1 dB in 8 bits.
    return mse == 0 ? 100.0 : 10.0 * std::log10(peak * peak / mse);
}

} // namespace velmora::test
