/*
 * Turns each GET of the paths list into a call of the owner's callback, so what that callback uses
 * must live until stop() has returned.
 */
#include "tests/support/srt/SRTRelayControlAPI.h"

namespace velmora::test {

SRTRelayControlAPI::SRTRelayControlAPI(std::uint16_t port, std::function<std::string()> pathsList,
                                       std::optional<HTTPServer::TLS> tls)
    : pathsList_(std::move(pathsList))
{
    server_ = std::make_unique<HTTPServer>(
        port,
        [this](const HTTPServer::Request& request) -> HTTPServer::Response {
            // The path is tested before the method, so a POST to an unknown path gets 404, not
            // 405.
            if (request.path != "/v3/paths/list") return {404, R"({"error":"not found"})"};
            if (request.method != "GET") return {405, R"({"error":"method not allowed"})"};
            return {200, pathsList_()};
        },
        std::move(tls));
}

SRTRelayControlAPI::~SRTRelayControlAPI() { stop(); }

void SRTRelayControlAPI::stop() { server_->stop(); }

} // namespace velmora::test
