// Moving test pictures for the video codec tests and benchmarks.
#pragma once

#include "Velmora/platform/PixelBuffer.h"

#include <cstdint>
#include <vector>

namespace velmora::test {

/// Frame `index` of a moving pattern (gradients, a moving box, fine moving texture that
/// keeps an encoder busy), in NV12 or P010 at video range.
PixelBufferRef movingPattern(int width, int height, PixelFormat format, int index);

/// The picture of a P010 buffer as FFmpeg's planar yuv420p10le bytes (rawvideo input).
std::vector<std::uint8_t> planarYuv420p10(const PixelBuffer& p010);

/// Peak signal-to-noise ratio in dB of the luma planes of two pictures of one size
/// (8-bit scale for NV12, 10-bit for P010).
double lumaPsnr(const PixelBuffer& a, const PixelBuffer& b);

} // namespace velmora::test
