// How a realtime client reaches the service and who it is there.
#pragma once

#include "base/Clock.h"

#include <string>

namespace velmora::ably {

struct ClientOptions {
    /// Where the realtime service listens. The service's public endpoint by default; tests
    /// point it at a stand-in on loopback.
    struct Endpoint {
        std::string host = "main.realtime.ably.net";
        int port = 443;
        bool tls = true;
        bool operator==(const Endpoint&) const = default;
    };

    /// The API key, "appId.keyId:secret" (basic authentication). A secret: never logged in full.
    std::string key;
    std::string clientId;
    /// Seconds between reconnection attempts while disconnected, and while suspended.
    double disconnectedRetryTimeout = 5.0;
    double suspendedRetryTimeout = 15.0;
    Endpoint endpoint;
    /// MessagePack frames (true) or JSON text frames.
    bool useBinaryProtocol = true;
    /// The clock of every timer of the client (retries, idle and request timeouts).
    Clock* clock = &Clock::system();

    /// The key with its secret hidden ("appId.keyId:…"), for log lines.
    static std::string redactedKey(const std::string& key);
    /// True for hosts that stay on this machine (127.0.0.0/8, ::1, localhost).
    static bool isLoopbackHost(const std::string& host);
};

} // namespace velmora::ably
