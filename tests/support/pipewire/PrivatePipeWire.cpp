#include "tests/support/pipewire/PrivatePipeWire.h"

#include "tests/support/UnixSocket.h"
#include "tests/support/WaitUntil.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

namespace velmora::test {

PrivatePipeWire::PrivatePipeWire()
{
    for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "pw-cli", "wpctl"}) {
        if (!haveProgram(program)) {
            failure_ = std::string(program) + " is not installed";
            missingPrograms_ = true;
            return;
        }
    }
    chmod(runtime_.path().c_str(), 0700);
    const auto dir = runtime_.path().string();
    const auto bus = runtime_.path() / "bus";
    environment_ = {{"XDG_RUNTIME_DIR", dir},
                    {"PIPEWIRE_RUNTIME_DIR", dir},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.string()},
                    {"XDG_CONFIG_HOME", (runtime_.path() / "config").string()},
                    {"XDG_STATE_HOME", (runtime_.path() / "state").string()},
                    // Where services started on demand (the portal's permission store) keep their data.
                    {"XDG_DATA_HOME", (runtime_.path() / "data").string()}};

    dbusPid_ = startProcess({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus.string()},
                            environment_);
    // PipeWire's portal module asks the bus, once at start, which process is the desktop
    // portal, and marks that process's connections (those it opens for apps, the camera
    // portal's among them) for the session manager to grant: started before the bus listens,
    // it runs without, and a browser given the camera portal's connection sees no camera.
    if (dbusPid_ < 0 || !velmora::test::waitUntil([&] { return unixSocketListens(bus); }, std::chrono::seconds(60))) {
        failure_ = "the session bus did not start";
        return;
    }
    failure_ = startDaemons();
    if (!failure_.empty()) return;
    // The test process's own PipeWire clients find this daemon from here on.
    for (const auto& [name, value] : environment_) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? old : "\x01");
        setenv(name.c_str(), value.c_str(), 1);
    }
}

std::string PrivatePipeWire::startDaemons()
{
    pipewirePid_ = startProcess({"pipewire"}, environment_);
    if (pipewirePid_ < 0) {
        return "the daemons did not start";
    }
    // The daemon's socket first (looked at in this process), then one question to it.
    if (!velmora::test::waitUntil([&] { return unixSocketListens(runtime_.path() / "pipewire-0"); },
                                  std::chrono::seconds(60)) ||
        !waitUntil({"pw-cli", "info", "0"}, "pipewire", 60)) {
        return "pipewire did not come up";
    }
    wireplumberPid_ = startProcess({"wireplumber"}, environment_);
    const std::string sink = std::string("{ factory.name=support.null-audio-sink node.name=") + sinkName +
                             " media.class=Audio/Sink object.linger=true audio.position=[FL FR] }";
    if (run({"pw-cli", "create-node", "adapter", sink}).exitCode != 0) {
        return "the null sink could not be made";
    }
    if (!waitUntil({"wpctl", "inspect", "@DEFAULT_AUDIO_SINK@"}, sinkName, 60)) {
        return "wireplumber did not choose the null sink";
    }
    return {};
}

std::string PrivatePipeWire::restart()
{
    stopProcess(wireplumberPid_);
    stopProcess(pipewirePid_);
    wireplumberPid_ = pipewirePid_ = -1;
    return startDaemons();
}

PrivatePipeWire::~PrivatePipeWire()
{
    for (const auto& [name, value] : saved_) {
        if (value == "\x01") unsetenv(name.c_str());
        else setenv(name.c_str(), value.c_str(), 1);
    }
    stopAll();
}

void PrivatePipeWire::stopAll()
{
    stopProcess(wireplumberPid_);
    stopProcess(pipewirePid_);
    stopProcess(dbusPid_);
    wireplumberPid_ = pipewirePid_ = dbusPid_ = -1;
}

ProcessResult PrivatePipeWire::run(const std::vector<std::string>& args, int timeoutSeconds) const
{
    return runProcess(args, timeoutSeconds, environment_);
}

bool PrivatePipeWire::waitForNode(const std::string& nodeName, int timeoutSeconds) const
{
    return waitUntil({"pw-cli", "ls", "Node"}, "node.name = \"" + nodeName + "\"", timeoutSeconds);
}

bool PrivatePipeWire::waitUntil(const std::vector<std::string>& probe, const std::string& expected,
                                int timeoutSeconds) const
{
    // A condition with a deadline: ask again until it holds or time is up. One answer may
    // take seconds on a busy machine; a probe that hangs is cut off and asked again. Each probe
    // is a process (pw-cli or wpctl: 60-90 ms of CPU), so the pause after one is at least as
    // long as it took: at most half of the wait is spent asking, however busy the machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto asked = std::chrono::steady_clock::now();
        const auto r = run(probe, 15);
        if (r.exitCode == 0 && r.out.find(expected) != std::string::npos) return true;
        std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
            std::chrono::milliseconds(20), std::chrono::steady_clock::now() - asked));
    }
    return false;
}

} // namespace velmora::test

namespace velmora::test {

int PrivatePipeWire::playToneIntoSink(const std::filesystem::path& folder) const
{
    const auto tone = (folder / "tone.wav").string();
    const auto made = runProcess({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:duration=20",
                                  "-ac", "2", "-ar", "48000", tone},
                                 30);
    if (made.exitCode != 0) return -1;
    return startProcess({"pw-play", "--target", sinkName, tone}, environment_);
}

} // namespace velmora::test
