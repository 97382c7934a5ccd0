// The installer against real programs: the systemctl port against a `systemctl` stand-in (a
// script that answers as systemd does and starts the real audio helper by its socket, as
// systemd would), a real install into a temporary root followed by a real removal that leaves
// no file behind, and the port against a real `systemd --user` where this machine can start
// one.
#include "base/MainQueue.h"
#include "installer/model/SocketAudioHelperPort.h"
#include "installer/model/SystemctlServiceManager.h"
#include "installer/model/VirtualDeviceInstaller.h"
#include "tests/installer/support/InstallerFakes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using L = InstallerLocations;

// A `systemctl --user` stand-in: unit-file states kept in STATE, unit files read from UNITS;
// enabling the helper's socket starts the real helper behind it with systemd-socket-activate,
// disabling stops it and removes the socket, as systemd does. Every call is logged in
// STATE/calls. SLOW makes every call hang (for the deadline).
constexpr const char* standInScript = R"(#!/bin/bash
state="$STANDIN_STATE"; units="$STANDIN_UNITS"
[ "$1" = "--user" ] || { echo "Only --user is supported here" >&2; exit 1; }
shift; verb="$1"; shift
[ "$1" = "--now" ] && shift
unit="$1"
echo "$verb $unit" >> "$state/calls"
[ -f "$state/slow" ] && exec sleep 600
case "$verb" in
daemon-reload) exit 0 ;;
is-enabled)
    if [ ! -f "$units/$unit" ]; then
        echo "Failed to get unit file state for $unit: No such file or directory" >&2; exit 1
    fi
    s=$(cat "$state/$unit" 2>/dev/null || echo disabled); echo "$s"; [ "$s" = enabled ]; exit ;;
enable)
    if [ ! -f "$units/$unit" ]; then
        echo "Failed to enable unit: Unit file $unit does not exist." >&2; exit 1
    fi
    echo enabled > "$state/$unit"
    if [ "$unit" = velmora-av-audio-helper.socket ] && [ -n "$STANDIN_HELPER" ]; then
        mkdir -p -m 0700 "$STANDIN_RUNTIME/velmora-av"
        setsid systemd-socket-activate -l "$STANDIN_RUNTIME/velmora-av/audio-helper.socket" \
            -E XDG_RUNTIME_DIR="$STANDIN_RUNTIME" -E HOME="$STANDIN_HOME" -E XDG_CONFIG_HOME="$STANDIN_HOME/.config" \
            -E PIPEWIRE_RUNTIME_DIR="$PIPEWIRE_RUNTIME_DIR" \
            "$STANDIN_HELPER" --module-source "$STANDIN_MODULE" < /dev/null > /dev/null 2>&1 &
        echo $! > "$state/helper.pid"
        for i in $(seq 1 200); do [ -S "$STANDIN_RUNTIME/velmora-av/audio-helper.socket" ] && break; sleep 0.05; done
    fi
    exit 0 ;;
disable)
    [ -f "$state/$unit" ] && echo disabled > "$state/$unit"
    if [ "$unit" = velmora-av-audio-helper.socket ] && [ -f "$state/helper.pid" ]; then
        pid=$(cat "$state/helper.pid"); kill "$pid" 2>/dev/null
        for i in $(seq 1 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
        rm -f "$state/helper.pid" "$STANDIN_RUNTIME/velmora-av/audio-helper.socket"
        rmdir "$STANDIN_RUNTIME/velmora-av" 2>/dev/null
    fi
    exit 0 ;;
esac
echo "Unknown command verb $verb." >&2; exit 1
)";

class SystemctlStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(state);
        fs::create_directories(units);
        test::writeFile(program, standInScript);
        fs::permissions(program, fs::perms(0755));
        ::setenv("STANDIN_STATE", state.c_str(), 1);
        ::setenv("STANDIN_UNITS", units.c_str(), 1);
        ::unsetenv("STANDIN_HELPER");
    }
    void TearDown() override
    {
        // A helper a failed test left running.
        std::ifstream in(state / "helper.pid");
        if (pid_t pid = 0; in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    std::vector<std::string> calls()
    {
        std::ifstream in(state / "calls");
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    test::TemporaryDirectory folder;
    fs::path state = folder / "state";
    fs::path units = folder / "units";
    fs::path program = folder / "systemctl";
};

TEST_F(SystemctlStandIn, StatesAndErrorsComeFromSystemctlsOwnAnswers)
{
    SystemctlServiceManager services(program.string());
    EXPECT_EQ(services.status("velmora-av-audio-helper.socket"), DaemonStatus::notFound);
    test::writeFile(units / "velmora-av-audio-helper.socket", "[Socket]\n");
    EXPECT_EQ(services.status("velmora-av-audio-helper.socket"), DaemonStatus::notRegistered);
    ASSERT_TRUE(services.reload());
    ASSERT_TRUE(services.enableNow("velmora-av-audio-helper.socket"));
    EXPECT_EQ(services.status("velmora-av-audio-helper.socket"), DaemonStatus::enabled);
    test::writeFile(state / "velmora-av-audio-helper.socket", "masked\n");
    EXPECT_EQ(services.status("velmora-av-audio-helper.socket"), DaemonStatus::unknown);

    auto refused = services.enableNow("kivo-camera-extension.service");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Failed to enable unit: Unit file kivo-camera-extension.service does not exist.");
    EXPECT_EQ(calls(), (std::vector<std::string>{"is-enabled velmora-av-audio-helper.socket",
                                                 "is-enabled velmora-av-audio-helper.socket", "daemon-reload ",
                                                 "enable velmora-av-audio-helper.socket",
                                                 "is-enabled velmora-av-audio-helper.socket",
                                                 "is-enabled velmora-av-audio-helper.socket",
                                                 "enable kivo-camera-extension.service"}));
}

TEST_F(SystemctlStandIn, ASystemctlThatHangsIsStoppedAtTheDeadline)
{
    test::writeFile(state / "slow", "");
    SystemctlServiceManager services(program.string(), 300ms);
    auto result = services.enableNow("kivo-camera-extension.service");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "systemctl did not answer within 0 s");
    EXPECT_EQ(services.status("kivo-camera-extension.service"), DaemonStatus::unknown);
}

TEST_F(SystemctlStandIn, AMissingSystemctlIsAnError)
{
    SystemctlServiceManager services((folder / "no-such-program").string());
    auto result = services.reload();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find("No such file or directory"), std::string::npos) << result.error().message;
}

// Files (not folders) under `root`: what an install adds and a removal must take away again.
std::vector<std::string> filesUnder(const fs::path& root)
{
    std::vector<std::string> out;
    for (const auto& entry : test::listTree(root)) {
        if (entry.back() != '/') out.push_back(entry);
    }
    return out;
}

TEST_F(SystemctlStandIn, ARealInstallAndARealRemovalLeaveNothingBehind)
{
    if (!test::ChildProcess::available("systemd-socket-activate")) GTEST_SKIP() << "systemd-socket-activate is not installed";
    // The user's PipeWire, where the install shows the microphone and the removal takes it away.
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    test::TemporaryDirectory root;
    auto locations = L::under(root.path());
    test::layOutApp(locations);
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    locations.unitFolder = units; // the stand-in reads the units the installer writes
    ::setenv("STANDIN_HELPER", VELMORA_BINARY_DIR "/bin/velmora-av-audio-helper", 1);
    ::setenv("STANDIN_RUNTIME", (root / "run").c_str(), 1);
    ::setenv("STANDIN_HOME", (root / "home").c_str(), 1);
    const auto module = (locations.shippedPluginFolder / L::pluginModule).string();
    // The module as built, so that PipeWire can load it when the helper shows the microphone.
    fs::copy_file(VELMORA_BINARY_DIR "/lib/velmora-av/libpipewire-module-velmora-audio.so", module,
                  fs::copy_options::overwrite_existing);
    ::setenv("STANDIN_MODULE", module.c_str(), 1);

    const auto before = filesUnder(root.path());
    ASSERT_TRUE(filesUnder(units).empty());

    VirtualDeviceInstaller::Environment environment;
    environment.locations = locations;
    environment.services = std::make_shared<SystemctlServiceManager>(program.string());
    environment.helper = std::make_shared<SocketAudioHelperPort>(locations.helperSocket);
    auto installer = VirtualDeviceInstaller::make(environment);
    const auto answered = [](const std::shared_ptr<VirtualDeviceInstaller>& made) {
        return MainQueue::runUntil(
            [&] { return made->audioHelperStatusText() != VirtualDeviceInstaller::checkingHelperText; }, 60s);
    };
    ASSERT_TRUE(answered(installer));
    EXPECT_EQ(installer->audioHelperStatusText(), "Audio helper missing");

    installer->install();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !installer->isRequestInFlight(); }, 60s)) << installer->statusText();
    EXPECT_EQ(installer->cameraStatusText(), "✓ Bridge video extension ready");
    EXPECT_EQ(installer->audioHelperStatusText(), "✓ Audio helper ready");
    EXPECT_EQ(installer->audioPluginStatusText(), "✓ Audio plugin ready") << installer->statusText();
    EXPECT_EQ(filesUnder(units), (std::vector<std::string>{L::cameraUnit, L::helperServiceUnit, L::helperSocketUnit}));
    auto added = filesUnder(root.path());
    std::vector<std::string> expectedAdded = before;
    for (const auto* file : {"home/.config/pipewire/pipewire.conf.d/velmora-audio.conf",
                             "home/.local/lib/velmora-av/libpipewire-module-velmora-audio.so",
                             "run/velmora-av/audio-helper.socket", "run/velmora-av/audio-ring.bin"}) {
        expectedAdded.push_back(file);
    }
    std::sort(expectedAdded.begin(), expectedAdded.end());
    EXPECT_EQ(added, expectedAdded);

    // What a new start of the installer reads back.
    auto again = VirtualDeviceInstaller::make(environment);
    ASSERT_TRUE(answered(again));
    EXPECT_EQ(again->audioPluginStatusText(), "✓ Audio plugin installed");
    EXPECT_EQ(again->audioHelperStatusText(), "✓ Audio helper registered");

    installer->uninstall();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !installer->isRequestInFlight(); }, 60s)) << installer->statusText();
    EXPECT_EQ(installer->cameraStatusText(), "Bridge video extension removed");
    EXPECT_EQ(installer->audioPluginStatusText(), "Audio plugin missing");
    EXPECT_EQ(installer->audioHelperStatusText(), "Audio helper missing");
    EXPECT_EQ(installer->statusText(),
              "Audio plugin removed. Velmora Audio is gone. Remove the Velmora AV package to finish uninstall.");
    // Only the audio ring stays: the helper makes it in the session's runtime folder when it
    // starts, and a ring is never deleted (a reader may still map it); it goes with the session.
    auto afterRemoval = before;
    afterRemoval.push_back("run/velmora-av/audio-ring.bin");
    std::sort(afterRemoval.begin(), afterRemoval.end());
    EXPECT_EQ(filesUnder(root.path()), afterRemoval);
    EXPECT_TRUE(filesUnder(units).empty());
    EXPECT_FALSE(fs::exists(state / "helper.pid")) << "the helper still runs";
}

// The port against systemd itself. Containers and build machines often cannot run a user
// manager (no cgroups, no systemd as process 1): the test says why it skipped.
TEST(RealSystemd, EnablesStatesAndDisablesAUserUnit)
{
    if (!test::ChildProcess::available("systemctl") || !fs::exists("/lib/systemd/systemd")) {
        GTEST_SKIP() << "systemd is not installed";
    }
    test::TemporaryDirectory runtime, config;
    ::chmod(runtime.path().c_str(), 0700);
    test::ChildProcess::Options options;
    options.stdoutPath = (runtime / "systemd.log").string();
    options.environment = {"XDG_RUNTIME_DIR=" + runtime.path().string(), "XDG_CONFIG_HOME=" + config.path().string()};
    test::ChildProcess manager({"/lib/systemd/systemd", "--user"}, options);
    const bool up = test::waitUntil([&] { return fs::exists(runtime / "systemd/private") || !manager.running(); }, 10s) &&
                    fs::exists(runtime / "systemd/private");
    if (!up) {
        std::ifstream in(runtime / "systemd.log");
        std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        GTEST_SKIP() << "systemd --user cannot start on this machine (no user manager without systemd as the "
                        "system's manager and a cgroup tree of its own)"
                     << (log.empty() ? "" : ": " + log);
    }
    const char* oldRuntime = std::getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    test::writeFile(config / "systemd/user/velmora-installer-test.service",
                    "[Service]\nExecStart=/bin/sleep 600\n\n[Install]\nWantedBy=default.target\n");
    SystemctlServiceManager services;
    EXPECT_TRUE(services.reload());
    EXPECT_EQ(services.status("velmora-installer-test.service"), DaemonStatus::notRegistered);
    EXPECT_EQ(services.status("velmora-no-such-unit.service"), DaemonStatus::notFound);
    EXPECT_TRUE(services.enableNow("velmora-installer-test.service"));
    EXPECT_EQ(services.status("velmora-installer-test.service"), DaemonStatus::enabled);
    EXPECT_TRUE(services.disableNow("velmora-installer-test.service"));
    EXPECT_EQ(services.status("velmora-installer-test.service"), DaemonStatus::notRegistered);
    manager.stop(SIGTERM);
    if (savedRuntime.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    }
}

} // namespace
} // namespace velmora
