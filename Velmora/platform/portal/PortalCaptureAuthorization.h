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

    /// The camera: notDetermined until the portal answered a request in this process, then
    /// authorized or denied; authorized when there is no camera portal.
    Status status(CaptureMediaType mediaType) override;
    /// Asks the portal for the camera; `answer` runs once, on the portal connection's thread
    /// (at once when nothing needs asking). A portal that fails or gives no clear answer
    /// refuses access for this request and is asked again next time.
    void requestAccess(CaptureMediaType mediaType, std::function<void(bool granted)> answer) override;

private:
    bool cameraPortalPresent();

    // Shared with the portal's completions, which may outlive this object.
    struct State {
        std::mutex mutex; // guards the two below
        std::optional<bool> portalPresent;
        std::optional<Status> cameraAnswer;
    };

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::shared_ptr<DesktopPortalConnection> portal_;
};

} // namespace velmora
