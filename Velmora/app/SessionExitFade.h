// Hides the change of screen when the user leaves a session: a black layer over the whole
// window fades in (0.55 s), the main screen is selected while the window is black, and 0.1 s
// later the black fades out (0.45 s). Each step writes a "[CallExit]" line with the time in
// seconds since 1970 to standard output, which gives an exit its timeline in the app's log.
//
// This is the fade's logic, on an injectable clock; SessionExitFadeOverlay draws it. The
// overlay swallows pointer events exactly while isReturning holds.
//
// Threads: main thread only; its timers run on the main queue.
#pragma once

#include "base/Clock.h"
#include "base/Timer.h"

#include <chrono>
#include <functional>
#include <memory>

namespace velmora {

class SessionExitFade {
public:
    /// The two-way binding to the flag owned elsewhere (CameraApp's returningFromViewer).
    struct Binding {
        std::function<bool()> get;
        std::function<void(bool)> set;
    };

    static constexpr std::chrono::milliseconds fadeDuration{550};
    static constexpr std::chrono::milliseconds pauseAfterSwitch{100};
    static constexpr std::chrono::milliseconds revealDuration{450};

    SessionExitFade(Binding isReturning, std::function<void()> switchToMainScreen, Clock& clock = Clock::system());
    /// The view goes away: a pending reveal is cancelled.
    ~SessionExitFade();
    SessionExitFade(const SessionExitFade&) = delete;
    SessionExitFade& operator=(const SessionExitFade&) = delete;

    /// The observer of isReturning, with its new value; only true starts an exit.
    void beginFade(bool newValue);
    /// The view's disappearance: cancels a pending reveal; isReturning stays as it is.
    void cancelReveal();

    /// Opacity of the black layer now (0 to 1).
    double opacity() const;
    /// True while an animation runs (the overlay repaints meanwhile).
    bool isAnimating() const;
    /// The layer takes pointer events only during an exit.
    bool takesPointerEvents() const { return isReturning_.get && isReturning_.get(); }
    /// Runs when an animation starts or ends.
    std::function<void()> onChange;

    /// The ease-in-out curve (a cubic Bezier with control points 0.42 and 0.58).
    static double easeInOut(double progress);

private:
    struct Animation {
        double from = 0;
        double to = 0;
        Clock::TimePoint start{};
        Clock::Duration duration{};
    };

    void animate(double to, Clock::Duration duration, std::function<void()> completion);
    void coverReached();
    void revealFinished();
    void changed();

    Binding isReturning_;
    std::function<void()> switchToMainScreen_;
    Clock& clock_;
    Animation animation_;
    std::unique_ptr<Timer> completion_;
    std::unique_ptr<Timer> revealTask_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
