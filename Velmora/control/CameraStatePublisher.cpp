/*
 * Builds the state, compares its fingerprint with the stored one and hands the data on; schedule()
 * ends in the same publish() through a one-shot Timer.
 */
#include "Velmora/control/CameraStatePublisher.h"

#include <nlohmann/json.hpp>

namespace velmora {

CameraStatePublisher::CameraStatePublisher(Clock& clock, Timer::Executor executor, Hooks hooks)
    : clock_(clock), executor_(std::move(executor)), hooks_(std::move(hooks))
{
}

void CameraStatePublisher::publish(bool force)
{
    if (!hooks_.canPublish || !hooks_.canPublish()) return;
    auto [data, fingerprint] = hooks_.buildState();
    if (!force && lastFingerprint_ == fingerprint) return;
    // Forced publishes store it too, so a following unforced one stays silent unless something
    // changed since.
    lastFingerprint_ = std::move(fingerprint);
    if (hooks_.send) hooks_.send(data);
}

void CameraStatePublisher::schedule()
{
    // Replacing the timer cancels the pending one.
    debounce_ = std::make_unique<Timer>(clock_, executor_, debounceDelay, false, [this] { publish(false); });
}

} // namespace velmora
