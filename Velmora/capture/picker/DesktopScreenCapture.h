// Which screen capture the program uses: on a Wayland session whose desktop portal offers
// screen sharing, the portal's backend with the desktop's own chooser; otherwise the X11
// backend with our picker dialog. Both take the content's audio from the default sink's
// monitor.
#pragma once

#include "Velmora/platform/ScreenCaptureBackend.h"
#include "Velmora/platform/ScreenContentSharingPicker.h"

#include <memory>

class QWidget;

namespace velmora {

struct DesktopScreenCapture {
    enum class Kind { x11, portal };
    Kind kind = Kind::x11;
    /// Declared first, so it goes last: the picker refers to it.
    std::unique_ptr<ScreenCaptureBackend> backend;
    std::unique_ptr<ScreenContentSharingPicker> picker;

    /// The choice itself: the portal on Wayland (`waylandDisplay` set and not empty) when it
    /// offers screen sharing.
    static Kind choose(const char* waylandDisplay, bool screenCastPortalPresent);
    /// The backend and picker for this session (asks the portal only on Wayland). Main thread;
    /// `parent` is the X11 picker dialog's parent.
    static DesktopScreenCapture make(QWidget* parent = nullptr);
};

} // namespace velmora
