// The 8-bit YUV forms the camera's node offers besides BGRA, for the many camera readers that
// take only those (browsers ask NV12, I420 or YUY2): the node turns each BGRA frame into the
// form a client negotiated, once per frame, into the node's own buffer. Pictures are video
// range with the BT.601 matrix, as the node's format says; chroma is the mean of each 2 x 2
// block (4:2:0) or pixel pair (YUY2). Plain fixed-point row loops, which the compiler
// vectorises: libswscale has no fast path from BGRA and took 6 ms a 1080p frame.
//
// Threads: one converter belongs to the node's loop; its calls run there only.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <cstddef>
#include <cstdint>

namespace velmora {

enum class CameraWireFormat { nv12, i420, yuy2 };

/// Bytes of a packed picture of this form (planes one after the other, no padding).
std::size_t cameraWireFrameBytes(CameraWireFormat format, int width, int height);
/// Bytes of one row of the first plane.
std::size_t cameraWireRowBytes(CameraWireFormat format, int width);

class CameraWireConverter {
public:
    /// Writes `image` (BGRA) packed in `format` to `out`, which holds cameraWireFrameBytes();
    /// false when the picture is not BGRA of even width and height.
    bool convert(const PixelBuffer& image, CameraWireFormat format, std::uint8_t* out);
};

} // namespace velmora
