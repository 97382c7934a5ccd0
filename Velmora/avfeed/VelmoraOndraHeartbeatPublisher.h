// A small state file for the driver side that tells, for the destinations `program` and
// `preview`, whether frames are flowing into their virtual cameras: one line,
// "1|<program>|<preview>\n", each state "active" or "idle". Written while at least one
// output of those destinations is connected (every 0.25 s and on every call), removed when
// the last disconnects. `compatibility` is never reported: calls for it are ignored.
//
// The file lives in the user's private runtime folder ($XDG_RUNTIME_DIR/velmora-av, 0700),
// never in a shared temporary folder where another user could plant or read it.
//
// Threads: the entry points return at once; the work runs on the publisher's own queue.
#pragma once

#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Timer.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

namespace velmora {

class VelmoraOndraHeartbeatPublisher : public std::enable_shared_from_this<VelmoraOndraHeartbeatPublisher> {
public:
    static constexpr const char* fileName = "ondra-heartbeat-v1";

    /// The process's publisher, writing into the private runtime folder.
    static VelmoraOndraHeartbeatPublisher& shared();

    /// A publisher writing into `directory` (none: the private runtime folder) on `clock`.
    static std::shared_ptr<VelmoraOndraHeartbeatPublisher> make(std::optional<std::filesystem::path> directory,
                                                                Clock& clock = Clock::system());

    void connect(VelmoraCameraDestination destination);
    void disconnect(VelmoraCameraDestination destination);
    void setActive(bool active, VelmoraCameraDestination destination);

    /// Waits until the calls made so far have run (tests).
    void flush();
    std::optional<std::filesystem::path> filePath() const;

private:
    VelmoraOndraHeartbeatPublisher(std::optional<std::filesystem::path> directory, Clock& clock);
    void ensureTimer();
    void write();

    static constexpr double publishInterval = 0.25;

    DispatchQueue queue_{"io.velmora.ondra.driver-heartbeat"};
    Clock& clock_;
    std::optional<std::filesystem::path> directory_;
    // Owned by queue_.
    std::map<VelmoraCameraDestination, int> connectionCounts_;
    std::map<VelmoraCameraDestination, bool> activeStates_;
    std::unique_ptr<Timer> timer_;
};

} // namespace velmora
