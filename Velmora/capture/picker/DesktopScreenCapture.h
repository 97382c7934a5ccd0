// Which screen capture the program uses: on a Wayland session whose desktop portal offers
// screen sharing, the portal's backend with the desktop's own chooser; otherwise the X11
// backend with our picker dialog. Both take the content's audio from the default sink's
// monitor.
//
// On Wayland, whether the portal offers screen sharing is a question on the session bus, and
// a portal started on demand (or a stuck one) can take seconds to answer: it is asked on the
// portal connection's thread and the choice is made on the main queue when the answer comes.
// Until then the backend has nothing to list and the picker keeps what it is told (observers,
// configuration, a present()) and hands it to the chosen picker, so a share asked for early
// opens once the choice is made. On X11 the choice is made at once, as it needs no question.
#pragma once

#include "Velmora/platform/ScreenCaptureBackend.h"
#include "Velmora/platform/ScreenContentSharingPicker.h"

#include <chrono>
#include <memory>
#include <optional>

class QWidget;

namespace velmora {

struct DesktopScreenCapture {
    enum class Kind { x11, portal };
    struct Choice;

    /// Declared first, so it goes last: the picker refers to it.
    std::unique_ptr<ScreenCaptureBackend> backend;
    std::unique_ptr<ScreenContentSharingPicker> picker;

    /// The choice made so far; none while the portal has not answered. Main thread.
    std::optional<Kind> kind() const;

    /// The choice itself: the portal on Wayland (`waylandDisplay` set and not empty) when it
    /// offers screen sharing.
    static Kind choose(const char* waylandDisplay, bool screenCastPortalPresent);
    /// The backend and picker for this session; returns at once (on Wayland the portal is asked
    /// in the background, and no answer within `portalTimeout` counts as no portal). Main
    /// thread; `parent` is the X11 picker dialog's parent.
    static DesktopScreenCapture make(QWidget* parent = nullptr,
                                     std::chrono::milliseconds portalTimeout = std::chrono::seconds(10));

private:
    std::shared_ptr<Choice> choice_;
};

} // namespace velmora
