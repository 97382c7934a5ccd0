// Pictures with their frame number burned in, for the virtual camera's tests and benchmark:
// every pixel is a known function of its place and the number, so a reader can tell which
// frame it got and whether every pixel arrived intact.
#pragma once

#include "mediatypes/PixelBuffer.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmora::test {

/// Paints frame `number` into a BGRA, P010 or NV12 picture (NV12: the P010 codes at 8 bits).
void paintCameraFrame(const PixelBuffer& picture, std::uint32_t number);

/// Burns `number` into the marks of a picture already painted (the rest stays as it is).
void paintCameraFrameNumber(const PixelBuffer& picture, std::uint32_t number);

/// The number burned into a picture read back as tightly packed bytes (BGRA, or P010 with
/// the chroma plane right after the luma plane, or NV12 converted from a BGRA picture: only
/// its luma plane is read); none when the marks are unreadable.
std::optional<std::uint32_t> cameraFrameNumber(const std::uint8_t* bytes, int width, PixelFormat format);

/// Whether every pixel of a packed picture matches frame `number`: exactly for BGRA, within
/// one code for P010.
bool cameraFrameIntact(const std::uint8_t* bytes, int width, int height, PixelFormat format, std::uint32_t number);

/// Bytes of a tightly packed picture.
std::size_t packedCameraFrameSize(int width, int height, PixelFormat format);

} // namespace velmora::test
