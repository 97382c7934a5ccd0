// A stand-in for the maker's web API on loopback, over HTTPS with a throwaway certificate:
// the camera-share calls ("api/camera-share/create" for create and for end, with "operation"
// "end" in the body; "api/camera-share/resolve" for resolve and status). Tests script the
// replies of each operation (status, body, delay, a hang-up) so that every row of the error
// tables can be reached; without a script each call gets a well-formed success.
//
// Thread-safe: requests are answered on the server's threads; scripting and reading the
// received requests may happen from the test's thread at any time.
#pragma once
#include "tests/support/https/HTTPServer.h"
#include "tests/support/webapi/ReturnTokenEndpoint.h"
#include "tests/support/webapi/StudioEndpoints.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class WebAPIStandIn {
public:
    /// "create", "resolve", "end" (end arrives on the create path).
    using Operation = std::string;
    struct Received {
        Operation operation;
        std::string path;
        std::map<std::string, std::string> headers;
        std::string body;
    };

    /// Starts on a free loopback port, HTTPS with `tls` (plain HTTP when none). Check port().
    explicit WebAPIStandIn(std::optional<HTTPServer::TLS> tls);
    ~WebAPIStandIn();

    std::uint16_t port() const { return server_->port(); }
    /// "127.0.0.1:PORT": the web host setting that points the app here.
    std::string host() const;
    std::string baseURL() const { return server_->baseURL(); }
    void stop() { server_->stop(); }

    /// The next call of `operation` gets `reply` (replies queue up in order).
    void script(const Operation& operation, HTTPServer::Response reply);
    /// Every later call of `operation` (once its queue is empty) gets `reply`.
    void scriptAlways(const Operation& operation, HTTPServer::Response reply);
    /// The create reply the stand-in gives by default, for `code` and this stand-in's host.
    std::string grantBody(const std::string& code = "123456") const;

    /// The return-token call (open voice).
    ReturnTokenEndpoint& returnToken() { return returnToken_; }
    /// The studio recording endpoints (uploads, fragment list, delete) and their faults.
    StudioEndpoints& studio() { return studio_; }

    std::vector<Received> received() const;
    std::size_t count(const Operation& operation) const;
    /// Told of every request as it arrives (on the server's thread); set before requests come.
    std::function<void(const Received&)> onReceived;

private:
    HTTPServer::Response answer(const HTTPServer::Request& request);

    mutable std::mutex mutex_; // guards scripts_, always_ and received_
    std::map<Operation, std::deque<HTTPServer::Response>> scripts_;
    std::map<Operation, HTTPServer::Response> always_;
    std::vector<Received> received_;
    ReturnTokenEndpoint returnToken_;
    StudioEndpoints studio_;
    std::unique_ptr<HTTPServer> server_;
};

} // namespace velmora::test
