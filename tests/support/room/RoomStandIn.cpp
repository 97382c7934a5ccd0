/*
 * The constructor checks what the Node script needs, starts it and takes the port from its first
 * output line; next() and nextOf() then consume the lines that follow. A failed step leaves its
 * reason in problem_ and port_ at 0.
 */
#include "tests/support/room/RoomStandIn.h"

#include <csignal>
#include <filesystem>

namespace velmora::test {

RoomStandIn::RoomStandIn(const std::string& apiKey, const std::string& apiSecret, const std::string& mediaPrefix)
{
    const std::string modules = VELMORA_ROOM_STANDIN_MODULES;
    if (!ChildProcess::available("node")) {
        problem_ = "node is not installed";
        return;
    }
    if (!std::filesystem::exists(modules + "/node_modules/@livekit/protocol/package.json")) {
        problem_ = "the room stand-in's npm packages were not fetched into " + modules;
        return;
    }
    if (!mediaPrefix.empty() && !std::filesystem::exists(modules + "/node_modules/werift/package.json")) {
        problem_ = "werift was not fetched into " + modules;
        return;
    }
    ChildProcess::Options options;
    options.stdoutPipe = true;
    options.diesWithParent = true;
    std::vector<std::string> argv{"node", VELMORA_ROOM_STANDIN_SCRIPT, modules, apiKey, apiSecret};
    if (!mediaPrefix.empty()) argv.push_back(mediaPrefix);
    process_ = std::make_unique<ChildProcess>(argv, options);
    auto first = next(std::chrono::seconds(30));
    // A first line that is not JSON arrives as a "text" event, so it fails here too.
    if (!first || first->value("event", "") != "listening") {
        problem_ = "the room stand-in did not start";
        return;
    }
    port_ = (*first)["port"].get<int>();
}

RoomStandIn::~RoomStandIn()
{
    if (process_ && process_->running()) process_->stop(SIGTERM, std::chrono::seconds(10));
}

std::optional<nlohmann::json> RoomStandIn::next(std::chrono::milliseconds deadline)
{
    // The process is null when the constructor returned before starting it.
    if (!process_) return std::nullopt;
    auto line = process_->readLine(deadline);
    if (!line) return std::nullopt;
    // With exceptions off, a bad line gives a discarded value; plain output such as "oops" is
    // passed on as {"event":"text","text":"oops"}.
    auto json = nlohmann::json::parse(*line, nullptr, false);
    if (json.is_discarded()) return nlohmann::json{{"event", "text"}, {"text", *line}};
    return json;
}

std::optional<nlohmann::json> RoomStandIn::nextOf(const std::string& event, std::chrono::milliseconds deadline)
{
    // One deadline covers all the lines read: if other events use up 12 of 30 seconds, the next
    // read gets 18. Skipped events are consumed, so a later call cannot find them.
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto line = next(left);
        if (!line) return std::nullopt;
        if (line->value("event", "") == event) return line;
    }
    return std::nullopt;
}

void RoomStandIn::kill()
{
    if (process_ && process_->running()) process_->stop(SIGKILL, std::chrono::seconds(10));
}

} // namespace velmora::test
