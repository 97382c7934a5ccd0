#include "Velmora/platform/DesktopCaptureDevices.h"

#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"

namespace velmora {

Result<std::shared_ptr<CaptureDeviceProvider>> connectDesktopCaptureDevices()
{
    auto provider = PipeWireCaptureProvider::connect();
    if (!provider) return provider.error();
    return std::shared_ptr<CaptureDeviceProvider>(*provider);
}

} // namespace velmora
