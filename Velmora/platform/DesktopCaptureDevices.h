// The desktop's media graph connection for a program to hold, and its cameras and
// microphones for it to install with
// CaptureDeviceProvider::setShared(): the PipeWire provider, reached through this interface so
// that nothing above the platform layer names the PipeWire layer. Defined in
// Velmora/platform/pipewire (link velmora_platform_pipewire).
#pragma once

#include "Velmora/platform/CaptureDeviceProvider.h"
#include "base/Error.h"

#include <functional>
#include <memory>
#include <string>

namespace velmora {

/// The process's one connection to the desktop's media graph, held by the program while it
/// runs: every PipeWire user of the process (capture, playback, call audio, the audio route,
/// the node directory) shares it.
class DesktopMediaGraph {
public:
    virtual ~DesktopMediaGraph() = default;
};

/// Connects the process's PipeWire owner and installs it for the platform's default
/// factories; an error when no daemon answers. Dropping the handle uninstalls it.
Result<std::shared_ptr<DesktopMediaGraph>> connectDesktopMediaGraph();

/// The same without waiting (a program's start-up): the owner is installed at once and
/// connects in the background; its graph arrives as changes. `unavailable` is told on the main
/// queue, once, with the reason, when the connection cannot be made or is lost before the graph
/// arrived. Null only when not even the connection's loop can be made (the reason is told too).
std::shared_ptr<DesktopMediaGraph> startDesktopMediaGraph(std::function<void(const std::string&)> unavailable);

/// The capture provider on the installed PipeWire owner, at once (its devices arrive as the
/// owner learns of them); an error when it has no connection.
Result<std::shared_ptr<CaptureDeviceProvider>> connectDesktopCaptureDevices();

} // namespace velmora
