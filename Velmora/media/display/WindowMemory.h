// Where a paint may write a picture's pixels straight into the window's memory, bypassing
// QPainter: a copy or conversion done there runs on the painting thread alone, while Qt's own
// drawing of a large image may hand parts to its thread pool and wait for them.
#pragma once

#include <QRect>
#include <QRegion>

#include <cstddef>
#include <cstdint>

class QPainter;

namespace velmora {

struct WindowMemory {
    bool writable = false;           // the device takes pictures written straight into it
    std::uint8_t* origin = nullptr;  // where `drawn` starts, when this paint may write it all
    std::size_t stride = 0;
};

/// The painter's device memory at `drawn` (32-bit pixels, B G R X/A bytes), when the paint
/// may write all of `drawn` there: a raster image, no scale, `drawn` wholly inside the
/// repainted region and the painter's clip (what lies over the widget stays as it is).
WindowMemory windowMemory(QPainter& painter, const QRegion& repainted, const QRect& drawn);

} // namespace velmora
