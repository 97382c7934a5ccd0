// What the permissions screen shows and does, without a window: the camera's status from the
// desktop's camera portal (CaptureAuthorization), the microphone (no portal asks for it on
// Linux: always allowed), and screen sharing (X11 needs no grant; on Wayland the desktop's
// screen-cast chooser asks each time the user shares). The row keys ask for access or open the
// desktop's settings; one access request at a time.
//
// Threads: main thread only; an access answer hops to the main queue before it is read.
#pragma once

#include "Velmora/platform/CaptureAuthorization.h"

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class PermissionsScreenModel {
public:
    using Status = CaptureAuthorization::Status;

    struct Dependencies {
        std::shared_ptr<CaptureAuthorization> authorization = CaptureAuthorization::shared();
        /// Screen capture needs no grant (X11); false on Wayland, where the chooser asks.
        std::function<bool()> screenCaptureAccessGranted = &PermissionsScreenModel::screenCaptureAccessGranted;
        /// Opens the desktop's settings for "Camera", "Microphone" or "ScreenCapture".
        std::function<void(const std::string& pane)> openPrivacySettings;
    };

    /// What a camera or microphone row offers for a status.
    struct RowLook {
        bool chip = false;       // the "Allowed" chip, no key
        std::string keyLabel;    // "Allow" or "Open Settings"
        bool keyEnabled = false;
        std::string note;        // empty: none
    };

    explicit PermissionsScreenModel(Dependencies dependencies);
    ~PermissionsScreenModel();

    /// X11 grants screen capture to every client; a Wayland session asks through the portal.
    static bool screenCaptureAccessGranted();
    static RowLook rowLook(Status status, bool requesting);

    Status camera() const { return camera_; }
    Status microphone() const { return microphone_; }
    bool screen() const { return screen_; }
    bool requesting() const { return requesting_; }
    std::string screenDescription() const;

    /// A camera or microphone row's key.
    void rowAction(CaptureMediaType mediaType);
    /// "System Settings": the screen-sharing settings.
    void openSystemSettings();
    /// Re-reads the three statuses (shown, and each time the app becomes active).
    void refresh();

    std::function<void()> onChange;

private:
    Status read(CaptureMediaType mediaType) const;
    void changed();

    Dependencies deps_;
    Status camera_;
    Status microphone_;
    bool screen_;
    bool requesting_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
