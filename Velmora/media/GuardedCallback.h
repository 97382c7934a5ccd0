// A callback slot that its owner may set or clear from one thread while a component's
// thread calls it: assignment and reading are guarded, so neither sees a half-written
// std::function. The component calls a copy, outside the lock.
#pragma once

#include "base/Mutex.h"

#include <functional>

namespace velmora {

template <class Signature>
class GuardedCallback;

template <class R, class... Args>
class GuardedCallback<R(Args...)> {
public:
    GuardedCallback& operator=(std::function<R(Args...)> f) VELMORA_EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        function_ = std::move(f);
        return *this;
    }

    /// A copy of the current callback (empty when none is set).
    std::function<R(Args...)> load() const VELMORA_EXCLUDES(mutex_)
    {
        MutexLock lock(mutex_);
        return function_;
    }

private:
    mutable Mutex mutex_;
    std::function<R(Args...)> function_ VELMORA_GUARDED_BY(mutex_);
};

} // namespace velmora
