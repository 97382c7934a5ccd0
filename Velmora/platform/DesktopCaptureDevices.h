// The desktop's cameras and microphones for a program to install with
// CaptureDeviceProvider::setShared(): the PipeWire provider, reached through this interface so
// that nothing above the platform layer names the PipeWire layer. Defined in
// Velmora/platform/pipewire (link velmora_platform_pipewire).
#pragma once

#include "Velmora/platform/CaptureDeviceProvider.h"
#include "base/Error.h"

#include <memory>

namespace velmora {

/// Connects to the desktop's PipeWire; an error when it cannot be reached.
Result<std::shared_ptr<CaptureDeviceProvider>> connectDesktopCaptureDevices();

} // namespace velmora
