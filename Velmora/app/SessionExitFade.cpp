/*
 * Fades a cover to full opacity, switches the screen beneath it, pauses, then fades the cover away
 * again. beginFade(true) starts the chain, and the timer of each step starts the next:
 * coverReached(), then the reveal, then revealFinished(), which writes false to the binding. No
 * opacity is stored per frame; it is worked out on demand from the injected clock and the one
 * current animation.
 */
#include "Velmora/app/SessionExitFade.h"

#include "base/Format.h"
#include "base/Log.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

void logStep(const char* text, Clock& clock)
{
    const double seconds = std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
    log::line(strprintf("%s%.6f", text, seconds));
}

} // namespace

SessionExitFade::SessionExitFade(Binding isReturning, std::function<void()> switchToMainScreen, Clock& clock)
    : isReturning_(std::move(isReturning)), switchToMainScreen_(std::move(switchToMainScreen)), clock_(clock)
{
}

SessionExitFade::~SessionExitFade()
{
    *alive_ = false;
    cancelReveal();
    if (completion_) completion_->cancel();
}

double SessionExitFade::easeInOut(double t)
{
    if (t <= 0) return 0;
    if (t >= 1) return 1;
    // Solve x(s) = t for the curve's parameter s, then return y(s).
    const auto bezier = [](double s, double p1, double p2) {
        const double u = 1 - s;
        return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
    };
    double lo = 0;
    double hi = 1;
    // x(s) rises steadily from 0 to 1, so bisection always closes in on the one root; 40 halvings
    // leave an interval of about 1e-12.
    for (int i = 0; i < 40; ++i) {
        const double mid = (lo + hi) / 2;
        (bezier(mid, 0.42, 0.58) < t ? lo : hi) = mid;
    }
    const double s = (lo + hi) / 2;
    return bezier(s, 0.0, 1.0);
}

double SessionExitFade::opacity() const
{
    const Animation& a = animation_;
    // Without a duration there is nothing to divide by, so the target value holds at once.
    if (a.duration <= Clock::Duration::zero()) return a.to;
    const double progress = std::chrono::duration<double>(clock_.now() - a.start) / a.duration;
    return a.from + (a.to - a.from) * easeInOut(progress);
}

bool SessionExitFade::isAnimating() const
{
    return animation_.duration > Clock::Duration::zero() && clock_.now() < animation_.start + animation_.duration;
}

void SessionExitFade::beginFade(bool newValue)
{
    if (!newValue) return;
    logStep("[CallExit] fade requested ", clock_);
    animate(1.0, fadeDuration, [this] { coverReached(); });
}

void SessionExitFade::animate(double to, Clock::Duration duration, std::function<void()> completion)
{
    // opacity() is read from the old animation before the assignment replaces it, so a fade begun
    // halfway through another continues from the visible value instead of jumping.
    animation_ = {opacity(), to, clock_.now(), duration};
    if (completion_) completion_->cancel();
    completion_ = Timer::onMain(duration, false, [alive = std::weak_ptr<bool>(alive_), completion = std::move(completion)] {
        if (!alive.expired()) completion();
    }, clock_);
    changed();
}

void SessionExitFade::coverReached()
{
    // The binding is read again because it may have been cleared during the fade, in which case no
    // switch is made.
    if (!isReturning_.get()) return;
    logStep("[CallExit] black cover reached ", clock_);
    // The screen underneath changes at once, with no transition of its own.
    if (switchToMainScreen_) switchToMainScreen_();
    logStep("[CallExit] main screen selected ", clock_);
    revealTask_ = Timer::onMain(pauseAfterSwitch, false, [this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired() || !isReturning_.get()) return;
        animate(0.0, revealDuration, [this] { revealFinished(); });
    }, clock_);
}

void SessionExitFade::revealFinished()
{
    // Cleared before changed() runs, so a listener that reads the binding already finds the exit
    // over.
    isReturning_.set(false);
    logStep("[CallExit] main screen revealed ", clock_);
    changed();
}

void SessionExitFade::cancelReveal()
{
    if (revealTask_) revealTask_->cancel();
    revealTask_.reset();
}

void SessionExitFade::changed()
{
    if (onChange) onChange();
}

} // namespace velmora
