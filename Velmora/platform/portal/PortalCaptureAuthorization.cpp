#include "Velmora/platform/portal/PortalCaptureAuthorization.h"

#include "base/Log.h"

namespace velmora {

PortalCaptureAuthorization::PortalCaptureAuthorization(std::shared_ptr<DesktopPortalConnection> portal)
    : portal_(std::move(portal))
{
}

bool PortalCaptureAuthorization::cameraPortalPresent()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->portalPresent) return *state_->portalPresent;
    }
    // Asked once: whether the desktop has a camera portal does not change while we run.
    const bool present = portal_->interfaceVersion(cameraInterface).has_value();
    std::lock_guard lock(state_->mutex);
    if (!state_->portalPresent) {
        state_->portalPresent = present;
        log::line(present ? "[CaptureAuthorization] camera access is decided by the desktop portal"
                          : "[CaptureAuthorization] no camera portal on this desktop; camera access granted");
    }
    return *state_->portalPresent;
}

CaptureAuthorization::Status PortalCaptureAuthorization::status(CaptureMediaType mediaType)
{
    if (mediaType != CaptureMediaType::video) return Status::authorized;
    if (!cameraPortalPresent()) return Status::authorized;
    std::lock_guard lock(state_->mutex);
    return state_->cameraAnswer.value_or(Status::notDetermined);
}

void PortalCaptureAuthorization::requestAccess(CaptureMediaType mediaType, std::function<void(bool granted)> answer)
{
    if (mediaType != CaptureMediaType::video || !cameraPortalPresent()) {
        answer(true);
        return;
    }
    std::optional<Status> remembered;
    {
        std::lock_guard lock(state_->mutex);
        remembered = state_->cameraAnswer;
    }
    if (remembered) {
        answer(*remembered == Status::authorized);
        return;
    }
    portal_->request(cameraInterface, "AccessCamera",
                     [state = state_, answer = std::move(answer)](Result<DesktopPortalConnection::Response> result) {
                         using Response = DesktopPortalConnection::Response;
                         if (!result) {
                             log::error("[CaptureAuthorization] the camera portal failed: " + result.error().message);
                             answer(false);
                             return;
                         }
                         if (*result == Response::other) {
                             log::error("[CaptureAuthorization] the camera portal ended the request without an answer");
                             answer(false);
                             return;
                         }
                         const bool granted = *result == Response::success;
                         {
                             std::lock_guard lock(state->mutex);
                             state->cameraAnswer = granted ? Status::authorized : Status::denied;
                         }
                         log::line(granted ? "[CaptureAuthorization] camera access granted"
                                           : "[CaptureAuthorization] camera access denied");
                         answer(granted);
                     });
}

} // namespace velmora
