// Obtains the short-lived access token (and the address) of a share's return-media room
// from the maker's web API, and checks that the answer is for the room and identity asked
// for before anything connects. The camera proves itself with its device token, a viewer
// with a nonce of its own (its join request id; the check of that proof lives on the server).
//
// Main thread: the completion runs there. A token is never written to a log.
#pragma once

#include "Velmora/endpoints/WebSession.h"
#include "base/Error.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace velmora {

class ReturnTokenAPI {
public:
    ReturnTokenAPI() = delete;

    static constexpr const char* path = "api/camera-share/return-token";
    static constexpr auto timeout = std::chrono::seconds(12);

    struct SwapGrant {
        std::string code, clientNonce, attempt, streamPath, publishURL;
        bool operator==(const SwapGrant&) const = default;
    };

    struct Credentials {
        std::string url;
        std::string token;
        std::string room;
        std::string identity;
        std::optional<SwapGrant> swap;
        bool operator==(const Credentials&) const = default;
    };

    /// "camera-return-" + code.
    static std::string roomName(const std::string& code);
    /// The camera's identity: "sharer-" + code.
    static std::string sharerIdentity(const std::string& code);
    /// A viewer's identity: "viewer-" + the nonce in lower case.
    static std::string viewerIdentity(const std::string& nonce);

    /// The request for `code` against `base` (the web API base URL).
    static WebRequest request(const std::string& base, const std::string& code,
                              const std::optional<std::string>& deviceToken,
                              const std::optional<std::string>& clientNonce,
                              const std::optional<std::pair<std::string, std::string>>& swap);
    /// Reads a reply: status 200 with the expected room and identity, else ReturnFailure.token
    /// (or the decoding error for a body that is not the expected JSON).
    static Result<Credentials> read(const WebResponse& response, const std::string& code,
                                    const std::optional<std::string>& deviceToken,
                                    const std::optional<std::string>& clientNonce);

    /// Sends the request on `session`; `done` runs once on the main thread. A transport
    /// error comes back as it is (domain "URLError").
    static void fetch(WebSession& session, const std::string& base, const std::string& code,
                      const std::optional<std::string>& deviceToken, const std::optional<std::string>& clientNonce,
                      const std::optional<std::pair<std::string, std::string>>& swap,
                      std::function<void(Result<Credentials>)> done);
};

/// A transport error as an error value (domain "URLError", its own text).
Error makeError(const WebTransportError& error);

} // namespace velmora
