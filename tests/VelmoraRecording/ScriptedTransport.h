// A FragmentTransport that holds every request until the test answers it.
#pragma once

#include "VelmoraRecording/FragmentTransport.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora::test {

class ScriptedTransport final : public FragmentTransport {
public:
    struct Held {
        Request request;
        std::function<void(Outcome)> done;
    };

    void put(Request request, std::function<void(Outcome)> done) override
    {
        std::lock_guard lock(mutex_);
        held_.push_back({std::move(request), std::move(done)});
        sent_.push_back(held_.back().request.file.filename().string());
    }
    /// Names sent so far, in order.
    std::vector<std::string> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t waiting() const
    {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    std::optional<Request> front() const
    {
        std::lock_guard lock(mutex_);
        if (held_.empty()) return std::nullopt;
        return held_.front().request;
    }
    /// Answers the oldest request with `status` (none: a transport error).
    void answer(std::optional<int> status)
    {
        Held held;
        {
            std::lock_guard lock(mutex_);
            held = std::move(held_.front());
            held_.pop_front();
        }
        held.done(Outcome{status, status ? "" : "Could not connect to the server."});
    }

private:
    mutable std::mutex mutex_;
    std::deque<Held> held_;
    std::vector<std::string> sent_;
};

} // namespace velmora::test
