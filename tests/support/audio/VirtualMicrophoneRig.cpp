#include "tests/support/audio/VirtualMicrophoneRig.h"

#include "tests/support/WaitUntil.h"
#include "audio-helper/ShippedPlugin.h"
#include "audio-helper/VelmoraAVAudioHelperProtocol.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/stat.h>

namespace velmora::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* helperProgram = VELMORA_BINARY_DIR "/bin/velmora-av-audio-helper";

} // namespace

std::unique_ptr<ChildProcess> VirtualMicrophoneRig::startHelper(const fs::path& runtime, const fs::path& socket) {
    fs::create_directories(socket.parent_path());
    ::chmod(socket.parent_path().c_str(), 0700);
    auto helper = std::make_unique<ChildProcess>(
        std::vector<std::string>{"systemd-socket-activate", "-l", socket.string(), "-E", "XDG_RUNTIME_DIR=" + runtime.string(),
                                 helperProgram, "--install-prefix", config_.path().string(), "--module-source",
                                 (shippedPluginFolder(helperProgram) / "libpipewire-module-velmora-audio.so").string()},
        ChildProcess::Options{});
    // The socket's file appears at bind(), a moment before it listens, and the helper itself
    // starts only with the first connection: wait until it answers a request (a busy machine
    // can take longer than one reply's bound to start it).
    if (!waitUntil([&] {
            auto client = AudioHelperClient::connect(socket);
            return client && client->hello().ok();
        }))
        failure_ = "the helper never answered";
    return helper;
}

bool VirtualMicrophoneRig::install(const fs::path& socket, bool pipewireRuns) {
    auto client = AudioHelperClient::connect(socket);
    auto outcome = client ? client->installAudioPlugin("") : Result<AudioHelperClient::Outcome>(client.error());
    // With no PipeWire running the files are installed but no microphone appears, and the
    // helper says so: PipeWire loads the module when it starts.
    const bool installed = outcome && (outcome->success || (!pipewireRuns && outcome->message == VelmoraAVAudioHelperProtocol::installNotShownText));
    if (!installed) {
        failure_ = "install failed: " + (outcome ? outcome->message : outcome.error().message);
        return false;
    }
    installMessage_ = outcome->message;
    return true;
}

VirtualMicrophoneRig::VirtualMicrophoneRig(Install when) {
    for (const char* program : {"systemd-socket-activate", "pipewire", "wireplumber", "pw-record"}) {
        if (!ChildProcess::available(program)) {
            failure_ = std::string(program) + " is not installed";
            missingPrograms_ = true;
            return;
        }
    }
    // A configuration folder of the test's own: the system's files, plus what the helper installs
    // into its pipewire.conf.d. PipeWire and its tools read only this folder while the rig lives.
    const fs::path pipewireConfig = config_ / "pipewire";
    fs::create_directories(pipewireConfig);
    for (const auto& entry : fs::directory_iterator("/usr/share/pipewire")) {
        if (entry.is_regular_file() && entry.path().extension() == ".conf") fs::copy_file(entry.path(), pipewireConfig / entry.path().filename());
    }
    if (when == Install::beforePipeWireStarts) {
        ::chmod(installRuntime_.path().c_str(), 0700);
        auto installer = startHelper(installRuntime_.path(), installRuntime_ / "velmora-av" / "audio-helper.socket");
        if (!failure_.empty() || !install(installRuntime_ / "velmora-av" / "audio-helper.socket", false)) return;
    }
    if (const char* old = std::getenv("PIPEWIRE_CONFIG_DIR")) savedConfigDir_ = old;
    ::setenv("PIPEWIRE_CONFIG_DIR", pipewireConfig.c_str(), 1);

    pipewire_ = std::make_unique<PrivatePipeWire>();
    if (!pipewire_->failure().empty()) {
        failure_ = pipewire_->failure();
        missingPrograms_ = pipewire_->missingPrograms();
        return;
    }
    if (when == Install::beforePipeWireStarts && !pipewire_->waitForNode(nodeName, 20)) {
        failure_ = "PipeWire did not publish the virtual microphone";
        return;
    }
    const fs::path runtime = pipewire_->environment().front().second; // XDG_RUNTIME_DIR
    helperSocket_ = runtime / "velmora-av" / "audio-helper.socket";
    helper_ = startHelper(runtime, helperSocket_);
    if (failure_.empty() && when == Install::intoRunningPipeWire) install(helperSocket_, true);
}

VirtualMicrophoneRig::~VirtualMicrophoneRig() {
    if (helper_) helper_->stop(SIGTERM);
    pipewire_.reset();
    if (savedConfigDir_) ::setenv("PIPEWIRE_CONFIG_DIR", savedConfigDir_->c_str(), 1);
    else ::unsetenv("PIPEWIRE_CONFIG_DIR");
}

void VirtualMicrophoneRig::killHelper() {
    if (helper_) helper_->stop(SIGKILL);
    helper_.reset();
}

bool VirtualMicrophoneRig::restartHelper() {
    killHelper();
    std::error_code ignored;
    fs::remove(helperSocket_, ignored); // the dead helper's socket file
    const fs::path runtime = pipewire_->environment().front().second;
    failure_.clear();
    helper_ = startHelper(runtime, helperSocket_);
    return failure_.empty();
}

AudioHelperClient VirtualMicrophoneRig::connect() const {
    auto client = AudioHelperClient::connect(helperSocket_);
    if (!client) throw std::runtime_error(client.error().message);
    return std::move(*client);
}

} // namespace velmora::test
