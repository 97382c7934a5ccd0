/*
 * Turns a JSON POST into a reply carrying a signed room token. answer() checks the proof in the
 * body and derives an identity from it, then sign() joins two base64url-encoded JSON parts and
 * appends an HMAC over them. The setters and answer() share the room address and device token
 * under mutex_. sign() is static and reads just constants and the clock, so it runs after the lock
 * is released.
 */
#include "tests/support/webapi/ReturnTokenEndpoint.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace velmora::test {

namespace {

using nlohmann::json;

// Packs each three bytes into four characters and leaves out "=" padding, as JWT parts require. A
// tail of one byte gives two characters and a tail of two gives three: "Ma" becomes "TWE". Empty
// input gives an empty string.
std::string base64url(const std::string& bytes)
{
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts keep bytes from 0x80 up, common in the binary MAC, from sign-extending over
        // their neighbours' bits.
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
        for (int s : {18, 12, 6, 0}) out.push_back(alphabet[(v >> s) & 63]);
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16;
        for (int s : {18, 12}) out.push_back(alphabet[(v >> s) & 63]);
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8;
        for (int s : {18, 12, 6}) out.push_back(alphabet[(v >> s) & 63]);
    }
    return out;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

void ReturnTokenEndpoint::setRoomURL(std::string url)
{
    std::lock_guard lock(mutex_);
    roomURL_ = std::move(url);
}

void ReturnTokenEndpoint::setDeviceToken(std::string token)
{
    std::lock_guard lock(mutex_);
    deviceToken_ = std::move(token);
}

std::string ReturnTokenEndpoint::sign(const std::string& room, const std::string& identity, long long seconds)
{
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    const json claims = {{"iss", apiKey},
                         {"sub", identity},
                         {"name", identity},
                         {"nbf", now - 10},
                         {"exp", now + seconds},
                         {"video", {{"room", room}, {"roomJoin", true}, {"canPublish", true}, {"canSubscribe", true}}}};
    // The signature covers this exact encoded text, so it must be sent as signed; dumping the JSON
    // again with other spacing or key order would not match.
    const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 fills 32 of the buffer's bytes; `length` limits the copy to those, giving a
    // 43-character signature.
    HMAC(EVP_sha256(), apiSecret, int(std::char_traits<char>::length(apiSecret)),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length);
    return input + "." + base64url(std::string(reinterpret_cast<const char*>(mac), length));
}

HTTPServer::Response ReturnTokenEndpoint::answer(const HTTPServer::Request& request) const
{
    if (request.method != "POST") return {405, R"({"error":"method_not_allowed"})"};
    // With exceptions off, malformed JSON yields a discarded value that is not an object, so
    // text() returns "" and the call ends in 400.
    const json body = json::parse(request.body, nullptr, false);
    auto text = [&](const char* key) -> std::string {
        return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
    };
    const std::string code = text("code");
    if (code.empty()) return {400, R"({"error":"missing_code"})"};
    std::string identity;
    std::string url;
    {
        std::lock_guard lock(mutex_);
        url = roomURL_;
        const std::string expected = deviceToken_.empty() ? "dt-" + code + "-secret" : deviceToken_;
        // A device token takes precedence over a nonce: a wrong one is refused even if the body
        // also has a nonce.
        if (!text("deviceToken").empty()) {
            if (text("deviceToken") != expected) return {403, R"({"error":"forbidden"})"};
            identity = "sharer-" + code;
        } else if (!text("clientNonce").empty()) {
            identity = "viewer-" + lower(text("clientNonce"));
        } else {
            return {403, R"({"error":"forbidden"})"};
        }
    }
    const std::string room = "camera-return-" + code;
    return {200, json{{"url", url}, {"token", sign(room, identity)}, {"room", room}, {"identity", identity}, {"swap", nullptr}}
                     .dump()};
}

} // namespace velmora::test
