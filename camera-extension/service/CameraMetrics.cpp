#include "camera-extension/service/CameraMetrics.h"

#include "base/Log.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace velmora {
namespace {

// Numbers as the files hold them, in a buffer of the caller's: decimal integers, and "%.6f" for
// the average (to_chars gives printf's digits in the C locale, whatever the process's locale).
class NumberText {
public:
    explicit NumberText(std::int64_t value) { end_ = std::to_chars(text_, text_ + sizeof(text_), value).ptr; }
    explicit NumberText(double value)
    {
        end_ = std::to_chars(text_, text_ + sizeof(text_), value, std::chars_format::fixed, 6).ptr;
    }
    operator std::string_view() const { return {text_, std::size_t(end_ - text_)}; }

private:
    char text_[352]; // the longest fixed text of a double with six decimals, and then some
    char* end_;
};

} // namespace

CameraMetrics::CameraMetrics(std::string metricsNamespace,
                                                     std::shared_ptr<CameraStateFiles> files)
    : namespace_(std::move(metricsNamespace))
    , files_(std::move(files))
    , framesReceivedKey_(key("frames_received"))
    , lastFrameNumberKey_(key("last_frame_number"))
    , latencyAverageKey_(key("latency_average_ms"))
    , framesDroppedKey_(key("frames_dropped"))
    , framesUnsentKey_(key("frames_unsent"))
    , statusKey_(key("extension_status"))
{
}

CameraMetrics::CameraMetrics(std::string metricsNamespace,
                                                     std::optional<std::filesystem::path> stateFolder)
    : CameraMetrics(std::move(metricsNamespace), std::make_shared<CameraStateFiles>(std::move(stateFolder)))
{
}

std::string CameraMetrics::key(const std::string& name) const
{
    return namespace_ == "camera" ? name : namespace_ + "_" + name;
}

void CameraMetrics::reset()
{
    std::lock_guard lock(mutex_);
    framesReceived_ = 0;
    framesDropped_ = 0;
    lastFrameNumber_ = 0;
    latencyCount_ = 0;
    latencyNext_ = 0;
    files_->set({
        {framesReceivedKey_, "0"},
        {lastFrameNumberKey_, "0"},
        {latencyAverageKey_, NumberText(0.0)},
        {framesDroppedKey_, "0"},
        {statusKey_, "waiting"},
    });
}

void CameraMetrics::setStatus(const std::string& text)
{
    std::lock_guard lock(mutex_);
    // A status that comes back between frames (the sink waiting) is logged once, not per frame.
    if (text != lastLoggedStatus_) log::system(text);
    lastLoggedStatus_ = text;
    files_->set(statusKey_, text);
}

void CameraMetrics::recordFrame(std::optional<double> latencyMilliseconds,
                                            std::optional<std::int64_t> frameNumber)
{
    std::lock_guard lock(mutex_);
    ++framesReceived_;
    if (latencyMilliseconds) {
        recentLatencies_[latencyNext_] = *latencyMilliseconds;
        latencyNext_ = (latencyNext_ + 1) % latencyWindow;
        latencyCount_ = std::min(latencyCount_ + 1, latencyWindow);
    }
    if (frameNumber) lastFrameNumber_ = *frameNumber;
    // Summed from the oldest to the newest, so the average is the same to the last bit
    // whichever slot the window starts at.
    double sum = 0.0;
    const std::size_t oldest = latencyCount_ < latencyWindow ? 0 : latencyNext_;
    for (std::size_t i = 0; i < latencyCount_; ++i) sum += recentLatencies_[(oldest + i) % latencyWindow];
    const double average = latencyCount_ == 0 ? 0.0 : sum / double(latencyCount_);
    files_->set({
        {framesReceivedKey_, NumberText(framesReceived_)},
        {lastFrameNumberKey_, NumberText(lastFrameNumber_)},
        {latencyAverageKey_, NumberText(average)},
    });
    if (framesReceived_ == 1 || framesReceived_ % 30 == 0) {
        std::string status = "received ";
        status += NumberText(framesReceived_);
        files_->set(statusKey_, status);
    }
}

void CameraMetrics::recordDroppedFrame()
{
    std::lock_guard lock(mutex_);
    ++framesDropped_;
    files_->set(framesDroppedKey_, NumberText(framesDropped_));
}

void CameraMetrics::recordUnsentFrame()
{
    std::lock_guard lock(mutex_);
    ++framesUnsent_;
    files_->set(framesUnsentKey_, NumberText(framesUnsent_));
}

std::int64_t CameraMetrics::framesReceived() const
{
    std::lock_guard lock(mutex_);
    return framesReceived_;
}

void CameraMetrics::flush() { files_->flush(); }

} // namespace velmora
