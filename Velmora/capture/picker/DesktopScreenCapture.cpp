#include "Velmora/capture/picker/DesktopScreenCapture.h"

#include "Velmora/capture/picker/QtScreenContentSharingPicker.h"
#include "Velmora/capture/picker/ScreenPickerDialog.h"
#include "Velmora/platform/portal/screencast/PortalScreenCaptureBackend.h"
#include "Velmora/platform/portal/screencast/PortalScreenCastSession.h"
#include "Velmora/platform/portal/screencast/PortalScreenContentSharingPicker.h"
#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/x11/X11ScreenCaptureBackend.h"
#include "base/Log.h"

#include <cstdlib>

namespace velmora {

DesktopScreenCapture::Kind DesktopScreenCapture::choose(const char* waylandDisplay, bool screenCastPortalPresent)
{
    const bool wayland = waylandDisplay && *waylandDisplay;
    return wayland && screenCastPortalPresent ? Kind::portal : Kind::x11;
}

DesktopScreenCapture DesktopScreenCapture::make(QWidget* parent)
{
    DesktopScreenCapture made;
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    std::shared_ptr<DesktopPortalConnection> portal;
    if (wayland && *wayland) portal = std::make_shared<DesktopPortalConnection>();
    made.kind = choose(wayland, portal && portal->interfaceVersion(PortalScreenCastSession::interface).has_value());
    if (made.kind == Kind::portal) {
        auto backend = std::make_unique<PortalScreenCaptureBackend>(portal, defaultSinkAudioSourceFactory());
        made.picker = std::make_unique<PortalScreenContentSharingPicker>(*backend);
        made.backend = std::move(backend);
        log::line("[ScreenCapture] Wayland session: sharing through the desktop portal");
    } else {
        auto backend = std::make_unique<X11ScreenCaptureBackend>(std::string(), defaultSinkAudioSourceFactory());
        made.picker = std::make_unique<QtScreenContentSharingPicker>(*backend, parent);
        made.backend = std::move(backend);
        if (wayland && *wayland) log::line("[ScreenCapture] the desktop portal offers no screen sharing; using X11");
    }
    return made;
}

} // namespace velmora
