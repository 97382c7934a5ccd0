// On a viewer, the camera capture feeding the "return-camera" track the viewer publishes into
// the return-media room while its camera is on (created by the open-voice controller when
// the camera comes on, dropped when it goes off or the line ends).
//
// Threads: startCapture(), stopCapture() and the destructor on the main thread; none of them
// waits. The serial queue "velmora.voice.video" starts and stops the camera (a desktop camera
// opens a PipeWire stream there) and a start's result comes back on the main queue. Each
// start and stop advances the sender's run (RunGeneration): a start a later stop or start has
// overtaken before the queue reached it starts nothing, and its report, like every report
// that outlives its run, is dropped (the stop queued behind it stops what it started). The
// camera and the queue live in a part the queued work holds, so a sender let go while its
// camera is starting ends on the queue, not by waiting for it. Frames arrive on the camera's
// thread and go to the track as they are.
#pragma once

#include "Velmora/calls/ReturnCamera.h"
#include "Velmora/media/RunGeneration.h"
#include "Velmora/platform/RoomClient.h"
#include "base/Error.h"

#include <functional>
#include <memory>

namespace velmora {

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
    /// The capture session of the running camera, for a self preview (none before the start's
    /// report and after a stop).
    std::shared_ptr<CaptureSession> session() const { return session_; }

    /// Starts the camera on the queue; `done` gets the result on the main queue (the camera's
    /// error, or audioUnavailable without a camera) unless a stop or a newer start came first.
    void startCapture(std::function<void(Result<void>)> done);
    /// Stops the camera on the queue, after any start queued before.
    void stopCapture();

    /// One camera frame: handed to the track unchanged.
    void captureOutput(const RoomVideoFrame& frame);

private:
    struct Worker;

    ReturnVideoSender(std::shared_ptr<RoomLocalVideoTrack> track, std::unique_ptr<ReturnCamera> camera);

    std::shared_ptr<RoomLocalVideoTrack> track_;
    std::shared_ptr<Worker> worker_; // the camera and its queue; held by the work queued on it too
    RunGeneration run_;
    std::shared_ptr<CaptureSession> session_; // main thread
};

} // namespace velmora
