#include "Velmora/ui/shell/PermissionsScreenModel.h"

#include "base/MainQueue.h"

#include <cstdlib>

namespace velmora {

PermissionsScreenModel::PermissionsScreenModel(Dependencies dependencies)
    : deps_(std::move(dependencies)), camera_(read(CaptureMediaType::video)),
      microphone_(read(CaptureMediaType::audio)), screen_(deps_.screenCaptureAccessGranted())
{
}

PermissionsScreenModel::~PermissionsScreenModel() { *alive_ = false; }

bool PermissionsScreenModel::screenCaptureAccessGranted()
{
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return !(wayland && *wayland);
}

PermissionsScreenModel::RowLook PermissionsScreenModel::rowLook(Status status, bool requesting)
{
    switch (status) {
    case Status::authorized: return {true, {}, false, {}};
    case Status::notDetermined: return {false, "Allow", !requesting, {}};
    case Status::denied: return {false, "Open Settings", !requesting, "Access is off. Enable it in System Settings."};
    case Status::restricted: return {false, "Open Settings", false, "Access is restricted by this computer."};
    }
    return {};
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
    return deps_.authorization ? deps_.authorization->status(mediaType) : Status::authorized;
}

void PermissionsScreenModel::rowAction(CaptureMediaType mediaType)
{
    const Status status = mediaType == CaptureMediaType::video ? camera_ : microphone_;
    if (!rowLook(status, requesting_).keyEnabled) return;
    if (status == Status::notDetermined) {
        requesting_ = true;
        changed();
        std::weak_ptr<bool> alive = alive_;
        deps_.authorization->requestAccess(mediaType, [this, alive](bool) {
            MainQueue::post([this, alive] {
                if (alive.expired()) return;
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
