// One camera the user can choose, as the device lists show it.
#pragma once

#include <string>

namespace velmora {

struct CameraDeviceOption {
    std::string id;
    std::string label;
    std::string position; // "front", "external" or "device"
    std::string kind;     // "deskview", "virtual", "continuity", "external", "front" or "device"
    bool hasFlash = false;
    bool hasTorch = false;

    bool operator==(const CameraDeviceOption&) const = default;
};

} // namespace velmora
