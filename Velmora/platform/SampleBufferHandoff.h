// Hands decoded pictures from a media thread to the main thread through a bounded queue.
//
// push() runs on the producer's thread (a player's receiver thread): it only queues the
// picture and, when the queue was empty, posts one drain to the main queue. The drain runs
// `deliver` for each queued picture on the main thread. When the main thread falls behind,
// the oldest pictures are dropped and the newest kept; drops are counted and logged at most
// once a second. Only image samples are taken: a compressed sample dropped here would damage
// every picture decoded after it, so such samples are refused (and logged) instead of queued.
// After close() (main thread) nothing more is delivered, also for drains already posted.
#pragma once

#include "base/Log.h"
#include "mediatypes/SampleBuffer.h"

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

    /// Any thread. Takes an image sample; anything else is refused.
    void push(SampleBufferRef sample);
    /// Main thread: drops what waits and delivers nothing from now on.
    void close();
    /// Pictures dropped because the queue was full, since creation. Any thread.
    std::uint64_t dropped() const;

private:
    SampleBufferHandoff(std::string tag, std::size_t capacity, Deliver deliver);
    void drain();

    const std::string tag_;
    const std::size_t capacity_;
    Deliver deliver_; // main thread only
    log::RateLimiter dropLog_;
    log::RateLimiter refusedLog_;
    // Guards the members below.
    mutable std::mutex mutex_;
    std::deque<SampleBufferRef> pending_;
    bool drainPosted_ = false;
    bool closed_ = false;
    std::uint64_t dropped_ = 0;
};

} // namespace velmora
