/*
 * Keeps a stream's frame counts, recent latencies and status, and hands each changed value as text
 * to a CameraStateFiles, which several metrics objects may share. The methods that change a value
 * take the mutex first and then publish through setLocked(), so memory and published text change
 * together.
 */
#include "camera-extension/service/KIVOProbeExtensionMetrics.h"

#include "base/Log.h"

#include <cstdio>
#include <numeric>

namespace velmora {
namespace {

constexpr std::size_t latencyWindow = 30;

std::string sixDecimals(double value)
{
    // snprintf cuts an overlong number to fit the array instead of writing past it; 0.0 gives
    // "0.000000".
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", value);
    return text;
}

} // namespace

KIVOProbeExtensionMetrics::KIVOProbeExtensionMetrics(std::string metricsNamespace,
                                                     std::shared_ptr<CameraStateFiles> files)
    : namespace_(std::move(metricsNamespace)), files_(std::move(files))
{
}

KIVOProbeExtensionMetrics::KIVOProbeExtensionMetrics(std::string metricsNamespace,
                                                     std::optional<std::filesystem::path> stateFolder)
    : KIVOProbeExtensionMetrics(std::move(metricsNamespace), std::make_shared<CameraStateFiles>(std::move(stateFolder)))
{
}

std::string KIVOProbeExtensionMetrics::key(const std::string& name) const
{
    return namespace_ == "camera" ? name : namespace_ + "_" + name;
}

void KIVOProbeExtensionMetrics::reset()
{
    // lastLoggedStatus_ survives a reset, so a status equal to the last one logged stays out of
    // the log after a restart too.
    std::lock_guard lock(mutex_);
    framesReceived_ = 0;
    framesDropped_ = 0;
    lastFrameNumber_ = 0;
    recentLatencies_.clear();
    setLocked("frames_received", "0");
    setLocked("last_frame_number", "0");
    setLocked("latency_average_ms", sixDecimals(0.0));
    setLocked("frames_dropped", "0");
    setLocked("extension_status", "waiting");
}

void KIVOProbeExtensionMetrics::setStatus(const std::string& text)
{
    std::lock_guard lock(mutex_);
    // A status that comes back between frames (the sink waiting) is logged once, not per frame.
    if (text != lastLoggedStatus_) log::system(text);
    lastLoggedStatus_ = text;
    setLocked("extension_status", text);
}

void KIVOProbeExtensionMetrics::recordFrame(std::optional<double> latencyMilliseconds,
                                            std::optional<std::int64_t> frameNumber)
{
    std::lock_guard lock(mutex_);
    ++framesReceived_;
    if (latencyMilliseconds) {
        // Dropping the oldest before adding keeps at most 30 latencies; a frame without a latency
        // leaves the average as it was.
        if (recentLatencies_.size() >= latencyWindow) recentLatencies_.pop_front();
        recentLatencies_.push_back(*latencyMilliseconds);
    }
    if (frameNumber) lastFrameNumber_ = *frameNumber;
    // With no latency yet, the division would be 0/0, hence the fixed 0.0.
    const double average = recentLatencies_.empty()
                               ? 0.0
                               : std::accumulate(recentLatencies_.begin(), recentLatencies_.end(), 0.0) /
                                     double(recentLatencies_.size());
    setLocked("frames_received", std::to_string(framesReceived_));
    setLocked("last_frame_number", std::to_string(lastFrameNumber_));
    setLocked("latency_average_ms", sixDecimals(average));
    // The status changes at frames 1, 30, 60 and so on, replacing any setStatus() text; it
    // bypasses the log.
    if (framesReceived_ == 1 || framesReceived_ % 30 == 0) {
        setLocked("extension_status", "received " + std::to_string(framesReceived_));
    }
}

void KIVOProbeExtensionMetrics::recordDroppedFrame()
{
    std::lock_guard lock(mutex_);
    ++framesDropped_;
    setLocked("frames_dropped", std::to_string(framesDropped_));
}

std::int64_t KIVOProbeExtensionMetrics::framesReceived() const
{
    std::lock_guard lock(mutex_);
    return framesReceived_;
}

void KIVOProbeExtensionMetrics::flush() { files_->flush(); }

// The caller must hold mutex_, so that two threads' updates of one key are handed on in the order
// they were counted.
void KIVOProbeExtensionMetrics::setLocked(const std::string& name, std::string text)
{
    files_->set(key(name), std::move(text));
}

} // namespace velmora
