#include "Velmora/ui/camera/model/StatusToastList.h"

#include "Velmora/calls/CallIDs.h"

#include <algorithm>

namespace velmora {

StatusToastList::StatusToastList(Clock& clock, Timer::Executor executor) : clock_(clock), executor_(std::move(executor)) {}

std::string StatusToastList::show(const std::string& text)
{
    StatusToast toast{newUUIDString(), text};
    toasts_.push_back(toast);
    while (toasts_.size() > limit) {
        timers_.erase(toasts_.front().id); // cancels its removal
        toasts_.erase(toasts_.begin());
    }
    const std::string id = toast.id;
    timers_[id] = std::make_unique<Timer>(clock_, executor_, seconds(showSeconds), false, [this, id] { remove(id); });
    if (onChange) onChange();
    return id;
}

void StatusToastList::remove(const std::string& id)
{
    std::erase_if(toasts_, [&](const StatusToast& t) { return t.id == id; });
    // Destroying the timer that runs this handler is safe: the running handler keeps its state.
    timers_.erase(id);
    if (onChange) onChange();
}

} // namespace velmora
