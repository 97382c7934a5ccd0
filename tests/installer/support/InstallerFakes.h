// Stand-ins for the installer's two ports and a tree laid out as an installed app, shared by
// the model and window tests.
#pragma once

#include "installer/model/AudioHelperPort.h"
#include "installer/model/InstallerLocations.h"
#include "installer/model/ServiceManager.h"
#include "installer/model/VirtualDeviceInstaller.h"

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

/// A user service manager that remembers each unit's registration. Enabling makes a unit
/// enabled unless an answer for it was scripted; every call is logged.
class FakeServiceManager final : public ServiceManager {
public:
    DaemonStatus status(const std::string& unit) override
    {
        std::lock_guard lock(mutex);
        ++statusAsked;
        auto it = statuses.find(unit);
        return it == statuses.end() ? DaemonStatus::notFound : it->second;
    }
    Result<void> reload() override { return answer("daemon-reload", ""); }
    Result<void> enableNow(const std::string& unit) override
    {
        auto result = answer("enable", unit);
        std::lock_guard lock(mutex);
        if (result) statuses[unit] = DaemonStatus::enabled;
        if (statusAfterEnable.count(unit)) statuses[unit] = statusAfterEnable[unit];
        return result;
    }
    Result<void> disableNow(const std::string& unit) override
    {
        auto result = answer("disable", unit);
        std::lock_guard lock(mutex);
        if (result) statuses[unit] = DaemonStatus::notRegistered;
        return result;
    }
    Result<void> restart(const std::vector<std::string>& units) override
    {
        std::string list;
        for (const auto& unit : units) list += (list.empty() ? "" : " ") + unit;
        return answer("restart", list);
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex);
        return log;
    }

    mutable std::mutex mutex; // guards everything below
    std::map<std::string, DaemonStatus> statuses;
    int statusAsked = 0; // status() calls
    std::map<std::string, DaemonStatus> statusAfterEnable;
    std::map<std::string, Error> failures; // "enable <unit>" -> the error it answers
    std::vector<std::string> log;

private:
    Result<void> answer(const std::string& verb, const std::string& unit)
    {
        std::lock_guard lock(mutex);
        const auto call = unit.empty() ? verb : verb + " " + unit;
        log.push_back(call);
        auto it = failures.find(call);
        if (it != failures.end()) return it->second;
        return {};
    }
};

/// A helper whose answers are scripted per call; unscripted calls succeed.
class FakeAudioHelper final : public AudioHelperPort {
public:
    HelperAnswer installAudioPlugin(const std::string& path) override { return take("install " + path, installAnswer); }
    HelperAnswer repairAudioRingPermissions() override { return take("repair", repairAnswer); }
    HelperAnswer uninstallAudioPlugin() override { return take("uninstall", uninstallAnswer); }
    std::vector<std::string> calls() const
    {
        std::lock_guard lock(mutex);
        return log;
    }

    mutable std::mutex mutex; // guards everything below
    HelperAnswer installAnswer = HelperAnswer::reply(true, "Audio plugin installed. Restart PipeWire if the new device is not visible.");
    HelperAnswer repairAnswer = HelperAnswer::reply(true, "All Velmora Audio ring permissions repaired.");
    HelperAnswer uninstallAnswer = HelperAnswer::reply(true, "Audio plugin removed. Velmora Audio is gone.");
    std::vector<std::string> log;

private:
    HelperAnswer take(const std::string& call, const HelperAnswer& answer)
    {
        std::lock_guard lock(mutex);
        log.push_back(call);
        return answer;
    }
};

/// Background work held until the test lets it run, so a test decides the order of outcomes.
class HeldWork {
public:
    VirtualDeviceInstaller::Background executor()
    {
        return [this](std::function<void()> work) { waiting_.push_back(std::move(work)); };
    }
    std::size_t waiting() const { return waiting_.size(); }
    /// Runs the oldest waiting step, then the main-thread work it posted.
    void runOne();
    /// Runs the newest waiting step, then the main-thread work it posted.
    void runNewest();
    /// Runs every step (and the steps they start) to the end.
    void runAll();

private:
    std::deque<std::function<void()>> waiting_;
};

/// Writes `text` to `path`, making folders.
void writeFile(const std::filesystem::path& path, const std::string& text);

/// An app installed under root/prefix: the program, its three units (the camera's at
/// `cameraVersion`) and the audio module.
void layOutApp(const InstallerLocations& locations, const std::string& cameraVersion = "0.1.0");

/// Every file and folder under `root`, relative, in order.
std::vector<std::string> listTree(const std::filesystem::path& root);

} // namespace velmora::test
