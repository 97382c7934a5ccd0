// The camera screen's short status lines ("Locked during countdown", "Live · Landscape · WIFI"):
// each shows for 2.5 s, at most two at a time; a third pushes the oldest out at once and its
// removal timer with it.
//
// Threads: main thread only; the removal timers post through the executor given.
#pragma once

#include "base/Clock.h"
#include "base/Timer.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

struct StatusToast {
    std::string id;
    std::string text;
    bool operator==(const StatusToast&) const = default;
};

class StatusToastList {
public:
    static constexpr std::size_t limit = 2;
    static constexpr double showSeconds = 2.5;

    StatusToastList(Clock& clock, Timer::Executor executor);

    /// Adds a line with a new id; returns the id.
    std::string show(const std::string& text);
    /// Oldest first.
    const std::vector<StatusToast>& toasts() const { return toasts_; }
    std::size_t pendingTimers() const { return timers_.size(); }
    /// Runs after every change of the list.
    std::function<void()> onChange;

private:
    void remove(const std::string& id);

    Clock& clock_;
    Timer::Executor executor_;
    std::vector<StatusToast> toasts_;
    std::map<std::string, std::unique_ptr<Timer>> timers_;
};

} // namespace velmora
