// The whole app started while the PipeWire daemon is frozen: the window shows all the same
// (the connection is made in the background), and once the daemon runs again the app is
// connected, with its one client, without having given up on PipeWire. Without any daemon
// the app starts and says so.
#include "tests/app/AppScenario.h"
#include "tests/support/pipewire/FrozenDaemon.h"

#include <fstream>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The `program` process serving `runtimeDir` (the pipewire daemon scripts/run started, or its
// wireplumber), found by its environment; -1 when there is none.
int daemonServing(const std::string& runtimeDir, const std::string& program = "pipewire")
{
    const std::string wanted = "PIPEWIRE_RUNTIME_DIR=" + runtimeDir;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != program) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environ, variable, '\0');)
            if (variable == wanted) return std::stoi(pid);
    }
    return -1;
}

class PipeWireStartupScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "openssl", "pipewire", "pw-dump"}, "pipewire-startup");
    }
    void TearDown() override
    {
        if (second) second->stop(SIGTERM, 30s);
        if (first) first->stop(SIGTERM, 30s);
        for (auto* restarted : {&devices, &session, &daemon})
            if (*restarted) (*restarted)->stop(SIGTERM, 30s);
        for (const char* log : {"first.log", "second.log"}) keep(log);
    }
    /// Waits until `processes` app processes hold clients of the stack's PipeWire, one each.
    void expectOneClientEach(std::size_t processes)
    {
        std::map<int, int> clients;
        EXPECT_TRUE(waitUntil(
            [&] {
                clients = pipeWireClientsOf("kivo-camera");
                return clients.size() == processes;
            },
            60s))
            << clients.size() << " app processes with PipeWire clients";
        for (const auto& [pid, count] : clients) EXPECT_EQ(count, 1) << "PipeWire clients of app process " << pid;
    }

    std::unique_ptr<test::ChildProcess> first, second;
    // What a restart of the stack's PipeWire started in place of scripts/run's daemons.
    std::unique_ptr<test::ChildProcess> daemon, session, devices;
};

TEST_F(PipeWireStartupScenario, TheWindowShowsWhileTheDaemonIsFrozenAndTheAppConnectsOnceItRuns)
{
    // The first instance brings up the stack, with its private PipeWire and synthetic devices.
    first = launch({}, "first.log");
    ASSERT_TRUE(waitForLog("first.log", "[App] window shown", 120s));
    const std::string pipewire = privatePipeWire();
    ASSERT_FALSE(pipewire.empty()) << "scripts/run started no PipeWire of its own";
    const int daemon = daemonServing(pipewire);
    ASSERT_GT(daemon, 0) << "no pipewire process serves " << pipewire;
    const auto firstWindow = appWindows();
    ASSERT_EQ(firstWindow.size(), 1u);

    {
        // The second instance starts while the daemon is frozen: nothing it does before its
        // window shows may wait for the daemon (the deadline thaws it if something does).
        test::FrozenDaemon frozen(daemon, 150s);
        second = launch({"--profile", "viewer"}, "second.log");
        ASSERT_TRUE(waitForLog("second.log", "[App] window shown", 120s));
        EXPECT_FALSE(frozen.thawedByDeadline()) << "the window waited for the frozen daemon";
        ASSERT_FALSE(secondWindowBelow(firstWindow[0]).empty()) << "the second window is not on the display";
        pass(1s); // the first frame reaches the screen
        screenshot("1-shown-while-frozen", secondWindowTop);
    }

    // Running again, the daemon answers the connection made during the start: each app
    // process holds its one client, and neither gave up on PipeWire.
    expectOneClientEach(2);
    EXPECT_EQ(occurrences("second.log", "[App] no PipeWire"), 0u) << test::readTextFile(home / "second.log");
    EXPECT_EQ(occurrences("second.log", "[App] window shown"), 1u);
}


// The fault: the app's cameras and microphones came from the connection it made at its start;
// after a restart of PipeWire and WirePlumber the app held no connection to the new daemon and
// its device lists stayed those of the old one for as long as it ran. Restarted under the
// running app (with another camera published on the new daemon), the app follows the new
// daemon with its one client and says so.
TEST_F(PipeWireStartupScenario, AfterAPipeWireRestartTheAppFollowsTheNewDaemon)
{
    first = launch({}, "first.log");
    ASSERT_TRUE(waitForLog("first.log", "[App] window shown", 120s));
    const std::string pipewire = privatePipeWire();
    ASSERT_FALSE(pipewire.empty()) << "scripts/run started no PipeWire of its own";
    ASSERT_TRUE(waitUntil([&] { return pipeWireClientsOf("kivo-camera").size() == 1; }, 60s)) << "the app never connected";

    // Stopped as a restart of the user's services stops them, then started again with the
    // same runtime folder and bus.
    for (const char* program : {"wireplumber", "pipewire"}) {
        const int pid = daemonServing(pipewire, program);
        ASSERT_GT(pid, 0) << "no " << program << " serves " << pipewire;
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        ASSERT_TRUE(waitUntil([&] { return daemonServing(pipewire, program) < 0; }, 30s)) << program << " did not stop";
    }
    test::ChildProcess::Options options;
    options.environment = {"XDG_RUNTIME_DIR=" + pipewire, "PIPEWIRE_RUNTIME_DIR=" + pipewire,
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=" + pipewire + "/bus",
                           "XDG_CONFIG_HOME=" + pipewire + "/config", "XDG_STATE_HOME=" + pipewire + "/state"};
    daemon = std::make_unique<test::ChildProcess>(std::vector<std::string>{"pipewire"}, options);
    ASSERT_TRUE(waitUntil(
        [&] { return test::runCommand("PIPEWIRE_RUNTIME_DIR='" + pipewire + "' pw-cli info 0", 10).exitCode == 0; }, 30s))
        << "the restarted daemon does not answer";
    session = std::make_unique<test::ChildProcess>(std::vector<std::string>{"wireplumber"}, options);
    auto published = options;
    published.stdoutPath = (home / "devices.log").string();
    devices = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{std::string(VELMORA_BINARY_DIR) + "/tests/support/pipewire/velmora-synthetic-devices",
                                 "--camera", "velmora-camera-after-restart:Camera After Restart"},
        published);
    ASSERT_TRUE(waitForLog("devices.log", "ready", 30s)) << "no camera on the restarted daemon";

    EXPECT_TRUE(waitForLog("first.log", "[PipeWire] capture devices follow the new connection to PipeWire", 60s))
        << test::readTextFile(home / "first.log");
    expectOneClientEach(1); // on the restarted daemon
    EXPECT_TRUE(first->running()) << "the app ended";
}

TEST_F(PipeWireStartupScenario, WithoutAnyDaemonTheAppStartsAndSaysSo)
{
    // The app itself, without scripts/run (which would start a PipeWire): its runtime folder
    // holds no daemon's socket.
    test::ChildProcess::Options options;
    options.stdoutPath = (home / "first.log").string();
    options.quiet = false;
    options.environment = environment();
    first = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>&1", std::string(VELMORA_BINARY_DIR) + "/bin/kivo-camera"},
        options);
    ASSERT_TRUE(waitForLog("first.log", "[App] window shown", 120s));
    EXPECT_TRUE(waitForLog("first.log", "[App] no PipeWire: Cannot connect to PipeWire", 60s));
    pass(1s);
    EXPECT_TRUE(first->running()) << "the app ended";
    EXPECT_EQ(occurrences("first.log", "[App] no PipeWire"), 1u);
}

} // namespace
} // namespace velmora
