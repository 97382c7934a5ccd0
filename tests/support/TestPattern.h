// Moving test pictures for the video codec tests and benchmarks.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace velmora::test {

struct YCbCr {
    int y, cb, cr;
};

/// An 8-bit RGB colour in BT.709 at video range, the reference for expected pixels.
inline YCbCr bt709(int r, int g, int b)
{
    const double y = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
    return {int(std::lround(16 + 219 * y)), int(std::lround(128 + 224 * (b / 255.0 - y) / 1.8556)),
            int(std::lround(128 + 224 * (r / 255.0 - y) / 1.5748))};
}

/// Frame `index` of a moving pattern (gradients, a moving box, fine moving texture that
/// keeps an encoder busy), in NV12 or P010 at video range.
PixelBufferRef movingPattern(int width, int height, PixelFormat format, int index);

/// The picture of a P010 buffer as FFmpeg's planar yuv420p10le bytes (rawvideo input).
std::vector<std::uint8_t> planarYuv420p10(const PixelBuffer& p010);

/// Peak signal-to-noise ratio in dB of the luma planes of two pictures of one size
/// (8-bit scale for NV12, 10-bit for P010).
double lumaPsnr(const PixelBuffer& a, const PixelBuffer& b);

} // namespace velmora::test
