// The stream quality as the entry screens see it: read from, and handed to, the messaging
// controller (CameraAblyController in the app), which stores it and refuses it while it
// records. A plain bundle of functions so the screens never need the controller itself.
#pragma once

#include "Velmora/media/StreamingQualityPreset.h"

#include <functional>

namespace velmora {

struct StreamQualityControl {
    std::function<StreamingQualityPreset()> current;
    std::function<void(StreamingQualityPreset)> set;
    /// The camera streams: the entry screen's quality switch is off meanwhile.
    std::function<bool()> isStreaming;
};

} // namespace velmora
