// The return camera of a viewer's desktop: the default camera in a capture session of its own,
// at the smallest format of at least 640 x 480 (else the largest it has), 15 frames per second
// where a frame-rate range allows it, mirrored as a self view is. Each picture's centred square
// is scaled to 640 x 640 and handed on as I420, the size the return-video track is published at.
//
// The open-voice controller makes one (through its makeCamera) each time the viewer's camera
// comes on; ReturnVideoSender starts and stops it.
//
// Threads: start() and stop() from one thread at a time (the sender's queue). Pictures are
// scaled on the serial queue "velmora.voice.camera", which also runs onFrame; no onFrame runs
// after stop() returns. The queue is media work in the background class (ThreadPriority.h): on
// a busy machine the scaling of 15 pictures a second gives way to the GUI thread and audio.
#pragma once

#include "Velmora/calls/ReturnCamera.h"
#include "base/DispatchQueue.h"
#include "mediatypes/PixelBuffer.h"

#include <memory>

namespace velmora {

class CaptureDeviceProvider;
class CaptureVideoDataOutput;
class PixelBufferScaler;
class SampleBuffer;

class DesktopReturnCamera final : public ReturnCamera {
public:
    static constexpr int side = 640;
    static constexpr double framesPerSecond = 15.0;

    explicit DesktopReturnCamera(std::shared_ptr<CaptureDeviceProvider> provider);
    ~DesktopReturnCamera() override;

    /// The default camera starts delivering; TalkbackError::audioUnavailable when there is no
    /// camera or the session takes neither its input nor the output.
    Result<void> start(std::function<void(const RoomVideoFrame&)> onFrame) override;
    void stop() override;
    std::shared_ptr<CaptureSession> session() const override { return session_; }

    /// The centred square of an NV12 picture as a `side` x `side` I420 frame (used on the queue;
    /// public for tests). False when the picture cannot be scaled.
    static bool squareFrame(const PixelBuffer& picture, PixelBufferScaler& scaler, RoomVideoFrame& frame);

private:
    void captured(const std::shared_ptr<const SampleBuffer>& sample);

    std::shared_ptr<CaptureDeviceProvider> provider_;
    std::shared_ptr<CaptureSession> session_;
    std::shared_ptr<CaptureVideoDataOutput> output_;
    DispatchQueue queue_{"velmora.voice.camera", ThreadPriority::background};
    // On queue_.
    std::function<void(const RoomVideoFrame&)> onFrame_;
    std::unique_ptr<PixelBufferScaler> scaler_;
};

} // namespace velmora
