// A callback that one thread sets while another calls it.
//
// Players hand their callbacks to receiver threads and decoder queues while owners set and
// clear them on the main thread. A plain std::function member would be a data race there;
// a slot copies the function out under its lock and calls the copy unlocked, so a callback
// may set or clear the slot it was called through.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace velmora {

template <class... Args>
class CallbackSlot {
public:
    using Function = std::function<void(Args...)>;

    void set(Function function)
    {
        std::lock_guard lock(mutex_);
        function_ = std::move(function);
    }

    Function get() const
    {
        std::lock_guard lock(mutex_);
        return function_;
    }

    explicit operator bool() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(function_);
    }

    /// Calls the function set now, if any. A call already under way when the slot is cleared
    /// still finishes; owners that must not be called after a point stop the caller first.
    void operator()(Args... args) const
    {
        if (auto function = get()) function(std::forward<Args>(args)...);
    }

private:
    // Guards function_.
    mutable std::mutex mutex_;
    Function function_;
};

} // namespace velmora
