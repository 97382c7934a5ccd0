// The capture layer that stands in for the platform's screen capture: lists what can be
// shared and runs capture streams. One implementation per display system (X11 with XShm
// and XComposite; the desktop portal with PipeWire on Wayland), and fakes in tests.
#pragma once

#include "Velmora/platform/ScreenCaptureContent.h"
#include "base/Error.h"
#include "mediatypes/PixelBuffer.h"
#include "mediatypes/SampleBuffer.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora {

class DispatchQueue;

/// One running capture of one display or window, with the audio of that content.
/// Samples are handed to each output's handler on that output's queue; the handler is given
/// the delivering stream so that the receiver can tell a current stream from an old one.
class ScreenStream : public std::enable_shared_from_this<ScreenStream> {
public:
    using OutputHandler = std::function<void(ScreenStream&, const SampleBufferRef&, ScreenStreamOutputType)>;
    using Completion = std::function<void(std::optional<Error>)>;

    virtual ~ScreenStream() = default;

    /// Registers `handler` for samples of `type`, run on `queue`. Before startCapture() only.
    virtual Result<void> addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue) = 0;
    /// Starts capturing; `completion` runs once, on any thread, with the failure if any.
    virtual void startCapture(Completion completion) = 0;
    /// Stops capturing without waiting for the output queues; when it returns the stream hands
    /// over no new sample and its threads have ended, and samples it posted before that are
    /// dropped on their queue (a handler already under way may finish; a handler that serves
    /// several streams still tells them apart by the stream they name). `completion` runs once,
    /// on any thread. Safe to call more than once; the destructor stops too.
    virtual void stopCapture(Completion completion) = 0;
};

class ScreenCaptureBackend {
public:
    /// Called once, on any thread, when a running stream stops by itself with an error.
    using DidStopWithError = std::function<void(ScreenStream&, const Error&)>;

    virtual ~ScreenCaptureBackend() = default;

    /// The displays and the shareable windows, in the order a picker shows them.
    virtual Result<std::vector<ScreenContent>> shareableContent() = 0;
    /// A small BGRA picture of `content`, at most `maxWidth` x `maxHeight`; null if unavailable.
    virtual PixelBufferRef thumbnail(const ScreenContent& content, int maxWidth, int maxHeight) = 0;
    /// True when streams can be configured for HDR (the SDR desktop is then carried in HLG).
    virtual bool supportsHDR() const = 0;
    /// A new, not yet started stream on the content of `filter`.
    virtual Result<std::shared_ptr<ScreenStream>> makeStream(const ScreenContentFilter& filter,
                                                             const ScreenStreamConfiguration& configuration,
                                                             DidStopWithError didStopWithError) = 0;
};

} // namespace velmora
