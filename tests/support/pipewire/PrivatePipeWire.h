// A private PipeWire for integration tests: its own XDG_RUNTIME_DIR, a session D-Bus, the
// pipewire daemon and wireplumber, all started here and stopped by process id at the end.
// No system service is touched. Also starts the synthetic camera and microphone program.
//
// start() points this process's PipeWire clients at the private daemon (PIPEWIRE_RUNTIME_DIR,
// XDG_RUNTIME_DIR); a test that cannot start it skips with reason().
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::testing {

class PrivatePipeWire {
public:
    PrivatePipeWire() = default;
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    /// Starts dbus-daemon, pipewire and wireplumber; false (see reason()) when one cannot start.
    bool start();
    const std::string& reason() const { return reason_; }
    const std::string& runtimeDir() const { return runtimeDir_; }

    /// Publishes synthetic devices ("--camera name:description[:location]", "--microphone
    /// name:description") as one program; waits for it to say it is ready. Returns its pid.
    pid_t publishDevices(const std::vector<std::string>& arguments);
    /// Stops one program started here (a publisher), by pid.
    void stopProcess(pid_t pid);
    /// Stops everything started here, newest first.
    void stop();

    /// Waits for `condition` to hold, checking every few milliseconds, up to `timeout`.
    static bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

private:
    pid_t spawn(const std::vector<std::string>& argv, int stdoutFd = -1);

    std::string runtimeDir_;
    std::string busAddress_;
    std::string reason_;
    std::vector<pid_t> pids_;
};

} // namespace velmora::testing
