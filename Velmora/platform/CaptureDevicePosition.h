// Where a camera faces: the stand-in for AVCaptureDevice.Position.
#pragma once

namespace velmora {

enum class CaptureDevicePosition { unspecified = 0, back = 1, front = 2 };

} // namespace velmora
