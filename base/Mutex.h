// A mutex and its scoped lock that the thread-safety analysis understands (std::mutex carries
// no annotations in libstdc++). Same cost as std::mutex and std::lock_guard.
#pragma once

#include "base/ThreadAnnotations.h"

#include <mutex>

namespace velmora {

class VELMORA_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() VELMORA_ACQUIRE() { mutex_.lock(); }
    void unlock() VELMORA_RELEASE() { mutex_.unlock(); }
    bool try_lock() VELMORA_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

/// Holds `mutex` for its scope.
class VELMORA_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) VELMORA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() VELMORA_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

} // namespace velmora
