/*
 * Finds the fetched npm client and drives a Node script that talks in lines of JSON. Output
 * arrives through the process's ready-read signal while the Qt event loop runs; whole lines that
 * parse become entries in `events`, which find() searches, and commands go back through send() or
 * sendLine().
 */
#include "tests/support/ably/AblyJs.h"

#include <QStandardPaths>
#include <QStringList>

#include <filesystem>

namespace velmora::testing {

AblyJsInstallation fetchedAblyJs()
{
    if (QStandardPaths::findExecutable("node").isEmpty()) return {{}, "node is not installed"};
    const std::string folder = VELMORA_ABLY_JS_MODULES;
    if (!std::filesystem::exists(folder + "/node_modules/ably/package.json"))
        return {{},
                "ably@" VELMORA_ABLY_JS_VERSION " was not fetched into " + folder +
                    " (configure needs npm and the registry; configure again once they are there)"};
    return {folder, {}};
}

AblyJsScript::AblyJsScript(const std::string& script, const std::vector<std::string>& args)
{
    QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
        buffer_ += process_.readAllStandardOutput().toStdString();
        // A read may end in the middle of a line, so the loop takes whole lines and leaves the
        // rest in buffer_ for the next read.
        for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
            auto event = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
            buffer_.erase(0, nl + 1);
            if (!event.is_discarded()) events.push_back(std::move(event));
        }
    });
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QString::fromStdString(script)};
    for (const auto& a : args) arguments << QString::fromStdString(a);
    process_.start(QStandardPaths::findExecutable("node"), arguments);
}

AblyJsScript::~AblyJsScript()
{
    // The process is ended while buffer_ and events still exist, since its output handler writes
    // to both.
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void AblyJsScript::send(const nlohmann::json& command) { sendLine(command.dump()); }

void AblyJsScript::sendLine(const std::string& line) { process_.write(QByteArray::fromStdString(line + "\n")); }

const nlohmann::json* AblyJsScript::find(const std::function<bool(const nlohmann::json&)>& match) const
{
    // The pointer returned goes into events, so it holds only until the next event is added.
    for (const auto& e : events)
        if (match(e)) return &e;
    return nullptr;
}

} // namespace velmora::testing
