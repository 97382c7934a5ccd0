// The official JavaScript client (the `ably` npm package at a pinned version, fetched into the
// build folder at configure time) as a participant of a test: tests/support/ably/js/puppet.cjs in a child
// process, steered one JSON line at a time, its events kept as they arrive. Header-only: it
// uses the test program's VELMORA_SOURCE_DIR.
//
// Threads: main thread; events arrive while the test runs the Qt event loop.
#pragma once

#include "tests/support/ably/AblyJs.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

class JsPuppet : public AblyJsScript {
public:
    /// The folder holding node_modules/ably; empty with `problem` set when it cannot be had.
    static std::string install(std::string& problem)
    {
        AblyJsInstallation installation = fetchedAblyJs();
        problem = installation.problem;
        return installation.folder;
    }

    JsPuppet(const std::string& moduleFolder, int port, const std::string& clientId, const std::string& key,
             const std::vector<std::string>& channels)
        : AblyJsScript(std::string(VELMORA_SOURCE_DIR) + "/tests/support/ably/js/puppet.cjs",
                       arguments(moduleFolder, port, clientId, key, channels))
    {
    }

    void step(const nlohmann::json& step) { send(step); }
    void publish(const std::string& channel, const std::string& name, const nlohmann::json& data)
    {
        step({{"op", "publish"}, {"channel", channel}, {"name", name}, {"data", data}});
    }

    /// Publishes `data` every `every` from now until stopRepeating(`tag`), from the client's own
    /// process (on its own clock, whatever the test is doing), each publish stamped "ts" with
    /// its time in seconds.
    void repeat(const std::string& tag, const std::string& channel, const std::string& name, const nlohmann::json& data,
                std::chrono::milliseconds every)
    {
        step({{"op", "repeat"}, {"tag", tag}, {"channel", channel}, {"name", name}, {"data", data}, {"every", every.count()}});
    }
    void stopRepeating(const std::string& tag) { step({{"op", "stop"}, {"tag", tag}}); }

    bool ready() const { return count("ready") > 0; }
    int count(const std::string& kind) const
    {
        int n = 0;
        for (const auto& e : events) n += e.value("event", "") == kind ? 1 : 0;
        return n;
    }
    /// The data of every message named `name`, in order.
    std::vector<nlohmann::json> messages(const std::string& name) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& e : events)
            if (e.value("event", "") == "message" && e.value("name", "") == name) out.push_back(e["data"]);
        return out;
    }
    const nlohmann::json* last(const std::function<bool(const nlohmann::json&)>& match) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (match(*it)) return &*it;
        return nullptr;
    }

private:
    static std::vector<std::string> arguments(const std::string& moduleFolder, int port, const std::string& clientId,
                                              const std::string& key, const std::vector<std::string>& channels)
    {
        std::vector<std::string> args{moduleFolder, std::to_string(port), clientId, key};
        args.insert(args.end(), channels.begin(), channels.end());
        return args;
    }
};

} // namespace velmora::testing
