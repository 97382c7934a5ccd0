// The video data output of a capture session, with its connection's mirroring switch and
// the pixel format it delivers.
#pragma once

#include "Velmora/platform/CaptureOutput.h"
#include "mediatypes/PixelFormat.h"

#include <atomic>
#include <vector>

namespace velmora {

class CaptureVideoDataOutput final : public CaptureOutput {
public:
    /// The video connection of the output while it is on a session with a camera.
    struct Connection {
        bool isVideoMirroringSupported = true;
        bool automaticallyAdjustsVideoMirroring = false;
        bool isVideoMirrored = false;
    };

    CaptureVideoDataOutput();

    /// 8-bit 4:2:0 in video range is what every camera delivers through this layer.
    std::vector<PixelFormat> availableVideoPixelFormatTypes() const { return {PixelFormat::nv12VideoRange}; }
    PixelFormat videoPixelFormat() const { return pixelFormat_.load(); }
    void setVideoPixelFormat(PixelFormat format) { pixelFormat_.store(format); }

    /// Kept for fidelity with the delegate's contract; this output never discards late frames
    /// silently: its bounded queue counts what it drops.
    bool alwaysDiscardsLateVideoFrames = false;

    /// The connection, when the output is on a session that has a camera input.
    std::optional<Connection> connection() const;
    void setConnection(std::optional<Connection> connection);

protected:
    int transformAtCapture() const override;
    SampleBufferRef prepare(const SampleBufferRef& buffer, int transform) override;

private:
    std::atomic<PixelFormat> pixelFormat_{PixelFormat::nv12VideoRange};
    // Guards connection_.
    mutable std::mutex connectionMutex_;
    std::optional<Connection> connection_;
};

} // namespace velmora
