// Shares one display or one window: presents the content-sharing picker, runs one capture
// stream on the picked content with its audio, converts each new frame once
// (ScreenFrameConverter) and hands out
//   - onVideo: a steady 60 frames a second, the newest converted frame repeated with fresh
//     timestamps while the screen does not change (frames queue);
//   - onAudio: the captured audio buffers as delivered (frames queue);
//   - onPreview: every fourth onVideo buffer, 15 a second (main thread);
//   - onReady(ready, hdr): once per stream before the first preview frame, and (false, false)
//     at every stop() (main thread).
// It publishes ready, error and hdr for the views (observers are told on the main thread).
//
// One instance lives for the whole app. Threads: every public member but the callback
// setters runs on the main thread; the frames queue "velmora.screen.frames" owns the
// converter, the newest frame and the frame timer. Starts and stops post their work to the
// frames queue and never wait for it (it may be converting a large frame): after stop()
// returns, no sample of the old stream reaches a callback (stop() waits at most for one
// already under way), and the queue cancels the frame timer before it runs anything a later
// start posts.
#pragma once

#include "Velmora/media/StreamingQualityPreset.h"
#include "Velmora/platform/ScreenCaptureBackend.h"
#include "Velmora/platform/ScreenContentSharingPicker.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class UserDefaults;

class ScreenCapture : public std::enable_shared_from_this<ScreenCapture> {
public:
    using SampleCallback = std::function<void(const SampleBufferRef&)>;

    /// The capture over `backend` and `picker`; timing comes from `clock`, the HDR mode from
    /// `defaults`. All four must outlive the capture.
    static std::shared_ptr<ScreenCapture> create(ScreenCaptureBackend& backend, ScreenContentSharingPicker& picker,
                                                    Clock& clock, UserDefaults& defaults);
    static std::shared_ptr<ScreenCapture> create(ScreenCaptureBackend& backend, ScreenContentSharingPicker& picker);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Published state (main thread).
    bool ready() const { return ready_; }
    const std::optional<std::string>& error() const { return error_; }
    bool hdr() const { return hdr_; }
    /// Calls `changed` on the main thread whenever ready, error or hdr changes. Returns a token.
    int addObserver(std::function<void()> changed);
    void removeObserver(int token);

    /// Set by the host on the main thread; called on the main thread.
    std::function<void(bool ready, bool hdr)> onReady;
    /// Set by the preview view on the main thread; called on the main thread.
    SampleCallback onPreview;
    /// Called on the frames queue. May be replaced at any time from any thread.
    void setOnVideo(SampleCallback callback);
    void setOnAudio(SampleCallback callback);

    /// Asks the user for a display or a window, at the preset's size. Ignored while a stream exists.
    void presentPicker(StreamingQualityPreset quality);
    /// Ends any capture and leaves the capture idle. Any time, also when nothing runs.
    void stop();

    // Read-only views of the main-thread state, for the host and tests.
    int width() const { return width_; }
    int height() const { return height_; }
    bool awaitingSelection() const { return awaitingSelection_; }
    bool hasStream() const { return stream_ != nullptr; }
    bool outputHDR() const { return outputHDR_; }

    static constexpr const char* framesQueueLabel = "velmora.screen.frames";
    /// 1/60 s, rounded up to whole nanoseconds.
    static constexpr Clock::Duration frameInterval{16'666'667};

    struct Frames;

private:
    class PickerObserver;
    ScreenCapture(ScreenCaptureBackend& backend, ScreenContentSharingPicker& picker, Clock& clock,
                     UserDefaults& defaults);

    void start(const ScreenContentFilter& filter);
    void startFailed(const Error& error, std::uint64_t token);
    /// Stops the capture and sets `message` as the error, when `stream` is still the current one.
    void stopCurrent(const std::weak_ptr<ScreenStream>& stream, const std::string& message);
    void preview(const SampleBufferRef& frame, const std::weak_ptr<ScreenStream>& stream);
    void setError(std::optional<std::string> message);
    void publish();

    ScreenCaptureBackend& backend_;
    ScreenContentSharingPicker& picker_;
    UserDefaults& defaults_;

    // Main thread.
    bool ready_ = false;
    std::optional<std::string> error_;
    bool hdr_ = false;
    std::shared_ptr<ScreenStream> stream_;
    std::uint64_t generation_ = 1; // never 0, which the frames queue takes for "no start"
    bool awaitingSelection_ = false;
    bool outputHDR_ = false;
    int width_ = 1920;
    int height_ = 1080;
    std::shared_ptr<PickerObserver> pickerObserver_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;

    // State of the frames queue, shared with its handlers.
    std::shared_ptr<Frames> frames_;
    DispatchQueue queue_;
};

} // namespace velmora
