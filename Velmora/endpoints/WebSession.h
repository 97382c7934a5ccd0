// The app's HTTP(S) session: sends one request and reports its reply or its transport error
// on the main thread. The real one is QtWebSession; tests of the callers use a scripted one.
#pragma once
#include "base/Clock.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velmora {

struct WebRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    Clock::Duration timeout = std::chrono::seconds(60);
    /// The largest reply body taken in; a longer one ends the request with an error rather
    /// than fill memory with whatever a server sends.
    std::size_t maxReplyBytes = 16 * 1024 * 1024;
};

struct WebResponse {
    /// The HTTP status; 0 when the reply was not HTTP.
    int status = 0;
    std::string body;
};

/// Why a request got no reply.
struct WebTransportError {
    enum class Kind {
        timedOut,
        connectionLost,
        cannotConnectToHost,
        cannotFindHost,
        notConnectedToInternet,
        secureConnectionFailed,
        cancelled,
        other,
    };
    Kind kind = Kind::other;
    std::string text;
    bool operator==(const WebTransportError&) const = default;
};

using WebResult = std::variant<WebResponse, WebTransportError>;

/// A request in flight; cancel() ends it with a `cancelled` error (or nothing when it already ended).
class WebTask {
public:
    virtual ~WebTask() = default;
    virtual void cancel() = 0;
};

class WebSession {
public:
    virtual ~WebSession() = default;
    /// Sends `request`; `done` runs once on the main thread.
    virtual std::shared_ptr<WebTask> send(WebRequest request, std::function<void(WebResult)> done) = 0;
};

} // namespace velmora
