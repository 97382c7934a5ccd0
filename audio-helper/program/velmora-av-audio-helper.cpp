// velmora-av-audio-helper: the per-user helper service of the virtual microphone. Started by
// systemd on the first connection to its socket (velmora-av-audio-helper.socket), it serves
// the helper protocol on the socket it is handed until it is told to stop.
//
// Options: --module-source PATH (the shipped PipeWire module; by default the one in the app's
// plug-in folder beside this program, ShippedPlugin.h) and
// --install-prefix DIR (install under DIR/lib/velmora-av and DIR/pipewire/pipewire.conf.d
// instead of the user's own folders).
#include "audio-helper/ShippedPlugin.h"
#include "audio-helper/pipewire/PipeWireSessionDevice.h"
#include "audio-helper/service/AudioHelperService.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int firstActivatedFd = 3; // SD_LISTEN_FDS_START

/// The listening socket systemd handed over, or -1.
int activatedSocket() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    if (pid == nullptr || count == nullptr) return -1;
    if (std::strtol(pid, nullptr, 10) != static_cast<long>(::getpid()) || std::strtol(count, nullptr, 10) < 1) return -1;
    int type = 0;
    socklen_t size = sizeof(type);
    if (::getsockopt(firstActivatedFd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM) return -1;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return firstActivatedFd;
}

std::filesystem::path shippedModule() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    return velmora::shippedPluginFolder(program) / velmora::AudioPluginInstaller::moduleFileName;
}

} // namespace

int main(int argc, char** argv) {
    std::filesystem::path moduleSource = shippedModule();
    std::filesystem::path prefix;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--module-source" && i + 1 < argc) {
            moduleSource = argv[++i];
        } else if (option == "--install-prefix" && i + 1 < argc) {
            prefix = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--module-source PATH] [--install-prefix DIR]\n", argv[0]);
            return 2;
        }
    }
    const int listenFd = activatedSocket();
    if (listenFd < 0) {
        std::fprintf(stderr, "velmora-av-audio-helper: start me through velmora-av-audio-helper.socket\n");
        return 1;
    }

    // The stop signals are taken by one thread; every other thread has them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, signal);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto locations = prefix.empty() ? velmora::AudioPluginInstaller::Locations::userDefaults(moduleSource)
                                    : velmora::AudioPluginInstaller::Locations::underPrefix(prefix, moduleSource);
    // An install shows the microphone in the running PipeWire at once; this process hosts it
    // until PipeWire restarts and loads it itself.
    auto session = std::make_shared<velmora::PipeWireSessionDevice>(
        std::string(velmora::AudioPluginInstaller::moduleNodeName));
    velmora::AudioHelperService service(velmora::AudioRingRegistry::defaultPaths(), std::move(locations), session);
    std::thread signalWaiter([&service, stopSignals] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        service.stop();
    });
    service.run(listenFd);
    // run() only returns after stop(); wake the waiter in case the listener failed instead.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return 0;
}
