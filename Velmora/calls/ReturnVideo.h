// Return video of open voice.
// - ReturnVideoSender (a viewer): the camera capture feeding the "return-camera" track the
//   viewer publishes into the return-media room while its camera is on.
// - ReturnVideoReceiver (the camera, one per voice line): the viewer's remote video track
//   once the room has subscribed to it, whether the viewer says its camera is on, and what
//   has arrived (for a view, and for tests).
//
// Threads: the receiver lives on the main thread; its frame count and last size are atomics
// written by the room client's thread. The sender's frames arrive on its serial queue
// "velmora.voice.video", which also starts and stops the camera.
#pragma once

#include "Velmora/platform/RoomClient.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

class CaptureSession;

/// A camera for the return video: delivers 640 x 640 I420 frames at about 15 per second.
class ReturnCamera {
public:
    virtual ~ReturnCamera() = default;
    /// Starts delivering frames to `onFrame` (the camera's own thread); the error when the
    /// camera cannot start.
    virtual Result<void> start(std::function<void(const RoomVideoFrame&)> onFrame) = 0;
    virtual void stop() = 0;
    /// The capture session, for a self preview (none for cameras without one).
    virtual std::shared_ptr<CaptureSession> session() const { return nullptr; }
};

class ReturnVideoSender : public std::enable_shared_from_this<ReturnVideoSender> {
public:
    static constexpr const char* trackName = "return-camera";
    static constexpr int width = 640;
    static constexpr int height = 640;
    static constexpr double framesPerSecond = 15.0;

    static std::shared_ptr<ReturnVideoSender> create(RoomClient& room, std::unique_ptr<ReturnCamera> camera);
    ~ReturnVideoSender();

    /// The track to publish.
    const std::shared_ptr<RoomLocalVideoTrack>& track() const { return track_; }
    std::shared_ptr<CaptureSession> session() const { return camera_ ? camera_->session() : nullptr; }

    /// Starts the camera (on the queue); its error, or audioUnavailable without a camera.
    Result<void> startCapture();
    void stopCapture();

    /// One camera frame: handed to the track unchanged.
    void captureOutput(const RoomVideoFrame& frame);

private:
    ReturnVideoSender(std::shared_ptr<RoomLocalVideoTrack> track, std::unique_ptr<ReturnCamera> camera);

    std::shared_ptr<RoomLocalVideoTrack> track_;
    std::unique_ptr<ReturnCamera> camera_;
    DispatchQueue queue_{"velmora.voice.video"};
    bool capturing_ = false; // on queue_
};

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

    /// Called after the track changed (main thread).
    std::function<void()> onChange;

private:
    ReturnVideoReceiver() = default;
    std::shared_ptr<RoomRemoteTrack> track_;
    std::atomic<int> frames_{0};
    std::atomic<int> width_{0};
    std::atomic<int> height_{0};
};

} // namespace velmora
