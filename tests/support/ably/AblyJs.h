// The official JavaScript messaging client (the `ably` npm package, pinned) for tests: the
// folder configure fetched it into, and a script of it run as a process that prints one
// JSON line per event and takes one JSON line per command on its standard input.
//
// The process is read on the Qt event loop of the thread that made it (tests run the loop
// while they wait), so the stand-in server on the same loop keeps serving.
#pragma once

#include <nlohmann/json.hpp>

#include <QProcess>

#include <functional>
#include <string>
#include <vector>

namespace velmora::testing {

struct AblyJsInstallation {
    std::string folder;  // holds node_modules/ably; empty when unavailable
    std::string problem; // why not
};

/// The pinned client that configure fetched into the build folder; a test never installs it
/// itself (that would wait on the registry, or on a network a test namespace lacks).
AblyJsInstallation fetchedAblyJs();

class AblyJsScript {
public:
    /// Runs `node script args...`.
    AblyJsScript(const std::string& script, const std::vector<std::string>& args);
    ~AblyJsScript();
    AblyJsScript(const AblyJsScript&) = delete;
    AblyJsScript& operator=(const AblyJsScript&) = delete;

    /// Writes `command` as one line to the script's standard input.
    void send(const nlohmann::json& command);
    /// Writes `line` and a line end to the script's standard input, as it stands.
    void sendLine(const std::string& line);
    /// The first event `match` accepts, or null.
    const nlohmann::json* find(const std::function<bool(const nlohmann::json&)>& match) const;
    bool finished() const { return process_.state() == QProcess::NotRunning; }
    int exitCode() const { return process_.exitCode(); }

    std::vector<nlohmann::json> events;

private:
    QProcess process_;
    std::string buffer_;
};

} // namespace velmora::testing
