// A private PipeWire for integration tests: its own XDG_RUNTIME_DIR, a session D-Bus, the
// pipewire daemon and wireplumber, all started here and stopped at the end (and killed if the
// test process dies first). No system service is touched. Also publishes synthetic cameras
// and microphones.
//
// start() points this process's PipeWire clients at the private daemon (PIPEWIRE_RUNTIME_DIR,
// XDG_RUNTIME_DIR); a test that cannot start it skips with reason().
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"

#include <memory>
#include <string>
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
    std::string runtimeDir() const { return runtime_ ? runtime_->path().string() : std::string(); }

    /// Publishes synthetic devices ("--camera name:description[:location[:first]]",
    /// "--microphone name:description") as one program, once it says it is ready; null when
    /// it cannot. Stop it with stopProcess() to make its devices go away.
    velmora::test::ChildProcess* publishDevices(const std::vector<std::string>& arguments);
    void stopProcess(velmora::test::ChildProcess* process);
    /// Stops everything started here, newest first.
    void stop();

private:
    velmora::test::ChildProcess* launch(std::vector<std::string> argv, bool pipe);

    std::unique_ptr<velmora::test::TemporaryDirectory> runtime_;
    std::string reason_;
    std::vector<std::unique_ptr<velmora::test::ChildProcess>> processes_;
};

} // namespace velmora::testing
