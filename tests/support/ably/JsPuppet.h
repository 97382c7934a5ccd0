// The official JavaScript client (the `ably` npm package, installed once per build folder at a
// pinned version) as a participant of a test: tests/support/ably/js/puppet.cjs in a child
// process, steered one JSON line at a time, its events kept as they arrive. Header-only: it
// uses the test program's VELMORA_SOURCE_DIR and VELMORA_BINARY_DIR.
//
// Threads: main thread; events arrive while the test runs the Qt event loop.
#pragma once

#include <nlohmann/json.hpp>

#include <QProcess>
#include <QStandardPaths>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::testing {

class JsPuppet {
public:
    static constexpr const char* ablyVersion = "2.28.0";

    /// The folder holding node_modules/ably; empty with `problem` set when it cannot be had.
    static std::string install(std::string& problem)
    {
        if (QStandardPaths::findExecutable("node").isEmpty()) {
            problem = "node is not installed";
            return {};
        }
        const std::string folder = std::string(VELMORA_BINARY_DIR) + "/npm/ably-" + ablyVersion;
        std::filesystem::create_directories(folder);
        const std::string marker = folder + "/node_modules/ably/package.json";
        // Concurrent test programs take turns.
        const int lock = ::open((folder + "/.lock").c_str(), O_CREAT | O_RDWR, 0644);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        if (!std::filesystem::exists(marker)) {
            QProcess npm;
            npm.start(QStandardPaths::findExecutable("npm"),
                      {"install", "--prefix", QString::fromStdString(folder), "--no-audit", "--no-fund",
                       "--loglevel=error", QString("ably@") + ablyVersion});
            if (!npm.waitForFinished(240000)) npm.kill();
        }
        if (lock >= 0) ::close(lock);
        if (std::filesystem::exists(marker)) return folder;
        problem = std::string("npm could not install ably@") + ablyVersion;
        return {};
    }

    JsPuppet(const std::string& moduleFolder, int port, const std::string& clientId, const std::string& key,
             const std::vector<std::string>& channels)
    {
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] {
            buffer_ += process_.readAllStandardOutput().toStdString();
            for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
                auto event = nlohmann::json::parse(buffer_.substr(0, nl), nullptr, false);
                buffer_.erase(0, nl + 1);
                if (!event.is_discarded()) events.push_back(std::move(event));
            }
        });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QString::fromStdString(std::string(VELMORA_SOURCE_DIR) + "/tests/support/ably/js/puppet.cjs"),
                              QString::fromStdString(moduleFolder), QString::number(port),
                              QString::fromStdString(clientId), QString::fromStdString(key)};
        for (const std::string& channel : channels) arguments << QString::fromStdString(channel);
        process_.start(QStandardPaths::findExecutable("node"), arguments);
    }
    ~JsPuppet()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    JsPuppet(const JsPuppet&) = delete;
    JsPuppet& operator=(const JsPuppet&) = delete;

    void step(const nlohmann::json& step)
    {
        process_.write(QByteArray::fromStdString(step.dump() + "\n"));
    }
    void publish(const std::string& channel, const std::string& name, const nlohmann::json& data)
    {
        step({{"op", "publish"}, {"channel", channel}, {"name", name}, {"data", data}});
    }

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

    std::vector<nlohmann::json> events;

private:
    QProcess process_;
    std::string buffer_;
};

} // namespace velmora::testing
