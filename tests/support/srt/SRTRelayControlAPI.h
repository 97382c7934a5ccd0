// The media server's control API as far as the tests need it: an HTTP server on a loopback
// port answering "GET /v3/paths/list" with the JSON its owner builds; HTTPS when given a
// certificate, as the real server is reached.
#pragma once
#include "tests/support/https/HTTPServer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class SRTRelayControlAPI {
public:
    /// Listens on 127.0.0.1:`port` (0: a free port); `pathsList` gives the response body.
    /// Check port() for success (0: could not listen, or the certificate did not load).
    SRTRelayControlAPI(std::uint16_t port, std::function<std::string()> pathsList,
                       std::optional<HTTPServer::TLS> tls = std::nullopt);
    ~SRTRelayControlAPI();
    SRTRelayControlAPI(const SRTRelayControlAPI&) = delete;
    SRTRelayControlAPI& operator=(const SRTRelayControlAPI&) = delete;

    std::uint16_t port() const { return server_->port(); }
    bool usesTLS() const { return server_->usesTLS(); }
    /// Closes the port and waits for the server's threads.
    void stop();

private:
    std::function<std::string()> pathsList_;
    std::unique_ptr<HTTPServer> server_;
};

} // namespace velmora::test
