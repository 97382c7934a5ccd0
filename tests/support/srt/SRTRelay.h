// A stand-in for the media server on loopback: an SRT relay that accepts one publisher per
// path ("publish:PATH") and fans its messages out to that path's readers ("read:PATH"),
// plus the control API's "GET /v3/paths/list".
//
// Stream ids are checked during the handshake: a second publisher of a path, a reader of a
// path nobody publishes and any other stream id are rejected, so the caller's connect fails
// as it does against the real server. When a publisher leaves, the path disappears and its
// readers are closed once they have handed on what was forwarded to them. A slow reader loses messages (non-blocking sends), never stalls the
// publisher.
#pragma once

#include "base/Error.h"
#include "tests/support/srt/SRTRelayControlAPI.h"
#include "tests/support/srt/TransportTrackScanner.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

namespace velmora::test {

class SRTRelay {
public:
    struct Options {
        std::uint16_t srtPort = 0; // 0: a free port
        std::uint16_t apiPort = 0;
        /// Serve the control API over HTTPS with this certificate (plain HTTP when none).
        std::optional<HTTPServer::TLS> apiTLS;
        /// Called on the path's thread with each publisher message once it has been handed
        /// to the readers (benchmarks time the hop with it).
        std::function<void(const std::uint8_t* bytes, std::size_t length)> onForwarded;
        /// Called on the accept loop before it takes each connected socket (a test holds it
        /// to play a loop that runs late).
        std::function<void()> beforeAdmit;
    };

    static Result<std::unique_ptr<SRTRelay>> start(Options options);
    ~SRTRelay();
    SRTRelay(const SRTRelay&) = delete;
    SRTRelay& operator=(const SRTRelay&) = delete;

    std::uint16_t srtPort() const { return srtPort_; }
    std::uint16_t apiPort() const { return api_ ? api_->port() : 0; }
    /// The body of "GET /v3/paths/list".
    std::string pathsList();
    /// The readers connected to `path` now (one is let go when a message to it fails).
    int readerCount(const std::string& path);
    /// Closes every connection and the ports; waits for the relay's threads.
    void stop();

private:
    struct Connection {
        int socket;
        std::string id;
    };
    struct Path {
        std::string name;
        Connection publisher;
        std::string readyTime;
        bool admitted = false; // accepted by the handshake, not yet taken by the accept loop
        std::vector<Connection> readers;
        std::uint64_t bytesReceived = 0;
        std::uint64_t bytesSent = 0;
        TransportTrackScanner scanner;
    };

    SRTRelay() = default;
    static int acceptHook(void* relay, int socket, int, const sockaddr*, const char* streamID);
    void acceptLoop();
    void admit(int socket);
    void relay(std::shared_ptr<Path> path);
    /// Returns once a reader whose publisher left has handed on what it was sent (bounded).
    void awaitDelivery(int socket, std::chrono::steady_clock::time_point lastForward);

    int listener_ = -1;
    std::uint16_t srtPort_ = 0;
    std::function<void(const std::uint8_t*, std::size_t)> onForwarded_;
    std::function<void()> beforeAdmit_;
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::unique_ptr<SRTRelayControlAPI> api_;

    std::mutex mutex_; // guards paths_, publisherThreads_ and nextID_
    std::map<std::string, std::shared_ptr<Path>> paths_;
    std::vector<std::thread> publisherThreads_;
    std::uint64_t nextID_ = 1;
};

} // namespace velmora::test
