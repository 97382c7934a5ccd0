// The camera service's four reported values (frames the sink took in, the producer's last
// frame number, the average latency of the last 30 frames, a status text), plus the count
// of frames dropped for not matching the active format. Each is a small text file named by
// its key ("bridge_frames_received", ...) in the private state folder
// $XDG_RUNTIME_DIR/velmora-av/io.velmora.av.state, replaced atomically on every change.
// Nothing in the system reads them back: they are for outside tools and for diagnosis.
//
// Threads: every entry point may be called from any thread; the values are guarded by one
// mutex. Files are written on the object's own queue
// ("io.velmora.kivo-cmio-probe.<namespace>.metrics"), which coalesces the changes of up to
// writeCoalescing into one write per file, so a frame's delivery never waits for the disk and
// a file is at most that much behind.
#pragma once

#include "base/DispatchQueue.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class KIVOProbeExtensionMetrics {
public:
    /// How long a change may wait to be written together with the next ones.
    static constexpr auto writeCoalescing = std::chrono::milliseconds(100);

    /// `stateFolder` overrides the folder (tests); by default it is resolved at every write.
    explicit KIVOProbeExtensionMetrics(std::string metricsNamespace,
                                       std::optional<std::filesystem::path> stateFolder = std::nullopt);
    ~KIVOProbeExtensionMetrics();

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

    /// Waits until every change so far is on disk (tests, shutdown).
    void flush();

    std::int64_t framesReceived() const;

    /// The state folder: $XDG_RUNTIME_DIR/velmora-av/io.velmora.av.state, made private when
    /// missing; none when it cannot be made.
    static std::optional<std::filesystem::path> stateDirectory();
    /// Replaces `folder/name` with `text` atomically (a complete new file); whether it did.
    static bool writeStateFile(const std::filesystem::path& folder, const std::string& name, const std::string& text);

private:
    void setLocked(const std::string& name, std::string text);
    void scheduleWriteLocked();
    void writePending();

    const std::string namespace_;
    const std::optional<std::filesystem::path> stateFolder_;
    // Guards every member below.
    mutable std::mutex mutex_;
    std::int64_t framesReceived_ = 0;
    std::int64_t framesDropped_ = 0;
    std::int64_t lastFrameNumber_ = 0;
    std::deque<double> recentLatencies_;
    std::string lastLoggedStatus_;
    std::map<std::string, std::string> pending_; // key -> text not yet written
    bool writeScheduled_ = false;
    DispatchQueue writer_;
};

} // namespace velmora
