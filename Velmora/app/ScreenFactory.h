// How the window makes each of its screens: the seam through which the app plugs in the
// camera screen and the viewer screen. The app fills it (AppScreens::make); a screen is made
// anew whenever the screen choice's identity changes, and deleted when it is replaced.
#pragma once

#include "Velmora/sessions/SessionRecords.h"

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace velmora {

struct ScreenFactory {
    /// The viewer screen for a viewing session; `onClose` starts the exit fade.
    struct ViewerArguments {
        CameraViewingSession viewing;
        std::function<void()> onClose;
    };
    /// The camera screen; `onSharedSessionEnded` starts the exit fade.
    struct CameraArguments {
        std::function<void()> onSharedSessionEnded;
    };

    std::function<QWidget*(std::function<void()> onDone)> permissions;
    std::function<QWidget*(const ViewerArguments&)> viewer;
    std::function<QWidget*(const CameraArguments&)> camera;
    /// The entry screen; with a code inside the join-code sheet, whose `dismiss` closes it, made
    /// with `parent` as its parent (null: made alone, placed later).
    using Entry = std::function<QWidget*(std::optional<std::string> initialCode, std::function<void()> dismiss, QWidget* parent)>;
    Entry entry;
    /// Whether the desktop asks for no motion, read at each swap (none: motion); the viewer and
    /// entry screens then come and go without their opacity transitions.
    std::function<bool()> reduceMotion;
};

} // namespace velmora
