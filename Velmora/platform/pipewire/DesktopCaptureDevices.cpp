#include "Velmora/platform/DesktopCaptureDevices.h"

#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"

namespace velmora {
namespace {

class InstalledPipeWire final : public DesktopMediaGraph {
public:
    explicit InstalledPipeWire(std::shared_ptr<PipeWireOwner> owner) : owner_(std::move(owner))
    {
        PipeWireOwner::install(owner_);
    }
    ~InstalledPipeWire() override { PipeWireOwner::install(nullptr); }

private:
    std::shared_ptr<PipeWireOwner> owner_;
};

} // namespace

Result<std::shared_ptr<DesktopMediaGraph>> connectDesktopMediaGraph()
{
    auto owner = PipeWireOwner::connect();
    if (!owner) return owner.error();
    return std::shared_ptr<DesktopMediaGraph>(std::make_shared<InstalledPipeWire>(*owner));
}

Result<std::shared_ptr<CaptureDeviceProvider>> connectDesktopCaptureDevices()
{
    auto provider = PipeWireCaptureProvider::connect();
    if (!provider) return provider.error();
    return std::shared_ptr<CaptureDeviceProvider>(*provider);
}

} // namespace velmora
