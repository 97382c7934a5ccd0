/*
 * Routes each request to the studio endpoints, a scripted reply, the return-token endpoint or a
 * built-in success. Every non-studio request is first given an operation name, the key for the
 * scripts and for count(). The server's threads and the test share the scripts and the request log
 * under mutex_, while the two endpoint objects lock their own state.
 */
#include "tests/support/webapi/WebAPIStandIn.h"

#include <nlohmann/json.hpp>

namespace velmora::test {

using nlohmann::json;

WebAPIStandIn::WebAPIStandIn(std::optional<HTTPServer::TLS> tls)
{
    // Port 0 lets the system choose a free port. The handler captures `this`, so the object must
    // stay alive and in place while the server runs.
    server_ = std::make_unique<HTTPServer>(0, [this](const HTTPServer::Request& r) { return answer(r); }, std::move(tls));
}

// Stops the server while the mutex, maps and endpoints its handler uses still exist.
WebAPIStandIn::~WebAPIStandIn() { server_->stop(); }

std::string WebAPIStandIn::host() const { return "127.0.0.1:" + std::to_string(port()); }

void WebAPIStandIn::script(const Operation& operation, HTTPServer::Response reply)
{
    std::lock_guard lock(mutex_);
    scripts_[operation].push_back(std::move(reply));
}

void WebAPIStandIn::scriptAlways(const Operation& operation, HTTPServer::Response reply)
{
    std::lock_guard lock(mutex_);
    always_[operation] = std::move(reply);
}

std::string WebAPIStandIn::grantBody(const std::string& code) const
{
    return json{{"ok", true},
                {"deviceToken", "dt-" + code + "-secret"},
                {"tenant", "acme"},
                {"capabilities", {{"srt", true}, {"record", true}, {"atem", false}}},
                {"transport",
                 {{"srtUrl", "srt://127.0.0.1:8890?streamid=publish:kivo-camera/acme/cam-a/live&latency=200000"},
                  {"streamId", "kivo-camera/acme/cam-a/live"}}},
                {"maxDevices", 4},
                {"devicesUsed", 1},
                {"mode", "open-share"},
                {"role", "source"},
                {"code", code},
                {"shareURL", baseURL() + "/iphone/" + code}}
        .dump();
}

std::vector<WebAPIStandIn::Received> WebAPIStandIn::received() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

std::size_t WebAPIStandIn::count(const Operation& operation) const
{
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : received_) n += r.operation == operation;
    return n;
}

HTTPServer::Response WebAPIStandIn::answer(const HTTPServer::Request& request)
{
    // Passed on before mutex_ is taken, because a held upload can wait up to a minute and would
    // block every other call. Studio requests therefore never reach received(), count() or
    // onReceived.
    if (StudioEndpoints::handles(request.path)) return studio_.answer(request);
    const json body = json::parse(request.body, nullptr, false);
    const std::string requested = body.is_object() && body.contains("operation") && body["operation"].is_string()
                                      ? body["operation"].get<std::string>()
                                      : std::string();
    const std::string code = body.is_object() && body.contains("code") && body["code"].is_string()
                                 ? body["code"].get<std::string>()
                                 : std::string("123456");
    // Create and end share a path, so the body's "operation" tells them apart. Any other path is
    // its own operation name, which lets a test script the return-token call by its path.
    Operation operation;
    if (request.path == "/api/camera-share/create") operation = requested == "end" ? "end" : "create";
    else if (request.path == "/api/camera-share/resolve") operation = "resolve";
    else operation = request.path;

    std::lock_guard lock(mutex_);
    received_.push_back({operation, request.path, request.headers, request.body});
    // Runs under mutex_, which is not recursive: the callback must not call script(), received()
    // or count() on this object. The lock also keeps the reference valid and the calls one at a
    // time.
    if (onReceived) onReceived(received_.back());
    if (request.method != "POST") return {405, R"({"error":"method_not_allowed"})"};
    // Queued replies come before the standing one, and both before the defaults. A used-up queue
    // stays in the map, hence the check for empty.
    if (auto it = scripts_.find(operation); it != scripts_.end() && !it->second.empty()) {
        auto reply = it->second.front();
        it->second.pop_front();
        return reply;
    }
    if (auto it = always_.find(operation); it != always_.end()) return it->second;
    // Open voice's room tokens.
    if (request.path == ReturnTokenEndpoint::path) return returnToken_.answer(request);
    // Uses grantBody()'s default code, 123456, whatever code the request carried; resolve and end
    // echo the request's code.
    if (operation == "create") return {200, grantBody()};
    if (operation == "resolve")
        return {200, json{{"ok", true}, {"mode", "open-share"}, {"role", "viewer"}, {"code", code},
                          {"streamPath", "kivo-camera/acme/cam-a/live"}, {"chatRoom", "acme/cam-a"}}
                         .dump()};
    if (operation == "end") return {200, json{{"ok", true}, {"state", "ended"}, {"code", code}}.dump()};
    return {404, R"({"error":"not_found"})"};
}

} // namespace velmora::test
