// Runs the room stand-in (room-standin.cjs, Node with the service's protocol package and, for
// media, werift) on a free loopback port for one test, and reads what it saw. Bounded in time;
// stopped by the destructor.
#pragma once
#include "tests/support/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class RoomStandIn {
public:
    /// Starts the stand-in accepting tokens signed with `apiSecret` for `apiKey`. With a
    /// `mediaPrefix` (see PrivateNetwork) it also forwards media, sending only to addresses that
    /// start with it; without, it carries signalling only. Check problem() before use: it names
    /// what is missing (node, the npm packages).
    RoomStandIn(const std::string& apiKey, const std::string& apiSecret, const std::string& mediaPrefix = {});
    ~RoomStandIn();

    const std::string& problem() const { return problem_; }
    /// "ws://127.0.0.1:PORT".
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
    /// The next event line, or none by the deadline.
    std::optional<nlohmann::json> next(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    /// The next event named `event`, skipping others; none by the deadline.
    std::optional<nlohmann::json> nextOf(const std::string& event,
                                         std::chrono::milliseconds deadline = std::chrono::seconds(30));
    /// Kills it (SIGKILL), as a crashed server would go.
    void kill();

private:
    std::unique_ptr<ChildProcess> process_;
    std::string problem_;
    int port_ = 0;
};

} // namespace velmora::test
