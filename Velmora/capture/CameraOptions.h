// The camera options a remote operator may set and the camera screen keeps: HDR mode, light
// (torch), flash and output type. Plain values shared by capture, remote control and the
// screens; the words are those of the camera's state snapshot.
#pragma once

namespace velmora {

enum class CameraHDRMode { off, on, autoMode };
enum class CameraLightMode { off, on };
enum class CameraFlashMode { off, on, autoMode };
enum class CameraOutputType { photo, video };

/// "off", "on" or "auto", as the state snapshot writes "flashMode".
const char* snapshotWord(CameraFlashMode mode);
/// "off" or "on", as the state snapshot writes "lightMode" (the light has no "auto").
const char* snapshotWord(CameraLightMode mode);
/// "photo" or "video", as the state snapshot writes "outputType".
const char* snapshotWord(CameraOutputType type);

} // namespace velmora
