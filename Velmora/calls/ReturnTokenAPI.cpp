/*
 * Builds the token request, sends it and accepts the reply only if it names the expected room and
 * identity. fetch() joins the two halves: request() makes the POST, and read() parses the answer
 * using the same code and proofs that were sent. The room and identity are derived locally from
 * those values by the name helpers, so both halves must keep the same order of preference between
 * device token and nonce. Transport failures skip read() and become error values through
 * makeError().
 */
#include "Velmora/calls/ReturnTokenAPI.h"

#include "Velmora/calls/MessageFields.h"
#include "Velmora/calls/ReturnFailure.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace velmora {

namespace {

const char* decodingDomain = "DecodingError";

Error decodingError(const std::string& what)
{
    return {decodingDomain, 4864, "The data couldn\u2019t be read because it isn\u2019t in the correct format. (" + what + ")"};
}

// A missing key and a value of another type, null included, give separate messages; an empty
// string is accepted.
Result<std::string> requiredString(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    if (it == object.end()) return decodingError(std::string("missing \"") + key + "\"");
    if (!it->is_string()) return decodingError(std::string("\"") + key + "\" is not a string");
    return it->get<std::string>();
}

} // namespace

std::string ReturnTokenAPI::roomName(const std::string& code) { return "camera-return-" + code; }
std::string ReturnTokenAPI::sharerIdentity(const std::string& code) { return "sharer-" + code; }
// Lower-casing makes the nonces "AB12" and "ab12" give the same identity, "viewer-ab12". read()
// compares identities exactly, so the reply must use the lower-case form.
std::string ReturnTokenAPI::viewerIdentity(const std::string& nonce) { return "viewer-" + messagefields::lowercased(nonce); }

WebRequest ReturnTokenAPI::request(const std::string& base, const std::string& code,
                                   const std::optional<std::string>& deviceToken,
                                   const std::optional<std::string>& clientNonce,
                                   const std::optional<std::pair<std::string, std::string>>& swap)
{
    nlohmann::json body = {{"code", code}, {"returnMode", "swap"}};
    // The pair travels whole: first is the swap nonce and second the attempt, and without a pair
    // neither key appears in the body.
    if (swap) {
        body["swapNonce"] = swap->first;
        body["swapAttempt"] = swap->second;
    }
    // One proof at most: the device token wins over a nonce.
    if (deviceToken) body["deviceToken"] = *deviceToken;
    else if (clientNonce) body["clientNonce"] = *clientNonce;
    WebRequest request;
    request.method = "POST";
    request.url = base;
    // Adds the slash only when it is needed, so a base ending in "v1" and one ending in "v1/" lead
    // to the same address.
    if (request.url.empty() || request.url.back() != '/') request.url += '/';
    request.url += path;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body.dump();
    request.timeout = timeout;
    return request;
}

Result<ReturnTokenAPI::Credentials> ReturnTokenAPI::read(const WebResponse& response, const std::string& code,
                                                         const std::optional<std::string>& deviceToken,
                                                         const std::optional<std::string>& clientNonce)
{
    if (response.status != 200) return makeError(ReturnFailure::token);
    // With exceptions turned off, malformed text yields a discarded value, which the next check
    // turns into a decoding error.
    const auto json = nlohmann::json::parse(response.body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) return decodingError("not a JSON object");
    Credentials credentials;
    // Each pair ties a destination field to its JSON key. The first key that fails ends the read,
    // and the partly filled credentials are not returned.
    for (auto [field, key] : {std::pair{&credentials.url, "url"}, {&credentials.token, "token"},
                              {&credentials.room, "room"}, {&credentials.identity, "identity"}}) {
        auto value = requiredString(json, key);
        if (!value) return value.error();
        *field = std::move(*value);
    }
    // An absent or null "swap" simply leaves the grant empty. Once the object is there, all five
    // strings are required, and one missing fails the whole reply.
    if (auto swap = json.find("swap"); swap != json.end() && !swap->is_null()) {
        if (!swap->is_object()) return decodingError("\"swap\" is not an object");
        SwapGrant grant;
        for (auto [field, key] : {std::pair{&grant.code, "code"}, {&grant.clientNonce, "clientNonce"},
                                  {&grant.attempt, "attempt"}, {&grant.streamPath, "streamPath"},
                                  {&grant.publishURL, "publishURL"}}) {
            auto value = requiredString(*swap, key);
            if (!value) return value.error();
            *field = std::move(*value);
        }
        credentials.swap = std::move(grant);
    }
    std::string expected;
    // Follows the order used in request(). For code "7K" and nonce "AB" the reply must name room
    // "camera-return-7K" and identity "viewer-ab"; with a device token as well, the identity must
    // be "sharer-7K".
    if (deviceToken) expected = sharerIdentity(code);
    else if (clientNonce) expected = viewerIdentity(*clientNonce);
    // Without a proof no identity can be the expected one.
    if (credentials.room != roomName(code) || expected.empty() || credentials.identity != expected)
        return makeError(ReturnFailure::token);
    return credentials;
}

void ReturnTokenAPI::fetch(WebSession& session, const std::string& base, const std::string& code,
                           const std::optional<std::string>& deviceToken,
                           const std::optional<std::string>& clientNonce,
                           const std::optional<std::pair<std::string, std::string>>& swap,
                           std::function<void(Result<Credentials>)> done)
{
    // The callback copies the code and proofs because the reply can arrive after the caller's
    // references have ended.
    session.send(request(base, code, deviceToken, clientNonce, swap),
                 [code, deviceToken, clientNonce, done = std::move(done)](WebResult result) {
                     if (auto* error = std::get_if<WebTransportError>(&result)) return done(makeError(*error));
                     done(read(std::get<WebResponse>(result), code, deviceToken, clientNonce));
                 });
}

Error makeError(const WebTransportError& error)
{
    // Kind::other keeps this starting value, as would a kind the switch does not list; timedOut,
    // for example, replaces it with -1001.
    long code = -1;
    switch (error.kind) {
    case WebTransportError::Kind::timedOut: code = -1001; break;
    case WebTransportError::Kind::cannotFindHost: code = -1003; break;
    case WebTransportError::Kind::cannotConnectToHost: code = -1004; break;
    case WebTransportError::Kind::connectionLost: code = -1005; break;
    case WebTransportError::Kind::notConnectedToInternet: code = -1009; break;
    case WebTransportError::Kind::secureConnectionFailed: code = -1200; break;
    case WebTransportError::Kind::cancelled: code = -999; break;
    case WebTransportError::Kind::other: break;
    }
    return {"URLError", code, error.text};
}

} // namespace velmora
