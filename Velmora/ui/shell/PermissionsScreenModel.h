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
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class PermissionsScreenModel {
public:
    using Status = CaptureAuthorization::Status;

    /// The desktop's own settings program, as the desktop names it to its users.
    struct DesktopSettings {
        std::string name;    // "Settings" (GNOME), "System Settings" (KDE)
        std::string program; // gnome-control-center, systemsettings
        bool operator==(const DesktopSettings&) const = default;
    };

    struct Dependencies {
        std::shared_ptr<CaptureAuthorization> authorization = CaptureAuthorization::shared();
        /// Screen capture needs no grant (X11); false on Wayland, where the chooser asks.
        std::function<bool()> screenCaptureAccessGranted = &PermissionsScreenModel::screenCaptureAccessGranted;
        /// The desktop's settings program; none where no settings program is known (then
        /// there is no settings key, and the texts speak of "your desktop's settings").
        std::optional<DesktopSettings> desktopSettings;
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
    static RowLook rowLook(Status status, bool requesting, const std::optional<DesktopSettings>& settings = std::nullopt);
    /// The settings program of the desktop named by XDG_CURRENT_DESKTOP (a colon-separated
    /// list), when it is installed (`installed` is asked with the program's name).
    static std::optional<DesktopSettings> desktopSettingsFor(const std::string& currentDesktop,
                                                             const std::function<bool(const std::string&)>& installed);
    /// The program's arguments that open the privacy page for a pane ("Camera", "Microphone",
    /// "ScreenCapture").
    static std::vector<std::string> privacyArguments(const DesktopSettings& settings, const std::string& pane);

    /// What the settings key reads ("Settings", "System Settings"); none: no key.
    std::optional<std::string> settingsKeyLabel() const;
    /// The foot note under the rows, naming the desktop's settings.
    std::string footnote() const;

    Status camera() const { return camera_; }
    Status microphone() const { return microphone_; }
    bool screen() const { return screen_; }
    bool requesting() const { return requesting_; }
    const std::optional<DesktopSettings>& desktopSettings() const { return deps_.desktopSettings; }
    std::string screenDescription() const;

    /// A camera or microphone row's key.
    void rowAction(CaptureMediaType mediaType);
    /// The settings key: the desktop's privacy settings.
    void openSystemSettings();
    /// Re-reads the three statuses (shown, and each time the app becomes active), then asks
    /// the desktop for its current answer without waiting and re-reads once it came.
    void refresh();

    std::function<void()> onChange;

private:
    Status read(CaptureMediaType mediaType) const;
    void reread();
    void changed();

    Dependencies deps_;
    Status camera_;
    Status microphone_;
    bool screen_;
    bool requesting_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
