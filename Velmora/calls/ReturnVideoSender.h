// On a viewer, the camera capture feeding the "return-camera" track the viewer publishes into
// the return-media room while its camera is on (created by the open-voice controller when
// the camera comes on, dropped when it goes off or the line ends).
//
// Threads: frames arrive on the camera's thread and go to the track as they are; the serial
// queue "velmora.voice.video" starts and stops the camera.
#pragma once

#include "Velmora/calls/ReturnCamera.h"
#include "Velmora/platform/RoomClient.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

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

} // namespace velmora
