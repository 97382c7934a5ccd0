// A device's place in a capture session: the stand-in for AVCaptureDeviceInput.
#pragma once

#include "Velmora/platform/CaptureDeviceProvider.h"

#include <memory>

namespace velmora {

class CaptureDeviceInput;
using CaptureDeviceInputRef = std::shared_ptr<CaptureDeviceInput>;

class CaptureDeviceInput {
public:
    /// An input for `device`, or the provider's error when the device cannot be used now.
    static Result<CaptureDeviceInputRef> make(CaptureDeviceProvider& provider, CaptureDeviceRef device)
    {
        if (!device) return Error{"VelmoraCapture", 2, "No capture device"};
        if (auto ok = provider.checkInput(*device); !ok) return ok.error();
        return CaptureDeviceInputRef(new CaptureDeviceInput(std::move(device)));
    }

    const CaptureDeviceRef& device() const { return device_; }

private:
    explicit CaptureDeviceInput(CaptureDeviceRef device) : device_(std::move(device)) {}
    CaptureDeviceRef device_;
};

} // namespace velmora
