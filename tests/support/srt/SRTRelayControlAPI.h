// The media server's control API as far as the tests need it: an HTTP server on a loopback
// port answering "GET /v3/paths/list" with the JSON its owner builds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace velmora::test {

class SRTRelayControlAPI {
public:
    /// Listens on 127.0.0.1:`port` (0: a free port); `pathsList` gives the response body.
    /// Check port() for success (0: could not listen).
    SRTRelayControlAPI(std::uint16_t port, std::function<std::string()> pathsList);
    ~SRTRelayControlAPI();
    SRTRelayControlAPI(const SRTRelayControlAPI&) = delete;
    SRTRelayControlAPI& operator=(const SRTRelayControlAPI&) = delete;

    std::uint16_t port() const { return port_; }
    /// Closes the port and waits for the server thread.
    void stop();

private:
    void serve();
    void answer(int client);

    std::function<std::string()> pathsList_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1}; // a pipe that wakes the server thread for stop()
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace velmora::test
