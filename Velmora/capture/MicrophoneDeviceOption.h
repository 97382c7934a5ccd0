// One microphone the user can choose, and the list of all of them with the default first.
// Stateless: every call asks the device provider again. Any thread; not per buffer.
#pragma once

#include "Velmora/platform/CaptureDeviceProvider.h"

#include <string>
#include <vector>

namespace velmora {

struct MicrophoneDeviceOption {
    std::string id;
    std::string label;
    std::string kind; // "virtual", "wireless", "external", "builtin" or "device"
    bool isDefault = false;

    bool operator==(const MicrophoneDeviceOption&) const = default;

    /// Every audio device once: discovered microphones first, then the rest of the full list.
    static std::vector<CaptureDeviceRef> audioDevices(CaptureDeviceProvider& provider = *CaptureDeviceProvider::shared());
    /// `kind(for:name:)`; named apart from the `kind` field.
    static std::string kindFor(const CaptureDevice& device, const std::string& name);
    static bool sortsBefore(const MicrophoneDeviceOption& a, const MicrophoneDeviceOption& b);
    static std::vector<MicrophoneDeviceOption> available(CaptureDeviceProvider& provider = *CaptureDeviceProvider::shared());
};

} // namespace velmora
