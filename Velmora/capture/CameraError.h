// The one error of camera and microphone operations, each case with its fixed text.
#pragma once

#include "base/Error.h"

#include <optional>
#include <string>

namespace velmora {

class CameraError {
public:
    enum class Case {
        unavailableCamera,
        unavailableMicrophone,
        unsupportedFrameRate,
        hdrUnavailable,
        cameraAccessDenied,
        microphoneAccessDenied,
        noCameraDevice,
        noCompatibleCameraDevice,
        noSession,
        torchUnavailable,
        isoUnavailable,
        shutterUnavailable,
        whiteBalanceUnavailable,
    };

    static constexpr const char* domain = "CameraError";

    static CameraError unavailableCamera(std::string id) { return {Case::unavailableCamera, std::move(id), 0}; }
    static CameraError unavailableMicrophone(std::string id) { return {Case::unavailableMicrophone, std::move(id), 0}; }
    static CameraError unsupportedFrameRate(int fps) { return {Case::unsupportedFrameRate, {}, fps}; }
    static CameraError make(Case c) { return {c, {}, 0}; }

    Case kind() const { return case_; }
    /// The user-facing text of the case.
    std::string localizedDescription() const;
    /// As an error value: domain "CameraError", the case's position as code, the text.
    Error error() const;
    operator Error() const { return error(); }
    /// The case of an error value made by error(), if it is one.
    static std::optional<Case> caseOf(const Error& error);

private:
    CameraError(Case c, std::string id, int fps) : case_(c), id_(std::move(id)), fps_(fps) {}
    Case case_;
    std::string id_;
    int fps_;
};

} // namespace velmora
