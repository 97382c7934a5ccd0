// On the camera, one per voice line: the viewer's remote video track once the room has
// subscribed to it, whether the viewer says its camera is on, and what has arrived.
//
// Threads: main thread; what has arrived is written by the room client's thread and read
// as one snapshot, so a count and a time always belong to the same frame.
#pragma once

#include "Velmora/platform/RoomClient.h"
#include "base/Mutex.h"

#include <cstdint>
#include <functional>
#include <memory>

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

    /// Frames received since creation, with the size and stream time of the last one.
    struct Arrived {
        int frames = 0;
        int width = 0;
        int height = 0;
        std::int64_t timestampMicros = 0;
    };
    Arrived arrived() const;
    int framesReceived() const { return arrived().frames; }

    /// Called after the track changed (main thread).
    std::function<void()> onChange;

private:
    ReturnVideoReceiver() = default;
    std::shared_ptr<RoomRemoteTrack> track_;
    mutable Mutex mutex_;
    Arrived arrived_ VELMORA_GUARDED_BY(mutex_);
};

} // namespace velmora
