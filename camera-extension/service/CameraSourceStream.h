// The camera's source stream, the one camera clients read. It offers the camera's ten
// formats, lets a client choose among them only as far as the producer allows, and sends
// each frame the sink delivers on to its clients, stamped with the host time at sending and,
// for the HDR formats, tagged with the format's colour description. Through the timeline
// property ("4cc_vmtk_glob_0000") it publishes, as a small JSON text and at most every
// 0.09 s, the producer's time stamp of the latest frame with the host time it was seen and
// the producer's process id.
//
// Format ownership: free while the sink is stopped; owned by the producer from the sink's
// start to its stop (clients may only confirm the producer's index); while a client has the
// stream started a free format can only be confirmed.
//
// Threads: the interface operations come from the publishing layer's thread;
// producerDidSelectFormat() from the sink's start; publishTimeline() and send() from the
// sink's consume queue, one frame at a time. `formatLock_` (recursive) guards the format
// fields and start/stop; `stateLock_` the timeline text and is never held while calling the
// host.
#pragma once

#include "base/Clock.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "camera-extension/service/CameraMetrics.h"
#include "camera-extension/service/CameraStreamHost.h"
#include "camera-extension/service/CameraTimelineGate.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace velmora {

class CameraSourceStream {
public:
    CameraSourceStream(std::shared_ptr<const CameraFormatList> formats,
                          std::shared_ptr<CameraMetrics> metrics, Clock& clock = Clock::system());

    /// The publishing layer, set once right after creation.
    void setHost(std::weak_ptr<SourceStreamHost> host) { host_ = std::move(host); }

    const CameraFormatList& formats() const { return *formats_; }
    static std::set<StreamProperty> availableProperties();
    StreamPropertyValues streamProperties(const std::set<StreamProperty>& requested);
    /// A client sets properties; only the active format index is read.
    Result<void> setStreamProperties(const StreamPropertyValues& values);
    bool authorizedToStartStream(const CameraClient& client);
    Result<void> startStream();
    Result<void> stopStream();

    /// The sink starts with format `index`: the producer now owns the format.
    Result<void> producerDidSelectFormat(int index);
    /// The sink stopped: clients may choose again.
    void producerDidStop();
    /// Back to "{}" at each sink start.
    void resetTimeline();
    void publishTimeline(MediaTime presentationTime, pid_t producerPID);
    /// Sends one delivered frame on to the clients.
    void send(const SampleBufferRef& buffer);
    /// The host could not send a frame on to its clients (counted in the state files).
    void recordUnsentFrame() { metrics_->recordUnsentFrame(); }

    int activeFormatIndex() const;
    std::optional<int> producerFormatIndex() const;
    bool isStarted() const;
    std::string timelineValue() const;
    /// The numbers of timelineValue(), none while it is "{}".
    std::optional<CameraTimelineGate::Timeline> timeline() const;
    std::uint64_t sentFrameCount() const { return sentFrameCount_.load(); }

private:
    std::vector<CameraClientRef> clients();
    void logLine(const std::string& line);

    const std::shared_ptr<const CameraFormatList> formats_;
    const std::shared_ptr<CameraMetrics> metrics_;
    Clock& clock_;
    std::weak_ptr<SourceStreamHost> host_;

    // Guards the three fields below and serialises start, stop and format changes.
    mutable std::recursive_mutex formatLock_;
    int storedFormatIndex_ = 0;
    std::optional<int> producerFormatIndex_;
    bool isStarted_ = false;

    // Guards the timeline text and the time of its last update.
    mutable std::mutex stateLock_;
    std::string timelineValue_ = "{}";
    std::optional<CameraTimelineGate::Timeline> timeline_;
    std::optional<Clock::TimePoint> lastTimelineMetadataTime_;

    std::atomic<std::uint64_t> sentFrameCount_{0};
};

} // namespace velmora
