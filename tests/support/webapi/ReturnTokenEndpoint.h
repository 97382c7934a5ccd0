// The web API's return-token call ("api/camera-share/return-token") for the web-API
// stand-in: issues room access tokens signed with a test key (HS256, the room service's
// token format) that the room stand-in accepts. The camera proves itself with the device
// token its share was created with and gets "sharer-" + code; a viewer's nonce gets
// "viewer-" + the nonce in lower case. Without a proof, or with a wrong device token, the
// call is refused with 403.
//
// Thread-safe: answer() runs on the server's threads.
#pragma once
#include "tests/support/https/HTTPServer.h"

#include <mutex>
#include <string>

namespace velmora::test {

class ReturnTokenEndpoint {
public:
    static constexpr const char* path = "/api/camera-share/return-token";
    /// The test key pair the room stand-in is started with.
    static constexpr const char* apiKey = "velmora-test-key";
    static constexpr const char* apiSecret = "velmora-test-secret-0123456789abcdef";

    /// The room address handed out, and the device token expected for camera requests
    /// (by default the one the stand-in's create call issues: "dt-" + code + "-secret").
    void setRoomURL(std::string url);
    void setDeviceToken(std::string token);

    HTTPServer::Response answer(const HTTPServer::Request& request) const;

    /// A token for `identity` in `room`, valid for `seconds`, signed with the test secret.
    static std::string sign(const std::string& room, const std::string& identity, long long seconds = 600);

private:
    mutable std::mutex mutex_; // guards the two below
    std::string roomURL_ = "ws://127.0.0.1:7880";
    std::string deviceToken_; // empty: "dt-" + code + "-secret"
};

} // namespace velmora::test
