/*
 * Holds the last read camera, microphone and screen statuses and turns them into texts and key
 * states for a view. A status changes only by being read again, in refresh() or after an access
 * request, and both report through onChange. Answers from the authorization object are posted to
 * the main queue, where a weak pointer to alive_ tells whether the model still exists. While
 * requesting_ is set the row keys are off, so a second request cannot start.
 */
#include "Velmora/ui/shell/PermissionsScreenModel.h"

#include "base/MainQueue.h"

#include <algorithm>
#include <cstdlib>

namespace velmora {

// The statuses are read through deps_, which is declared first and so is initialised before them.
// screenCaptureAccessGranted is called unchecked here and on later reads, so it must hold a
// function.
PermissionsScreenModel::PermissionsScreenModel(Dependencies dependencies)
    : deps_(std::move(dependencies)), camera_(read(CaptureMediaType::video)),
      microphone_(read(CaptureMediaType::audio)), screen_(deps_.screenCaptureAccessGranted())
{
}

PermissionsScreenModel::~PermissionsScreenModel() { *alive_ = false; }

bool PermissionsScreenModel::screenCaptureAccessGranted()
{
    // A WAYLAND_DISPLAY that is set but empty counts as unset.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return !(wayland && *wayland);
}

namespace {
std::string settingsPlace(const std::optional<PermissionsScreenModel::DesktopSettings>& settings)
{
    return settings ? settings->name : std::string("your desktop’s settings");
}
} // namespace

PermissionsScreenModel::RowLook PermissionsScreenModel::rowLook(Status status, bool requesting,
                                                                const std::optional<DesktopSettings>& settings)
{
    switch (status) {
    case Status::authorized: return {true, {}, false, {}};
    case Status::notDetermined: return {false, "Allow", !requesting, {}};
    case Status::denied: return {false, "Open Settings", !requesting, "Access is off. Enable it in " + settingsPlace(settings) + "."};
    case Status::restricted: return {false, "Open Settings", false, "Access is restricted by this computer."};
    }
    // A status outside the four cases gets no chip and an unlabelled, disabled key.
    return {};
}

std::optional<PermissionsScreenModel::DesktopSettings> PermissionsScreenModel::desktopSettingsFor(
    const std::string& currentDesktop, const std::function<bool(const std::string&)>& installed)
{
    static const struct {
        const char* desktop;
        DesktopSettings settings;
    } known[] = {
        {"GNOME", {"Settings", "gnome-control-center"}},
        {"KDE", {"System Settings", "systemsettings"}},
    };
    std::size_t start = 0;
    // With "ubuntu:GNOME" the first pass tests "ubuntu"; then start is 7, no further colon is
    // found, end becomes 12 and the name is "GNOME". If its program is not installed, start moves
    // to 13, past the size of 12, and the loop ends. An empty list tests one empty name and
    // matches nothing.
    while (start <= currentDesktop.size()) {
        const std::size_t end = std::min(currentDesktop.find(':', start), currentDesktop.size());
        const std::string name = currentDesktop.substr(start, end - start);
        for (const auto& entry : known)
            if (name == entry.desktop && installed && installed(entry.settings.program)) return entry.settings;
        start = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> PermissionsScreenModel::privacyArguments(const DesktopSettings& settings, const std::string& pane)
{
    // "ScreenCapture" has no page of its own here and falls to the general privacy page.
    if (settings.program == "gnome-control-center")
        return {pane == "Camera" ? "camera" : pane == "Microphone" ? "microphone" : "privacy"};
    return {}; // System Settings opens on its start page: its privacy pages differ between releases
}

std::optional<std::string> PermissionsScreenModel::settingsKeyLabel() const
{
    if (!deps_.desktopSettings) return std::nullopt;
    return deps_.desktopSettings->name;
}

std::string PermissionsScreenModel::footnote() const
{
    return "Your desktop remembers your permissions. You can review them here or in " + settingsPlace(deps_.desktopSettings) +
           " at any time.";
}

std::string PermissionsScreenModel::screenDescription() const
{
    return screen_ ? "Screen recording access is enabled."
                   : "Choose a screen or window in the desktop’s chooser when you share.";
}

PermissionsScreenModel::Status PermissionsScreenModel::read(CaptureMediaType mediaType) const
{
    // Microphones have no portal on Linux: the audio server lets every client record.
    if (mediaType == CaptureMediaType::audio) return Status::authorized;
    // Without an authorization object the camera reads as authorized. A status of notDetermined
    // therefore implies that one exists, which rowAction() relies on when it calls requestAccess
    // unchecked.
    return deps_.authorization ? deps_.authorization->status(mediaType) : Status::authorized;
}

void PermissionsScreenModel::rowAction(CaptureMediaType mediaType)
{
    const Status status = mediaType == CaptureMediaType::video ? camera_ : microphone_;
    // Beyond this check the status is notDetermined or denied, as the others have no enabled key.
    // It also drops a press made while a request is running.
    if (!rowLook(status, requesting_, deps_.desktopSettings).keyEnabled) return;
    if (status == Status::notDetermined) {
        requesting_ = true;
        changed();
        std::weak_ptr<bool> alive = alive_;
        deps_.authorization->requestAccess(mediaType, [this, alive](bool) {
            MainQueue::post([this, alive] {
                if (alive.expired()) return;
                // The answer's own value is unused; the statuses are read afresh. The steps of
                // reread() are spelled out so that requesting_ is cleared before the single
                // changed() call, and the keys come back on together with the new statuses.
                camera_ = read(CaptureMediaType::video);
                microphone_ = read(CaptureMediaType::audio);
                screen_ = deps_.screenCaptureAccessGranted();
                requesting_ = false;
                changed();
            });
        });
        return;
    }
    if (deps_.openPrivacySettings)
        deps_.openPrivacySettings(mediaType == CaptureMediaType::video ? "Camera" : "Microphone");
}

void PermissionsScreenModel::openSystemSettings()
{
    if (deps_.openPrivacySettings) deps_.openPrivacySettings("ScreenCapture");
}

void PermissionsScreenModel::refresh()
{
    reread();
    // The desktop's current answer (one remembered from an earlier run, or changed in its
    // settings) is read off this thread; the rows follow it when it comes.
    if (!deps_.authorization) return;
    std::weak_ptr<bool> alive = alive_;
    deps_.authorization->refresh([this, alive] {
        MainQueue::post([this, alive] {
            if (!alive.expired()) reread();
        });
    });
}

void PermissionsScreenModel::reread()
{
    camera_ = read(CaptureMediaType::video);
    microphone_ = read(CaptureMediaType::audio);
    screen_ = deps_.screenCaptureAccessGranted();
    changed();
}

void PermissionsScreenModel::changed()
{
    if (onChange) onChange();
}

} // namespace velmora
