#include "tests/support/pipewire/PrivatePipeWire.h"

#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>

namespace velmora::testing {

using velmora::test::ChildProcess;

PrivatePipeWire::~PrivatePipeWire() { stop(); }

ChildProcess* PrivatePipeWire::launch(std::vector<std::string> argv, bool pipe)
{
    ChildProcess::Options options;
    options.stdoutPipe = pipe;
    options.diesWithParent = true;
    processes_.push_back(std::make_unique<ChildProcess>(std::move(argv), options));
    return processes_.back().get();
}

bool PrivatePipeWire::start()
{
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber"}) {
        if (!ChildProcess::available(program)) {
            reason_ = std::string(program) + " is not installed";
            return false;
        }
    }
    runtime_ = std::make_unique<velmora::test::TemporaryDirectory>();
    const std::string dir = runtime_->path().string();
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("PIPEWIRE_RUNTIME_DIR", dir.c_str(), 1);
    ::unsetenv("PIPEWIRE_REMOTE");
    ::setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1); // no user configuration
    ::setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);   // wireplumber's restore files

    auto* bus = launch({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, true);
    auto address = bus->readLine();
    if (!address || address->empty()) {
        reason_ = "the private session bus did not start";
        return false;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);

    auto* daemon = launch({"pipewire"}, false);
    if (!velmora::test::waitUntil([&] { return std::filesystem::exists(dir + "/pipewire-0") || !daemon->running(); }) ||
        !daemon->running()) {
        reason_ = "the pipewire daemon did not start";
        return false;
    }
    if (!launch({"wireplumber"}, false)->running()) {
        reason_ = "wireplumber did not start";
        return false;
    }
    return true;
}

ChildProcess* PrivatePipeWire::publishDevices(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{VELMORA_SYNTHETIC_DEVICES};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto* publisher = launch(std::move(argv), true);
    auto line = publisher->readLine();
    if (line && *line == "ready") return publisher;
    stopProcess(publisher);
    return nullptr;
}

void PrivatePipeWire::stopProcess(ChildProcess* process)
{
    auto it = std::find_if(processes_.begin(), processes_.end(), [&](const auto& p) { return p.get() == process; });
    if (it == processes_.end()) return;
    (*it)->stop(SIGTERM);
    processes_.erase(it);
}

void PrivatePipeWire::stop()
{
    while (!processes_.empty()) {
        processes_.back()->stop(SIGTERM);
        processes_.pop_back();
    }
    runtime_.reset();
}

} // namespace velmora::testing
