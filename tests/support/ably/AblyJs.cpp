#include "tests/support/ably/AblyJs.h"

#include <QStandardPaths>
#include <QStringList>

#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::testing {

namespace {
constexpr const char* ablyVersion = "2.28.0";
}

AblyJsInstallation installAblyJs()
{
    if (QStandardPaths::findExecutable("node").isEmpty()) return {{}, "node is not installed"};
    const std::string folder = std::string(VELMORA_BINARY_DIR) + "/npm/ably-" + ablyVersion;
    std::filesystem::create_directories(folder);
    const std::string marker = folder + "/node_modules/ably/package.json";
    const int lock = ::open((folder + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    AblyJsInstallation result{folder, {}};
    if (!std::filesystem::exists(marker)) {
        const QString npm = QStandardPaths::findExecutable("npm");
        if (npm.isEmpty()) {
            result = {{}, "npm is not installed"};
        } else {
            QProcess install;
            install.start(npm, {"install", "--prefix", QString::fromStdString(folder), "--no-audit", "--no-fund",
                                "--loglevel=error", QString("ably@") + ablyVersion});
            const bool finished = install.waitForFinished(240000);
            if (!finished) install.kill();
            if (!finished || install.exitCode() != 0 || !std::filesystem::exists(marker))
                result = {{}, "npm could not install ably@" + std::string(ablyVersion) + ": " +
                                  install.readAllStandardError().left(400).toStdString()};
        }
    }
    if (lock >= 0) ::close(lock);
    return result;
}

AblyJsScript::AblyJsScript(const std::string& script, const std::vector<std::string>& args)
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
    QStringList arguments{QString::fromStdString(script)};
    for (const auto& a : args) arguments << QString::fromStdString(a);
    process_.start(QStandardPaths::findExecutable("node"), arguments);
}

AblyJsScript::~AblyJsScript()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

void AblyJsScript::send(const nlohmann::json& command) { sendLine(command.dump()); }

void AblyJsScript::sendLine(const std::string& line) { process_.write(QByteArray::fromStdString(line + "\n")); }

const nlohmann::json* AblyJsScript::find(const std::function<bool(const nlohmann::json&)>& match) const
{
    for (const auto& e : events)
        if (match(e)) return &e;
    return nullptr;
}

} // namespace velmora::testing
