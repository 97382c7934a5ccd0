/*
 * Turns camera option values into static string literals, which callers must not free.
 */
#include "Velmora/capture/CameraOptions.h"

namespace velmora {

const char* snapshotWord(CameraFlashMode mode)
{
    switch (mode) {
    case CameraFlashMode::on: return "on";
    case CameraFlashMode::autoMode: return "auto";
    case CameraFlashMode::off: break;
    }
    // Reached for off and for a value outside the enumerators, so the result is never null.
    return "off";
}

const char* snapshotWord(CameraLightMode mode) { return mode == CameraLightMode::on ? "on" : "off"; }

const char* snapshotWord(CameraOutputType type) { return type == CameraOutputType::photo ? "photo" : "video"; }

} // namespace velmora
