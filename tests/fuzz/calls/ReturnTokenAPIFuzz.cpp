// libFuzzer target: the web API's answer to a return-token request (the room, identity and
// token of a share's return media, and an optional swap grant), read for a camera or a viewer.
//
// The first input byte picks the HTTP status (200 or another) and the proof the request
// carried (the device token, a viewer's nonce, or none); the rest is the reply's body.
//
// Checked: no fault on any body, and credentials only for the room and identity asked for.
#include "Velmora/calls/ReturnTokenAPI.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using velmora::ReturnTokenAPI;
    if (size < 1) return 0;
    const std::string code = "123456";
    const std::string nonce = "AbCdEf01-2345-4678-89ab-CDEF01234567";
    velmora::WebResponse response;
    response.status = (data[0] & 1) ? 403 : 200;
    response.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    const int proof = (data[0] >> 1) % 3;
    const std::optional<std::string> deviceToken = proof == 0 ? std::optional<std::string>("device-token") : std::nullopt;
    const std::optional<std::string> clientNonce = proof == 1 ? std::optional<std::string>(nonce) : std::nullopt;

    const auto credentials = ReturnTokenAPI::read(response, code, deviceToken, clientNonce);
    if (!credentials) return 0;
    if (response.status != 200 || proof == 2) std::abort();
    if (credentials->room != ReturnTokenAPI::roomName(code)) std::abort();
    const std::string expected = deviceToken ? ReturnTokenAPI::sharerIdentity(code) : ReturnTokenAPI::viewerIdentity(nonce);
    if (credentials->identity != expected) std::abort();
    return 0;
}
