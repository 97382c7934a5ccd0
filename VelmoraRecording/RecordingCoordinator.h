// The thin holder of the running take's CMAFRecorder, and the capture fan-out's recording
// sink: camera and microphone buffers reach the recorder through it while a take runs, and
// are dropped otherwise. The app shell attaches it with
// CameraCaptureCoordinator::setRecordingSink(coordinator) once, at start-up.
//
// Takes are numbered from 1. The callbacks above speak for the latest take begun (running or
// stopped, until the next begins); reports of earlier takes, whose uploads go on in the
// background, come through onEarlierTakeHealth with their number.
//
// Threads: the sink calls come on the capture queue; they read the running flag and the
// recorder under `lock_` and call the recorder outside it. The callbacks may run on any thread.
#pragma once

#include "Velmora/capture/CaptureRecordingSink.h"
#include "VelmoraRecording/RecordingHealth.h"
#include "VelmoraRecording/RecordingIdentity.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class CMAFRecorder;

class RecordingCoordinator : public CaptureRecordingSink, public std::enable_shared_from_this<RecordingCoordinator> {
public:
    std::function<void()> onInitConfirmed;
    std::function<void()> onFirstSegment;
    /// The latest take's health, with its number: it may be read after a later take began.
    std::function<void(std::uint64_t take, const RecordingHealth&)> onHealth;
    std::function<void(const std::string&)> onError;
    std::function<void(std::uint64_t take, const RecordingHealth&)> onEarlierTakeHealth;
    /// A take's local copy, of whichever take (it is written after the upload is confirmed).
    std::function<void(std::uint64_t take, const std::filesystem::path&)> onLocalCopyReady;
    std::function<void(std::uint64_t take, const std::string&)> onLocalCopyFailed;

    /// Starts forwarding to `recorder`, whose callbacks now reach ours. The take's number.
    std::uint64_t begin(std::shared_ptr<CMAFRecorder> recorder, RecordingIdentity identity);
    /// Stops forwarding; the recorder of the take that ran (to be stopped by the caller).
    std::shared_ptr<CMAFRecorder> end();
    bool isRunning() const;
    std::optional<RecordingIdentity> currentIdentity() const;

    void appendVideo(const SampleBufferRef& buffer) override;
    void appendAudio(const SampleBufferRef& buffer) override;

private:
    bool isLatest(std::uint64_t take) const;

    mutable std::mutex lock_; // guards running_, recorder_, currentIdentity_ and latest_
    bool running_ = false;
    std::uint64_t latest_ = 0;
    std::shared_ptr<CMAFRecorder> recorder_;
    std::optional<RecordingIdentity> currentIdentity_;
};

} // namespace velmora
