// Hands sample buffers from a media thread to the main thread through a bounded queue.
//
// push() runs on the producer's thread (a player's receiver thread): it only queues the
// buffer and, when the queue was empty, posts one drain to the main queue. The drain runs
// `deliver` for each queued buffer on the main thread. When the main thread falls behind,
// the oldest buffers are dropped; drops are counted and logged at most once a second.
// After close() (main thread) nothing more is delivered, also for drains already posted.
#pragma once

#include "Velmora/platform/SampleBuffer.h"
#include "base/Log.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

class SampleBufferHandoff : public std::enable_shared_from_this<SampleBufferHandoff> {
public:
    using Deliver = std::function<void(const SampleBufferRef&)>;

    /// `tag` starts the drop log line ("[TransportPlayerView]"); `capacity` is at least 1.
    static std::shared_ptr<SampleBufferHandoff> make(std::string tag, std::size_t capacity, Deliver deliver);

    /// Any thread.
    void push(SampleBufferRef sample);
    /// Main thread: drops what waits and delivers nothing from now on.
    void close();
    /// Buffers dropped because the queue was full, since creation. Any thread.
    std::uint64_t dropped() const;

private:
    SampleBufferHandoff(std::string tag, std::size_t capacity, Deliver deliver);
    void drain();

    const std::string tag_;
    const std::size_t capacity_;
    Deliver deliver_; // main thread only
    log::RateLimiter dropLog_;
    // Guards the members below.
    mutable std::mutex mutex_;
    std::deque<SampleBufferRef> pending_;
    bool drainPosted_ = false;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

} // namespace velmora
