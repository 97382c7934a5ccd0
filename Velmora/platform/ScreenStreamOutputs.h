// The outputs of one screen capture stream and the gate that lets its samples through while
// it runs: the part every backend's ScreenStream shares. Thread-safe.
//
// The gate is checked twice: when a backend's thread hands a sample over, and again on the
// output's queue just before the handler runs. So a sample posted while the stream ran but
// still queued when the gate shuts never reaches the handler, and shut() needs to wait for
// neither the backend's threads nor the output's queue (which may be the GUI thread's).
#pragma once

#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/ScreenCaptureBackend.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class ScreenStreamOutputs {
public:
    /// `errorDomain` and `logTag` ("[X11ScreenStream]") name the backend in errors and logs.
    ScreenStreamOutputs(std::string errorDomain, std::string logTag);

    /// Registers the handler for `type`; only before the capture starts.
    Result<void> add(ScreenStreamOutputType type, ScreenStream::OutputHandler handler, DispatchQueue& queue);
    /// Marks the capture as started; fails when it was started or stopped before.
    Result<void> begin();
    /// Opens the gate: samples go through from here on.
    void open();
    /// Shuts the gate for good; whether it was open. After it returns no sample is posted, and
    /// none posted before reaches its handler (only a handler already under way may finish).
    /// Waits for no queue.
    bool shut();
    /// Posts `sample` to the handler of `type` while the gate is open; `stream` is held weakly
    /// and handed to the handler.
    void deliver(ScreenStream& stream, const SampleBufferRef& sample, ScreenStreamOutputType type);
    /// Starts `audio` when `configuration` asks for audio, delivering into the audio output. A
    /// source that cannot start is logged and dropped: the picture is still worth sharing.
    void startAudio(std::unique_ptr<ScreenAudioSource>& audio, const ScreenStreamConfiguration& configuration,
                    ScreenStream& stream);

private:
    struct Output {
        ScreenStream::OutputHandler handler;
        std::function<void(std::function<void()>)> post;
    };

    const std::string errorDomain_;
    const std::string logTag_;
    std::mutex mutex_; // guards everything below
    std::optional<Output> screen_, audio_;
    bool used_ = false; // started or stopped: no second start
    // Open while samples go through; read again by every posted sample before its handler runs.
    std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace velmora
