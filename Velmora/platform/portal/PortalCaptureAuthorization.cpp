/*
 * Decides camera access by asking the desktop portal, and grants any other media type outright.
 * Questions to the bus run as tasks on the portal connection's thread and leave what they learn in
 * a mutex-guarded State, which status() reads without waiting. refresh() fills it from the
 * permission store and requestAccess() from the answer to a prompt. Both first settle whether a
 * camera portal exists, because without one there is nobody to ask.
 */
#include "Velmora/platform/portal/PortalCaptureAuthorization.h"

#include "base/Log.h"

namespace velmora {

PortalCaptureAuthorization::PortalCaptureAuthorization(std::shared_ptr<DesktopPortalConnection> portal)
    : portal_(std::move(portal))
{
}

bool PortalCaptureAuthorization::cameraPortalPresent(State& state, DesktopPortalConnection& portal)
{
    {
        // The lock covers only the cached value and is dropped before the bus call, which can wait
        // up to ten seconds. Holding it longer would stall status() on the same mutex.
        std::lock_guard lock(state.mutex);
        if (state.portalPresent) return *state.portalPresent;
    }
    // Asked once: whether the desktop has a camera portal does not change while we run.
    const bool present = portal.interfaceVersion(cameraInterface).has_value();
    std::lock_guard lock(state.mutex);
    if (!state.portalPresent) {
        state.portalPresent = present;
        log::line(present ? "[CaptureAuthorization] camera access is decided by the desktop portal"
                          : "[CaptureAuthorization] no camera portal on this desktop; camera access granted");
    }
    return *state.portalPresent;
}

std::optional<CaptureAuthorization::Status> PortalCaptureAuthorization::storedCameraAnswer(DesktopPortalConnection& portal)
{
    // The portal keeps its camera answers in the permission store's "devices" table, entry
    // "camera", one list per application; a program outside a sandbox is the application "".
    const auto table = portal.callService(permissionStoreName, permissionStorePath, permissionStoreName, "Lookup",
                                          {std::string("devices"), std::string("camera")}, std::chrono::seconds(5));
    if (!table) return std::nullopt; // no entry yet (or no store): nothing remembered
    // Each step down the reply can yield null: find() when the value is no dictionary or lacks the
    // key, get() when the type differs. Any such mismatch counts as nothing remembered. A list
    // holding "yes" gives authorized; only its first element is read.
    const PortalValue* mine = table->find("");
    const auto* answers = mine ? mine->get<PortalArray>() : nullptr;
    if (!answers || answers->empty() || !answers->front().get<std::string>()) return std::nullopt;
    const std::string& answer = *answers->front().get<std::string>();
    if (answer == "yes") return Status::authorized;
    if (answer == "no") return Status::denied;
    return std::nullopt; // "ask": the portal asks again
}

CaptureAuthorization::Status PortalCaptureAuthorization::status(CaptureMediaType mediaType)
{
    if (mediaType != CaptureMediaType::video) return Status::authorized;
    std::lock_guard lock(state_->mutex);
    // An empty optional does not equal false, so before the first lookup this falls through to
    // notDetermined instead of reporting access.
    if (state_->portalPresent == false) return Status::authorized;
    return state_->cameraAnswer.value_or(Status::notDetermined);
}

void PortalCaptureAuthorization::refresh(std::function<void()> done)
{
    // The task takes the connection as a plain pointer: owning it could make the connection's own
    // thread drop the last reference and have to join itself. Tasks still queued at closing are
    // dropped, and their done never runs.
    portal_->runOnConnection([state = state_, portal = portal_.get(), done = std::move(done)] {
        if (cameraPortalPresent(*state, *portal)) {
            const std::optional<Status> stored = storedCameraAnswer(*portal);
            std::lock_guard lock(state->mutex);
            // An empty result overwrites too, so an answer since removed from the store returns to
            // notDetermined.
            state->cameraAnswer = stored;
        }
        done();
    });
}

void PortalCaptureAuthorization::requestAccess(CaptureMediaType mediaType, std::function<void(bool granted)> answer)
{
    // Answered on the calling thread, before this function returns.
    if (mediaType != CaptureMediaType::video) {
        answer(true);
        return;
    }
    // Whether there is a portal to ask is itself a question on the bus: asked on its thread.
    portal_->runOnConnection([state = state_, portal = portal_.get(), answer = std::move(answer)]() mutable {
        if (!cameraPortalPresent(*state, *portal)) {
            answer(true);
            return;
        }
        std::optional<Status> remembered;
        {
            std::lock_guard lock(state->mutex);
            remembered = state->cameraAnswer;
        }
        // A remembered denial is final here: it answers false with no new prompt until refresh()
        // reads something else.
        if (remembered) {
            answer(*remembered == Status::authorized);
            return;
        }
        portal->request(cameraInterface, "AccessCamera",
                        [state, answer = std::move(answer)](Result<DesktopPortalConnection::Response> result) {
                            using Response = DesktopPortalConnection::Response;
                            if (!result) {
                                log::error("[CaptureAuthorization] the camera portal failed: " + result.error().message);
                                answer(false);
                                return;
                            }
                            // Neither this branch nor the failed call above touches cameraAnswer,
                            // so the next request prompts again. A cancelled response goes on
                            // below and is stored as denied.
                            if (*result == Response::other) {
                                log::error("[CaptureAuthorization] the camera portal ended the request without an answer");
                                answer(false);
                                return;
                            }
                            const bool granted = *result == Response::success;
                            {
                                // Stored before answer runs, so a status() call made from it sees
                                // the new value. The scope ends first because the mutex is not
                                // recursive.
                                std::lock_guard lock(state->mutex);
                                state->cameraAnswer = granted ? Status::authorized : Status::denied;
                            }
                            log::line(granted ? "[CaptureAuthorization] camera access granted"
                                              : "[CaptureAuthorization] camera access denied");
                            answer(granted);
                        });
    });
}

} // namespace velmora
