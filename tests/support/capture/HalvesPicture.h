// A small picture whose sides tell a turned or mirrored preview from a straight one.
#pragma once

#include "mediatypes/SampleBuffer.h"

#include <cstring>

namespace velmora::test {

/// A 64 x 32 NV12 (video range) picture: white on the left half, black on the right.
inline SampleBufferRef halvesPicture()
{
    auto image = PixelBuffer::create(64, 32, PixelFormat::nv12VideoRange);
    for (int r = 0; r < 32; ++r) {
        auto* y = image->plane(0).data + r * image->plane(0).stride;
        std::memset(y, 235, 32);
        std::memset(y + 32, 16, 32);
    }
    for (int r = 0; r < 16; ++r) std::memset(image->plane(1).data + r * image->plane(1).stride, 128, 64);
    return SampleBuffer::makeImage(image, {MediaTime{1, 30}, MediaTime{0, 30}, MediaTime::invalid()});
}

} // namespace velmora::test
