// The packed layout of a picture's planes, as the camera's socket and node carry them.
#pragma once

#include "mediatypes/PixelFormat.h"

#include <cstddef>

namespace velmora {

/// Bytes of the pixels of one row of `plane` (the chroma plane of 4:2:0 holds width / 2 pairs).
inline std::size_t planeRowBytes(PixelFormat format, int width, int plane)
{
    return std::size_t(plane == 1 ? width / 2 : width) * std::size_t(bytesPerPixel(format, plane));
}

/// Rows of `plane` (the chroma plane of 4:2:0 has half as many).
inline int planeRows(int height, int plane) { return plane == 1 ? height / 2 : height; }

} // namespace velmora
