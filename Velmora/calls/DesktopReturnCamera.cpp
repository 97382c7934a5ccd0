/*
 * Turns a camera's pictures into square I420 frames for a caller's callback. start() builds a
 * capture session, and its output delivers each picture on queue_ to captured(), which crops,
 * scales and converts it through squareFrame() before calling onFrame_. The callback is written
 * and read only on queue_, so it needs no lock. stop() undoes start() and is also its first step,
 * so a camera can be started again.
 */
#include "Velmora/calls/DesktopReturnCamera.h"

#include "Velmora/calls/TalkbackError.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "Velmora/platform/CaptureSession.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/Log.h"
#include "mediatypes/SampleBuffer.h"

#include <algorithm>

namespace velmora {

namespace {

// The smallest format of at least 640 x 480, else the largest.
std::optional<CaptureDeviceFormat> chooseFormat(const std::vector<CaptureDeviceFormat>& formats)
{
    // Ties keep the earlier format. From 320 x 240, 1280 x 720 and 640 x 480 the last wins, with
    // the smallest area that passes both limits. Both sides must pass, so 480 x 640 does not
    // qualify.
    std::optional<CaptureDeviceFormat> best;
    auto area = [](const CaptureDeviceFormat& f) { return std::int64_t(f.width) * f.height; };
    for (const auto& f : formats)
        if (f.width >= 640 && f.height >= 480 && (!best || area(f) < area(*best))) best = f;
    if (best) return best;
    // Reached only when nothing qualified, so best is still empty here. An empty list gives no
    // format, and start() then leaves the device's own in place.
    for (const auto& f : formats)
        if (!best || area(f) > area(*best)) best = f;
    return best;
}

} // namespace

DesktopReturnCamera::DesktopReturnCamera(std::shared_ptr<CaptureDeviceProvider> provider)
    : provider_(std::move(provider)), scaler_(std::make_unique<PixelBufferScaler>())
{
}

// The delegate holds a plain this, so delivery must have ended before the members go.
DesktopReturnCamera::~DesktopReturnCamera() { stop(); }

Result<void> DesktopReturnCamera::start(std::function<void(const RoomVideoFrame&)> onFrame)
{
    // Every error return below comes before onFrame_, session_ and output_ are filled, so a failed
    // start leaves the camera stopped, even if it was running before.
    stop();
    const auto cameras = provider_->discoveredThenAll({CaptureDeviceType::builtInWideAngleCamera,
                                                       CaptureDeviceType::externalCamera,
                                                       CaptureDeviceType::continuityCamera},
                                                      CaptureMediaType::video);
    if (cameras.empty()) return makeError(TalkbackError::audioUnavailable);
    const auto device = cameras.front();
    auto input = CaptureDeviceInput::make(*provider_, device);
    if (!input) return input.error();

    auto session = CaptureSession::make(provider_);
    auto output = std::make_shared<CaptureVideoDataOutput>();
    session->beginConfiguration();
    if (!session->canAddInput(*input) || !session->canAddOutput(output)) {
        session->commitConfiguration();
        return makeError(TalkbackError::audioUnavailable);
    }
    session->addInput(*input);
    output->alwaysDiscardsLateVideoFrames = true;
    output->setVideoPixelFormat(PixelFormat::nv12VideoRange);
    // Set before the delegate is, so the first picture already finds its callback.
    queue_.sync([&] { onFrame_ = std::move(onFrame); });
    output->setSampleBufferDelegate([this](CaptureOutput&, const SampleBufferRef& sample) { captured(sample); }, queue_);
    session->addOutput(output);
    // Without the lock the camera still runs, at whatever format and rate it already has.
    if (device->lockForConfiguration()) {
        if (auto format = chooseFormat(device->formats())) device->setActiveFormat(*format);
        const MediaTime frame(1, int(framesPerSecond));
        // Read after the format was set, because the frame-rate ranges belong to the active
        // format. A frame lasts 1/15 s: a range of 1/30 s to 1/5 s holds it, and setting minimum
        // and maximum alike pins the rate. If no range fits, the rate stays as it is.
        if (auto active = device->activeFormat()) {
            for (const auto& range : active->videoSupportedFrameRateRanges) {
                if (range.minFrameDuration <= frame && range.maxFrameDuration >= frame) {
                    device->setActiveVideoMinFrameDuration(frame);
                    device->setActiveVideoMaxFrameDuration(frame);
                    break;
                }
            }
        }
        device->unlockForConfiguration();
    }
    session->commitConfiguration();
    // The output's connection exists once the configuration is committed. A self view is
    // mirrored, and the far end sees what the viewer sees of itself.
    if (auto connection = output->connection(); connection && connection->isVideoMirroringSupported) {
        connection->automaticallyAdjustsVideoMirroring = false;
        connection->isVideoMirrored = true;
        output->setConnection(connection);
    }
    session->startRunning();
    session_ = std::move(session);
    output_ = std::move(output);
    return {};
}

void DesktopReturnCamera::stop()
{
    // New deliveries end first. The sync below then waits for a picture still being scaled, so its
    // onFrame has returned before stop() does.
    if (output_) output_->clearSampleBufferDelegate();
    if (session_) session_->stopRunning();
    // Pictures already handed to the queue are dropped from here on.
    queue_.sync([this] { onFrame_ = nullptr; });
    session_.reset();
    output_.reset();
}

void DesktopReturnCamera::captured(const SampleBufferRef& sample)
{
    // The callback is empty once stop() has run its block on this queue.
    if (!onFrame_ || !sample || !sample->imageBuffer()) return;
    RoomVideoFrame frame;
    if (!squareFrame(*sample->imageBuffer(), *scaler_, frame)) return;
    frame.timestampMicros = std::int64_t(sample->presentationTimeStamp().seconds() * 1e6);
    onFrame_(frame);
}

bool DesktopReturnCamera::squareFrame(const PixelBuffer& picture, PixelBufferScaler& scaler, RoomVideoFrame& frame)
{
    // Size and offsets are rounded down to even numbers because a chroma sample covers 2 x 2
    // pixels. A picture of 854 x 480 gives a square of 480 and x = 187, rounded to 186, with y =
    // 0.
    const int square = std::min(picture.width(), picture.height()) & ~1;
    if (square < 2) return false;
    const int x = ((picture.width() - square) / 2) & ~1;
    const int y = ((picture.height() - square) / 2) & ~1;
    auto scaled = PixelBuffer::create(side, side, PixelFormat::nv12VideoRange);
    // On failure frame has not been touched yet.
    if (!scaled || !scaler.scale(PixelBufferScaler::planes(picture, x, y, square, square), *scaled)) return false;
    // NV12 to I420: the luma plane as it is, the interleaved chroma split in two.
    frame.width = side;
    frame.height = side;
    // For a side of 640, luma takes 409600 bytes and each chroma plane 102400, 614400 in all; V
    // starts at 512000.
    const std::size_t luma = std::size_t(side) * side;
    const std::size_t chroma = luma / 4;
    frame.i420.resize(luma + 2 * chroma);
    const auto& yPlane = scaled->plane(0);
    // Row by row, since a plane's stride may be larger than its width while I420 here is packed.
    for (int row = 0; row < side; ++row)
        std::copy_n(yPlane.data + std::size_t(row) * yPlane.stride, side, frame.i420.data() + std::size_t(row) * side);
    const auto& uv = scaled->plane(1);
    std::uint8_t* u = frame.i420.data() + luma;
    std::uint8_t* v = u + chroma;
    for (int row = 0; row < side / 2; ++row) {
        const std::uint8_t* line = uv.data + std::size_t(row) * uv.stride;
        for (int column = 0; column < side / 2; ++column) {
            *u++ = line[2 * column];
            *v++ = line[2 * column + 1];
        }
    }
    return true;
}

} // namespace velmora
