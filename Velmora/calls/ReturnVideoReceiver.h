// On the camera, one per voice line: the viewer's remote video track once the room has
// subscribed to it, whether the viewer says its camera is on, and what has arrived.
//
// Threads: main thread; the frame count, last size and time are atomics written by the
// room client's thread.
#pragma once

#include "Velmora/platform/RoomClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace velmora {

class ReturnVideoReceiver : public std::enable_shared_from_this<ReturnVideoReceiver> {
public:
    static std::shared_ptr<ReturnVideoReceiver> create();
    ~ReturnVideoReceiver();

    /// Set and cleared by the room; cleared by the controller. Reads the track's frames.
    void setTrack(std::shared_ptr<RoomRemoteTrack> track);
    const std::shared_ptr<RoomRemoteTrack>& track() const { return track_; }

    /// The viewer says its camera is on.
    bool enabled = false;

    /// Frames received since creation, and the size of the last one.
    int framesReceived() const { return frames_.load(); }
    std::pair<int, int> lastSize() const { return {width_.load(), height_.load()}; }
    /// The stream time of the last frame, in microseconds.
    std::int64_t lastTimestampMicros() const { return timestamp_.load(); }

    /// Called after the track changed (main thread).
    std::function<void()> onChange;

private:
    ReturnVideoReceiver() = default;
    std::shared_ptr<RoomRemoteTrack> track_;
    std::atomic<int> frames_{0};
    std::atomic<int> width_{0};
    std::atomic<int> height_{0};
    std::atomic<std::int64_t> timestamp_{0};
};

} // namespace velmora
