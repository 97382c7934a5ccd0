// The camera service's four reported values (frames the sink took in, the producer's last
// frame number, the average latency of the last 30 frames, a status text), plus the count
// of frames dropped for not matching the active format and the count of frames the source
// could not send to its readers (none of its buffers free, say). Each is a small text file
// named by its key ("bridge_frames_received", ...) in the private state folder (see
// CameraStateFiles, which both stream objects' metrics share), replaced atomically when it
// changes. Nothing in the system reads them back: they are for outside tools, diagnosis and
// tests.
//
// The sink records thirty frames a second: a frame costs one short lock of each of the two
// mutexes (the values', the files'); the keys are made once and the numbers formatted in place.
//
// Threads: every entry point may be called from any thread; the values are guarded by one
// mutex. The files are written on the state files' own thread, at most
// CameraStateFiles::writePeriod behind, so a frame's delivery never waits for the disk.
#pragma once

#include "camera-extension/service/CameraStateFiles.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class CameraMetrics {
public:
    /// Writes through `files`, which other metrics may share.
    CameraMetrics(std::string metricsNamespace, std::shared_ptr<CameraStateFiles> files);
    /// Writes through files of its own; `stateFolder` overrides the folder (tests).
    explicit CameraMetrics(std::string metricsNamespace,
                                       std::optional<std::filesystem::path> stateFolder = std::nullopt);

    /// The key of a value: the bare name in the "camera" namespace, else "<namespace>_<name>".
    std::string key(const std::string& name) const;

    /// Back to zero and "waiting" (at each sink start).
    void reset();
    /// Logs `text` and writes it as the status.
    void setStatus(const std::string& text);
    /// One delivered frame: its latency from the producer's hand-over, and its number.
    void recordFrame(std::optional<double> latencyMilliseconds, std::optional<std::int64_t> frameNumber);
    /// One frame dropped because it did not match the active format.
    void recordDroppedFrame();
    /// One frame the source could not send on to its readers; counted since the service
    /// started (a start does not reset it).
    void recordUnsentFrame();

    /// Waits until every change so far is on disk (tests, shutdown).
    void flush();

    std::int64_t framesReceived() const;

private:
    static constexpr std::size_t latencyWindow = 30;

    const std::string namespace_;
    const std::shared_ptr<CameraStateFiles> files_;
    // The keys, made once: a frame builds none.
    const std::string framesReceivedKey_;
    const std::string lastFrameNumberKey_;
    const std::string latencyAverageKey_;
    const std::string framesDroppedKey_;
    const std::string framesUnsentKey_;
    const std::string statusKey_;
    // Guards every member below.
    mutable std::mutex mutex_;
    std::int64_t framesReceived_ = 0;
    std::int64_t framesDropped_ = 0;
    std::int64_t framesUnsent_ = 0;
    std::int64_t lastFrameNumber_ = 0;
    std::array<double, latencyWindow> recentLatencies_{}; // a ring: the oldest at latencyNext_ once full
    std::size_t latencyCount_ = 0;
    std::size_t latencyNext_ = 0;
    std::string lastLoggedStatus_;
};

} // namespace velmora
