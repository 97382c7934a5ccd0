// A fixed number of in-flight slots for buffers handed to a slower consumer.
//
// A producer takes a slot before queuing a buffer and the consumer gives it back when done;
// with every slot taken the buffer is discarded instead of queued, counted, and reported at
// most once a second ("[tag] consumer is too slow, discarded N buffers"). So a stalled
// consumer costs dropped buffers, never memory or the producer's buffer pool. Thread-safe.
#pragma once

#include "base/Log.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace velmora {

class BoundedSlots {
public:
    BoundedSlots(std::string tag, int capacity);

    /// Takes a slot; false (and one more drop) when all are taken.
    bool tryAcquire();
    void release();

    int capacity() const { return capacity_; }
    int inFlight() const { return inFlight_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }

private:
    std::string tag_;
    int capacity_;
    std::atomic<int> inFlight_{0};
    std::atomic<std::uint64_t> dropped_{0};
    log::RateLimiter dropLog_;
};

} // namespace velmora
