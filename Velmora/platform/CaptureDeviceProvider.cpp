#include "Velmora/platform/CaptureDeviceProvider.h"

#include <mutex>
#include <set>

namespace velmora {
namespace {

// A provider without devices: what a program sees before it installs the real one.
class EmptyProvider final : public CaptureDeviceProvider {
public:
    std::vector<CaptureDeviceRef> discoverDevices(const std::vector<CaptureDeviceType>&, CaptureMediaType,
                                                  CaptureDevicePosition) override
    {
        return {};
    }
    std::vector<CaptureDeviceRef> allDevices(CaptureMediaType) override { return {}; }
    std::optional<std::string> defaultAudioDeviceID() override { return std::nullopt; }
    Result<void> checkInput(const CaptureDevice&) override
    {
        return Error{"VelmoraCapture", 2, "No capture devices are available"};
    }
    std::unique_ptr<CaptureStream> openVideo(const CaptureDeviceRef&, const CaptureDeviceFormat&, MediaTime, Sink) override
    {
        return nullptr;
    }
    std::unique_ptr<CaptureStream> openAudio(const CaptureDeviceRef&, Sink) override { return nullptr; }
};

std::mutex sharedMutex; // guards sharedProvider
std::shared_ptr<CaptureDeviceProvider> sharedProvider;

} // namespace

std::vector<CaptureDeviceRef> CaptureDeviceProvider::discoveredThenAll(const std::vector<CaptureDeviceType>& types,
                                                                      CaptureMediaType mediaType)
{
    auto devices = discoverDevices(types, mediaType, CaptureDevicePosition::unspecified);
    auto all = allDevices(mediaType);
    devices.insert(devices.end(), all.begin(), all.end());
    std::set<std::string> seen;
    std::vector<CaptureDeviceRef> unique;
    for (auto& device : devices) {
        if (device && seen.insert(device->uniqueID()).second) unique.push_back(device);
    }
    return unique;
}

void CaptureDeviceProvider::setDevicesChangedHandler(DevicesChangedHandler handler)
{
    MutexLock lock(handlerMutex_);
    handler_ = std::move(handler);
}

void CaptureDeviceProvider::devicesChanged(CaptureMediaType mediaType)
{
    MutexLock lock(handlerMutex_);
    if (handler_) handler_(mediaType);
}

std::shared_ptr<CaptureDeviceProvider> CaptureDeviceProvider::shared()
{
    std::lock_guard lock(sharedMutex);
    if (!sharedProvider) sharedProvider = std::make_shared<EmptyProvider>();
    return sharedProvider;
}

void CaptureDeviceProvider::setShared(std::shared_ptr<CaptureDeviceProvider> provider)
{
    std::lock_guard lock(sharedMutex);
    sharedProvider = std::move(provider);
}

} // namespace velmora
