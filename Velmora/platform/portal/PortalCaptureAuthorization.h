// Camera and microphone access as the desktop's portal grants it.
//
// Where the desktop offers the camera portal (org.freedesktop.portal.Camera), it decides: the
// first request shows the desktop's prompt and the portal remembers the answer, so a later
// request is answered without one. Where there is no camera portal (no session bus, no portal,
// or a portal without that interface) nothing on the desktop gates the camera and access is
// granted. The desktop has no microphone portal: the microphone is always granted here and
// PipeWire's own access rules apply.
//
// The program installs it with CaptureAuthorization::setShared() at start-up.
#pragma once

#include "Velmora/platform/CaptureAuthorization.h"
#include "Velmora/platform/portal/DesktopPortalConnection.h"

#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

class PortalCaptureAuthorization final : public CaptureAuthorization {
public:
    static constexpr const char* cameraInterface = "org.freedesktop.portal.Camera";

    explicit PortalCaptureAuthorization(
        std::shared_ptr<DesktopPortalConnection> portal = std::make_shared<DesktopPortalConnection>());

    /// The camera, as last learnt, never waiting on the bus: what the desktop remembers for
    /// this app (read by refresh()) or the portal's answer to a request; notDetermined until
    /// either is known; authorized on a desktop without a camera portal.
    Status status(CaptureMediaType mediaType) override;
    /// Asks the portal for the camera; `answer` runs once, on the portal connection's thread.
    /// A portal that fails or gives no clear answer refuses access for this request and is
    /// asked again next time.
    void requestAccess(CaptureMediaType mediaType, std::function<void(bool granted)> answer) override;
    /// Reads, on the portal connection's thread, whether the desktop has a camera portal and
    /// what its permission store holds for this app's camera ("yes", "no", or nothing yet), so
    /// a choice remembered from an earlier run, or changed in the desktop's settings, shows.
    void refresh(std::function<void()> done) override;

    static constexpr const char* permissionStoreName = "org.freedesktop.impl.portal.PermissionStore";
    static constexpr const char* permissionStorePath = "/org/freedesktop/impl/portal/PermissionStore";

private:
    // Shared with the portal's completions, which may outlive this object.
    struct State {
        std::mutex mutex; // guards the two below
        std::optional<bool> portalPresent;
        std::optional<Status> cameraAnswer;
    };

    // Both run on the portal connection's thread only.
    static bool cameraPortalPresent(State& state, DesktopPortalConnection& portal);
    static std::optional<Status> storedCameraAnswer(DesktopPortalConnection& portal);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<DesktopPortalConnection> portal_;
};

} // namespace velmora
