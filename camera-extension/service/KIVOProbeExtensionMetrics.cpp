#include "camera-extension/service/KIVOProbeExtensionMetrics.h"

#include "base/Log.h"
#include "base/PrivateRuntimeFolder.h"
#include "base/WriteAll.h"

#include <cstdio>
#include <fcntl.h>
#include <numeric>
#include <unistd.h>

namespace velmora {
namespace {

constexpr std::size_t latencyWindow = 30;

std::string sixDecimals(double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.6f", value);
    return text;
}

} // namespace

KIVOProbeExtensionMetrics::KIVOProbeExtensionMetrics(std::string metricsNamespace,
                                                     std::optional<std::filesystem::path> stateFolder)
    : namespace_(std::move(metricsNamespace))
    , stateFolder_(std::move(stateFolder))
    , writer_("io.velmora.kivo-cmio-probe." + namespace_ + ".metrics")
{
}

KIVOProbeExtensionMetrics::~KIVOProbeExtensionMetrics() { flush(); }

std::string KIVOProbeExtensionMetrics::key(const std::string& name) const
{
    return namespace_ == "camera" ? name : namespace_ + "_" + name;
}

void KIVOProbeExtensionMetrics::reset()
{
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
        if (recentLatencies_.size() >= latencyWindow) recentLatencies_.pop_front();
        recentLatencies_.push_back(*latencyMilliseconds);
    }
    if (frameNumber) lastFrameNumber_ = *frameNumber;
    const double average = recentLatencies_.empty()
                               ? 0.0
                               : std::accumulate(recentLatencies_.begin(), recentLatencies_.end(), 0.0) /
                                     double(recentLatencies_.size());
    setLocked("frames_received", std::to_string(framesReceived_));
    setLocked("last_frame_number", std::to_string(lastFrameNumber_));
    setLocked("latency_average_ms", sixDecimals(average));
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

void KIVOProbeExtensionMetrics::flush()
{
    writer_.sync([this] { writePending(); });
}

void KIVOProbeExtensionMetrics::setLocked(const std::string& name, std::string text)
{
    pending_[key(name)] = std::move(text);
    scheduleWriteLocked();
}

void KIVOProbeExtensionMetrics::scheduleWriteLocked()
{
    if (writeScheduled_) return;
    writeScheduled_ = true;
    // A frame's values wait a moment for the next frames' (each write is a file created and
    // renamed per key, which at 30 frames a second cost the service more than the frames did).
    writer_.asyncAfter(writeCoalescing, [this] { writePending(); });
}

void KIVOProbeExtensionMetrics::writePending()
{
    std::map<std::string, std::string> files;
    {
        std::lock_guard lock(mutex_);
        files.swap(pending_);
        writeScheduled_ = false;
    }
    const auto folder = stateFolder_ ? stateFolder_ : stateDirectory();
    if (!folder) return; // no folder: the values stay as they were on disk
    for (const auto& [name, text] : files) writeStateFile(*folder, name, text);
}

std::optional<std::filesystem::path> KIVOProbeExtensionMetrics::stateDirectory()
{
    auto runtime = velmoraAVRuntimeFolder();
    if (!runtime) return std::nullopt;
    auto folder = ensurePrivateFolder(*runtime / "io.velmora.av.state");
    if (!folder) return std::nullopt;
    return *folder;
}

bool KIVOProbeExtensionMetrics::writeStateFile(const std::filesystem::path& folder, const std::string& name,
                                               const std::string& text)
{
    const auto target = folder / name;
    const auto temporary = folder / ("." + name + ".tmp");
    // The rename makes the new text appear whole or not at all; O_NOFOLLOW refuses a link
    // planted in the temporary file's place.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text);
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace velmora
