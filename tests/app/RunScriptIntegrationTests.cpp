// scripts/run takes everything it started with it, however it ends: its local stack (the
// relay, the messaging server, the web API, the synthetic devices, a private D-Bus, PipeWire
// and WirePlumber) and the app. The script runs under a process that adopts every orphan of
// its tree (PR_SET_CHILD_SUBREAPER) and ends once none is left, so "nothing left" is judged
// on the tree this test started, never by program names across the machine. The script runs
// in a network namespace of its own (its relay's fixed port cannot meet another test's), with
// a private runtime folder (so it starts its own PipeWire) and the app on Qt's offscreen
// platform.
#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::set<std::string> namesOf(const std::vector<pid_t>& pids)
{
    std::set<std::string> names;
    for (pid_t p : pids) names.insert(test::processName(p));
    return names;
}

// A process holding one command's whole tree: orphans of the tree become its children, and
// it exits once it has none left.
class TreeHolder {
public:
    TreeHolder(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::filesystem::path& log)
    {
        // Everything the child needs is made before fork: after it, only system calls.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> env;
        for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
        env.push_back(nullptr);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int report[2];
        if (out < 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
        holder_ = ::fork();
        if (holder_ == 0) {
            ::prctl(PR_SET_CHILD_SUBREAPER, 1);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL); // a crashed test takes the holder with it
            const pid_t command = ::fork();
            if (command == 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
                const int null = ::open("/dev/null", O_RDONLY);
                ::dup2(null, 0);
                ::execve(args[0], args.data(), env.data());
                ::_exit(127);
            }
            (void)!::write(report[1], &command, sizeof command);
            while (::waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(out);
        ::close(report[1]);
        if (holder_ > 0 && ::read(report[0], &command_, sizeof command_) != sizeof command_) command_ = -1;
        ::close(report[0]);
    }
    ~TreeHolder()
    {
        if (holder_ <= 0 || ended_) return;
        // What is left when a test fails: ended by PID, the holder last.
        for (pid_t p : test::processesBelow(holder_)) ::kill(p, SIGKILL);
        ::kill(holder_, SIGKILL);
        ::waitpid(holder_, nullptr, 0);
    }
    TreeHolder(const TreeHolder&) = delete;
    TreeHolder& operator=(const TreeHolder&) = delete;

    pid_t command() const { return command_; }
    pid_t holder() const { return holder_; }
    /// True once every process of the tree has ended (the holder then exits).
    bool waitEmpty(std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(holder_, nullptr, WNOHANG) == holder_) return ended_ = true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

private:
    pid_t holder_ = -1;
    pid_t command_ = -1;
    bool ended_ = false;
};

class RunScript : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"unshare", "ip", "setpriv", "openssl", "pipewire", "wireplumber", "dbus-daemon"})
            if (!test::ChildProcess::available(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        const auto isolated = test::ChildProcess::run({"unshare", "-n", "--", "true"}, {}, 30s);
        if (isolated != 0) GTEST_SKIP() << "no network namespace here (unshare -n needs CAP_SYS_ADMIN)";
    }
    /// `programsFirst`, when given, is a folder searched before the usual ones (programs that
    /// stand in front of the real ones).
    std::vector<std::string> environment(const std::filesystem::path& home,
                                         const std::filesystem::path& programsFirst = {}) const
    {
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        // No service hosts configured: the script starts the local stack. Its runtime folder
        // holds no PipeWire: it starts its own. No session bus: no keyring, no portals.
        const char* path = std::getenv("PATH");
        const std::string first = programsFirst.empty() ? "" : programsFirst.string() + ":";
        return {"PATH=" + first + std::string(path ? path : "/usr/bin:/bin"), "HOME=" + home.string(),
                "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "PIPEWIRE_RUNTIME_DIR=" + (home / "runtime").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                "QT_QPA_PLATFORM=offscreen", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
    }
};

// The script ended by SIGKILL (no trap of its own runs), TERM and an interrupt: within a
// generous bound nothing it started is left. Once, PipeWire answers late, as on a busy
// machine: the script still starts WirePlumber only once PipeWire answers (started earlier,
// WirePlumber exits at once and nothing links the devices).
TEST_F(RunScript, EverythingItStartedEndsWithIt)
{
    const struct {
        const char* name;
        int signal;
        bool pipeWireAnswersLate;
    } endings[] = {{"SIGKILL", SIGKILL, false}, {"SIGTERM, PipeWire late", SIGTERM, true}, {"SIGINT", SIGINT, false}};
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        test::TemporaryDirectory home;
        const auto log = home.path() / "run.log";
        std::filesystem::path programsFirst;
        if (ending.pipeWireAnswersLate) {
            // A pipewire that starts the real daemon thirty seconds late, the same process.
            programsFirst = home.path() / "late";
            std::filesystem::create_directories(programsFirst);
            std::ofstream(programsFirst / "pipewire") << "#!/bin/sh\nsleep 30\nexec /usr/bin/pipewire \"$@\"\n";
            std::filesystem::permissions(programsFirst / "pipewire", std::filesystem::perms::owner_all);
        }
        // In a network namespace of its own, with loopback up.
        TreeHolder tree({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                         std::string(VELMORA_SOURCE_DIR) + "/scripts/run", "--no-build"},
                        environment(home.path(), programsFirst), log);
        ASSERT_GT(tree.command(), 0);

        // The app is up on the stack the script started.
        const auto shown = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < shown && readFile(log).find("[App] window shown") == std::string::npos)
            std::this_thread::sleep_for(100ms);
        ASSERT_NE(readFile(log).find("[App] window shown"), std::string::npos) << readFile(log);
        const std::set<std::string> started = namesOf(test::processesBelow(tree.holder()));
        for (const char* service : {"kivo-camera", "pipewire", "wireplumber", "dbus-daemon", "velmora-srt-rel", "ably-standin"})
            EXPECT_TRUE(started.count(service)) << "the script did not start " << service;
        // Open voice's room: the room stand-in runs, and the web-API stand-in hands out its
        // address (before, an address where nothing listened: a viewer's Talk always failed).
        if (std::filesystem::exists(VELMORA_BINARY_DIR "/room-standin/node_modules/@livekit/protocol/package.json")) {
            const std::string room = readFile(home.path() / "runtime" / "kivo-camera-stack" / "room.out");
            const auto at = room.find("\"port\":");
            ASSERT_NE(at, std::string::npos) << "no room stand-in listening:\n" << room << readFile(log);
            const std::string url = "ws://127.0.0.1:" + std::to_string(std::atoi(room.c_str() + at + 7));
            bool handedOut = false;
            for (pid_t p : test::processesBelow(tree.holder())) {
                std::string command = readFile("/proc/" + std::to_string(p) + "/cmdline");
                std::replace(command.begin(), command.end(), '\0', ' ');
                if (command.find("velmora-webapi-standin") != std::string::npos && command.find("--room-url " + url + " ") != std::string::npos)
                    handedOut = true;
            }
            EXPECT_TRUE(handedOut) << "the web-API stand-in does not hand out " << url;
        }

        ASSERT_EQ(::kill(tree.command(), ending.signal), 0);
        const bool empty = tree.waitEmpty(60s);
        std::string left;
        if (!empty)
            for (const std::string& name : namesOf(test::processesBelow(tree.holder()))) left += " " + name;
        EXPECT_TRUE(empty) << "still running after the script ended:" << left << "\n" << readFile(log);
    }
}

// A newcomer's first run: the script says what it started and what to do next; the start
// prints none of the clean-up timings that read like failures ("[CallExit] ..."); and a
// velmora-camera:// link opened the desktop's way (xdg-open) in the session it started, as
// its banner says, reaches the running app, with nothing installed.
TEST_F(RunScript, SaysWhatItStartsAndItsLinksOpenInTheAppItStarted)
{
    if (!test::ChildProcess::available("xdg-open")) GTEST_SKIP() << "xdg-open is not installed (scripts/install-deps)";
    test::TemporaryDirectory home;
    const auto log = home.path() / "run.log";
    auto environment = this->environment(home.path());
    TreeHolder tree({"/usr/bin/unshare", "-n", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$0\" \"$@\"",
                     std::string(VELMORA_SOURCE_DIR) + "/scripts/run", "--no-build"},
                    environment, log);
    ASSERT_GT(tree.command(), 0);
    const auto waitForLog = [&](const std::string& text, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until && readFile(log).find(text) == std::string::npos)
            std::this_thread::sleep_for(100ms);
        return readFile(log).find(text) != std::string::npos;
    };
    ASSERT_TRUE(waitForLog("[App] window shown", 120s)) << readFile(log);

    const std::string text = readFile(log);
    for (const char* said : {"scripts/run: starting kivo-camera", "services: the local stack on loopback",
                             "next: press \"Share my camera\"", "scripts/run --profile viewer", "VELMORA_VERBOSE_LOGS=1"})
        EXPECT_NE(text.find(said), std::string::npos) << "the script did not say: " << said << "\n" << text;
    EXPECT_EQ(text.find("[CallExit]"), std::string::npos) << "clean-up timings at start are for the verbose log";

    // The link, opened as the banner says (xdg-open takes its desktop path where a display is named).
    const std::string marker = "XDG_DATA_DIRS='";
    const auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos) << text;
    const auto end = text.find('\'', at + marker.size());
    ASSERT_NE(end, std::string::npos);
    auto linkEnvironment = environment;
    linkEnvironment.push_back("XDG_DATA_DIRS=" + text.substr(at + marker.size(), end - at - marker.size()));
    linkEnvironment.push_back("DISPLAY=:9999");
    test::ChildProcess::Options options;
    options.environment = linkEnvironment;
    const auto opened = test::ChildProcess::run({"xdg-open", "velmora-camera://watch/123456"}, options, 60s);
    EXPECT_TRUE(opened && WIFEXITED(*opened) && WEXITSTATUS(*opened) == 0) << "xdg-open found no handler";
    EXPECT_TRUE(waitForLog("[App] a later launch handed over a link", 60s)) << readFile(log);

    ASSERT_EQ(::kill(tree.command(), SIGTERM), 0);
    EXPECT_TRUE(tree.waitEmpty(60s));
}

} // namespace
} // namespace velmora
