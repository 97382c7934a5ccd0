/*
 * Turns a camera error into text for the user and into a general error value whose code is the
 * enumerator's position, and reads that position back. Only the case survives the round trip; an
 * id or frame rate lives on in the text alone.
 */
#include "Velmora/capture/CameraError.h"

namespace velmora {

std::string CameraError::localizedDescription() const
{
    switch (case_) {
    case Case::unavailableCamera: return "Camera " + id_ + " is unavailable";
    case Case::unavailableMicrophone: return "Microphone " + id_ + " is unavailable";
    case Case::unsupportedFrameRate: return std::to_string(fps_) + " FPS is not available on this camera";
    case Case::hdrUnavailable: return "10-bit HLG is unavailable for this camera and quality. Try WiFi or turn HDR off.";
    case Case::cameraAccessDenied: return "Camera access denied";
    case Case::microphoneAccessDenied: return "Microphone access denied";
    case Case::noCameraDevice: return "No camera device found";
    case Case::noCompatibleCameraDevice: return "No compatible camera format found";
    case Case::noSession: return "Capture session not started";
    case Case::torchUnavailable: return "Torch not available on this camera";
    case Case::isoUnavailable: return "Manual ISO is not available on this camera";
    case Case::shutterUnavailable: return "Manual shutter is not available on this camera";
    case Case::whiteBalanceUnavailable: return "Manual white balance is not available on this camera";
    }
    return {};
}

// Codes follow the enum order, so torchUnavailable gives 9; inserting a case earlier shifts the
// code of each one after it.
Error CameraError::error() const { return Error{domain, static_cast<long>(case_), localizedDescription()}; }

std::optional<CameraError::Case> CameraError::caseOf(const Error& error)
{
    // The upper bound is the last enumerator, so a case appended after it needs this bound moved,
    // or caseOf returns nothing for it.
    if (error.domain != domain || error.code < 0 || error.code > static_cast<long>(Case::whiteBalanceUnavailable)) {
        return std::nullopt;
    }
    return static_cast<Case>(error.code);
}

} // namespace velmora
