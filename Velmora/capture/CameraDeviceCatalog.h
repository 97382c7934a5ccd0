// The cameras the user can choose, with labels, kinds and a fixed order. Stateless: every
// call asks the device provider again. Any thread; called on user actions, never per frame.
#pragma once

#include "Velmora/capture/CameraDeviceOption.h"
#include "Velmora/platform/CaptureDeviceProvider.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora {

/// A device name with every run of white space made one space and both ends trimmed.
std::string cleanedDeviceName(const std::string& name);

/// Case-insensitive ascending comparison of two labels in the user's locale.
bool labelOrderedAscending(const std::string& a, const std::string& b);

class CameraDeviceCatalog {
public:
    struct CatalogEntry {
        CaptureDeviceRef device;
        CameraDeviceOption option;
        std::string displayKey;
    };

    CameraDeviceCatalog() = delete;

    static std::vector<CaptureDeviceType> discoveryDeviceTypes();
    /// Every video device once: discovered ones first, then those only the full list knows.
    static std::vector<CaptureDeviceRef> videoDevices(CaptureDeviceProvider& provider = *CaptureDeviceProvider::shared());
    static std::string kind(const CaptureDevice& device, const std::string& name);
    static std::vector<CatalogEntry> entries(CaptureDeviceProvider& provider = *CaptureDeviceProvider::shared());
    static bool sortsBefore(const CatalogEntry& a, const CatalogEntry& b);
    static std::vector<CameraDeviceOption> options(CaptureDeviceProvider& provider = *CaptureDeviceProvider::shared());
    static std::optional<std::string> canonicalCameraID(const std::optional<std::string>& id,
                                                        CaptureDeviceProvider& provider = *CaptureDeviceProvider::shared());
    static std::optional<CameraDeviceOption> option(const std::optional<std::string>& id,
                                                    CaptureDeviceProvider& provider = *CaptureDeviceProvider::shared());
};

} // namespace velmora
