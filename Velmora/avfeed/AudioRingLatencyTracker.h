// How long sound now written to a destination's audio ring takes to leave the virtual
// microphone: the frames between the ring's write and read indices, smoothed (quick to
// rise, slow to fall) and capped at 0.5 s. It counts only while the ring's reader has been
// seen consuming within the last 0.25 s; otherwise the delay is 0. The camera output holds
// its frames back by this much, so that picture and sound leave the two devices together.
//
// Reads the ring file's header with positioned reads, without a lock, at most every 20 ms.
// One thread at a time (the camera output's queue).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class AudioRingLatencyTracker {
public:
    /// `ringPath` is resolved at each open (the ring may appear later); `logTag` starts the
    /// log lines ("[VelmoraCameraOutput:compatibility]").
    AudioRingLatencyTracker(std::function<std::optional<std::filesystem::path>()> ringPath, std::string logTag);
    ~AudioRingLatencyTracker();
    AudioRingLatencyTracker(const AudioRingLatencyTracker&) = delete;
    AudioRingLatencyTracker& operator=(const AudioRingLatencyTracker&) = delete;

    /// The delay in seconds at `now` (seconds of a monotonic clock).
    double sample(double now);
    /// Closes the file and forgets everything.
    void reset();

    double smoothedLatency() const { return smoothedLatency_; }

private:
    bool openIfNeeded();

    std::function<std::optional<std::filesystem::path>()> ringPath_;
    std::string logTag_;
    int fd_ = -1;
    double lastSampleAt_ = 0;
    std::optional<std::uint64_t> lastReadFrame_;
    double lastReadAdvanceAt_ = 0;
    double smoothedLatency_ = 0;
    double lastLoggedLatency_ = -1;
    double lastLogAt_ = 0;
};

} // namespace velmora
