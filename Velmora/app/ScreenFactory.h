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

    // Each screen is made with `parent` as its parent, where it stays: the window's style sheet
    // then reaches its widgets as they are built. One made alone and moved in is styled twice.
    std::function<QWidget*(std::function<void()> onDone, QWidget* parent)> permissions;
    std::function<QWidget*(const ViewerArguments&, QWidget* parent)> viewer;
    std::function<QWidget*(const CameraArguments&, QWidget* parent)> camera;
    /// The entry screen; with a code inside the join-code sheet, whose `dismiss` closes it.
    using Entry = std::function<QWidget*(std::optional<std::string> initialCode, std::function<void()> dismiss, QWidget* parent)>;
    Entry entry;
    /// Whether the desktop asks for no motion, read at each swap (none: motion); the viewer and
    /// entry screens then come and go without their opacity transitions.
    std::function<bool()> reduceMotion;
};

} // namespace velmora
