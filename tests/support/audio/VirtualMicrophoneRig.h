// The virtual microphone as a user has it, for integration tests and benchmarks: the helper
// program installs the PipeWire module into a test configuration folder, a private PipeWire
// (the PrivatePipeWire fixture) loads it from there and publishes "Velmora Audio", and the
// helper, socket-activated in that PipeWire's runtime folder, writes the ring the module reads.
// Everything is stopped by PID when the rig goes.
#pragma once

#include "audio-helper/AudioHelperClient.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::test {

class VirtualMicrophoneRig {
public:
    /// The node that stands for the device.
    static constexpr const char* nodeName = "io.velmora.av.audio.input";

    /// When the helper installs the module: before PipeWire starts (it loads the module from
    /// its configuration), or into a PipeWire already running (the helper shows the device).
    enum class Install { beforePipeWireStarts, intoRunningPipeWire };
    explicit VirtualMicrophoneRig(Install when = Install::beforePipeWireStarts);
    ~VirtualMicrophoneRig();
    VirtualMicrophoneRig(const VirtualMicrophoneRig&) = delete;
    VirtualMicrophoneRig& operator=(const VirtualMicrophoneRig&) = delete;

    /// Empty when everything runs; else why not. missingPrograms(): skip rather than fail.
    const std::string& failure() const { return failure_; }
    bool missingPrograms() const { return missingPrograms_; }
    /// What the helper answered to the install call.
    const std::string& installMessage() const { return installMessage_; }

    PrivatePipeWire& pipewire() { return *pipewire_; }
    /// The helper's socket in the PipeWire's runtime folder.
    const std::filesystem::path& helperSocket() const { return helperSocket_; }
    /// A new connection to the helper (one per thread).
    AudioHelperClient connect() const;

    /// The helper's process id (the helper itself: systemd-socket-activate hands over to it).
    pid_t helperPID() const { return helper_ ? helper_->pid() : -1; }
    /// Kills the helper at once (SIGKILL), as a crash would; its socket goes with it.
    void killHelper();
    /// Starts the helper again on the same socket; whether it answers.
    bool restartHelper();

private:
    bool install(const std::filesystem::path& socket, bool pipewireRuns);
    std::unique_ptr<ChildProcess> startHelper(const std::filesystem::path& runtime, const std::filesystem::path& socket);

    TemporaryDirectory config_, installRuntime_;
    std::optional<std::string> savedConfigDir_;
    std::unique_ptr<PrivatePipeWire> pipewire_;
    std::unique_ptr<ChildProcess> helper_;
    std::filesystem::path helperSocket_;
    std::string installMessage_;
    std::string failure_;
    bool missingPrograms_ = false;
};

} // namespace velmora::test
