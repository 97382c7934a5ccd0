// A private PipeWire for integration tests: its own runtime folder, D-Bus session bus,
// pipewire and wireplumber daemons, and a null audio sink that is the default output.
// Everything is started by the constructor and stopped by PID in the destructor.
//
// While it exists, the test process itself talks to it (XDG_RUNTIME_DIR, PIPEWIRE_RUNTIME_DIR
// and DBUS_SESSION_BUS_ADDRESS point at it; the old values come back afterwards). One at a
// time per process.
#pragma once

#include "tests/support/Processes.h"

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::test {

class PrivatePipeWire {
public:
    /// The null sink every playback stream goes to.
    static constexpr const char* sinkName = "velmora-test-sink";

    PrivatePipeWire();
    ~PrivatePipeWire();
    PrivatePipeWire(const PrivatePipeWire&) = delete;
    PrivatePipeWire& operator=(const PrivatePipeWire&) = delete;

    /// Empty when the daemons run; else why not (a missing program: skip the test).
    const std::string& failure() const { return failure_; }
    bool missingPrograms() const { return missingPrograms_; }

    /// The pipewire daemon's process id (a test may freeze it with SIGSTOP); -1 when not running.
    int daemonPid() const { return pipewirePid_; }

    /// The variables a child needs to reach this daemon.
    const Environment& environment() const { return environment_; }

    /// Runs one of PipeWire's tools against this daemon.
    ProcessResult run(const std::vector<std::string>& args, int timeoutSeconds = 10) const;

    /// Runs `probe` until its output contains `expected` or `timeoutSeconds` pass; whether it did.
    bool waitUntil(const std::vector<std::string>& probe, const std::string& expected, int timeoutSeconds) const;
    /// Waits until a node named `nodeName` exists.
    bool waitForNode(const std::string& nodeName, int timeoutSeconds = 60) const;
    /// Plays 20 s of a 1 kHz stereo tone at 1/8 of full scale into the null sink (pw-play of a
    /// WAV made by ffmpeg in `folder`); the player's PID, or -1 when it could not start.
    int playToneIntoSink(const std::filesystem::path& folder) const;

    /// Stops wireplumber and pipewire and starts both again (with the null sink), as a
    /// restart of the user's services does; the bus stays. Empty when they came back, else why not.
    std::string restart();

private:
    std::string startDaemons();
    void stopAll();

    TemporaryDirectory runtime_;
    Environment environment_;
    Environment saved_;
    int dbusPid_ = -1;
    int pipewirePid_ = -1;
    int wireplumberPid_ = -1;
    std::string failure_;
    bool missingPrograms_ = false;
};

} // namespace velmora::test
