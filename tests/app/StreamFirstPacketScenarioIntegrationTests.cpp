// A camera share whose stream connects but never gets a picture or a sound out, through the
// whole app (scripts/run with its local stack): the synthetic camera and microphone are frozen
// (SIGSTOP) before Start, so the media server gets the connection and the tables but nothing
// else. The app starts the stream once more ten seconds on, gives up ten seconds after that,
// says so on the camera screen in plain text, and is stopped: nothing of the stream keeps
// running (no sender or encoder thread in the app, no socket to the media server's port, no
// publisher on the relay), and the Start key starts a stream again.
//
// Bounded by the app's own log lines, not by the clock: each wait is for the line that says
// the step happened.
#include "tests/app/AppScenario.h"
#include "tests/support/Processes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::readTextFile;

constexpr const char* firstPacketStreamPath = "kivo-camera/acme/cam-a/live";
constexpr const char* notice = "The stream did not start: nothing reached the media server. Start it again.";

// The threads of a running stream: the SRT sender's queue and its connector, the contribution's
// encoders (names as the kernel keeps them, 15 bytes).
const std::set<std::string> streamThreads = {"io.velmora.srt", "io.velmora.srt.", "io.velmora.vten", "io.velmora.audi"};

// The socket inodes of process `pid`.
std::set<std::string> socketInodes(pid_t pid)
{
    std::set<std::string> inodes;
    std::error_code ignored;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored)) {
        const auto target = std::filesystem::read_symlink(fd.path(), ignored).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    return inodes;
}

// How many UDP sockets process `pid` holds. SRT runs over UDP: libsrt's socket for a
// connection is bound, not connected, so it is told apart by being there at all.
int udpSockets(pid_t pid)
{
    const auto mine = socketInodes(pid);
    int count = 0;
    for (const std::string table : {"udp", "udp6"}) {
        std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
        std::string line;
        std::getline(lines, line); // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string field, inode;
            for (int i = 0; i < 9; ++i) fields >> field;
            fields >> inode;
            count += mine.count(inode) ? 1 : 0;
        }
    }
    return count;
}

class StreamFirstPacketScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "pipewire", "ffmpeg", "curl"}, "stream-first-packet");
        if (IsSkipped() || HasFatalFailure()) return;
        layOutCameraShareKeys();
    }
    void TearDown() override
    {
        for (pid_t frozen : frozen_) ::kill(frozen, SIGCONT);
        if (app) app->stop(SIGTERM, 30s);
        keep("app.log");
    }
    /// The app's own process under scripts/run; -1 while it has not started.
    pid_t appProcess() const
    {
        for (pid_t p : test::processesBelow(app->pid()))
            if (test::processName(p) == "kivo-camera") return p;
        return -1;
    }
    /// Stops (SIGSTOP) the synthetic devices scripts/run started: their nodes stay in PipeWire
    /// but deliver nothing. Resumed at the test's end.
    bool freezeSyntheticDevices()
    {
        for (pid_t p : test::processesBelow(app->pid()))
            if (test::processName(p).rfind("velmora-synthet", 0) == 0 && ::kill(p, SIGSTOP) == 0) frozen_.push_back(p);
        return !frozen_.empty();
    }
    /// The relay's list of paths, through its control API (its port in the stack's relay.out).
    std::string relayPaths()
    {
        const std::string out = stackFile("relay.out");
        const auto at = out.find("api=");
        if (at == std::string::npos) return {};
        const int port = std::atoi(out.c_str() + at + 4);
        return test::runCommand("curl -s --max-time 10 http://127.0.0.1:" + std::to_string(port) + "/v3/paths/list", 30,
                                true)
            .output;
    }

    std::unique_ptr<test::ChildProcess> app;

private:
    std::vector<pid_t> frozen_;
};

TEST_F(StreamFirstPacketScenario, AStreamThatSendsNothingIsStartedOnceMoreThenEndedAndSaysSo)
{
    ASSERT_NO_FATAL_FAILURE(reachACameraShare(app, "app.log"));
    ASSERT_TRUE(waitForLog("app.log", "[CaptureCoordinator] installOutputs", 60s));
    const pid_t camera = appProcess();
    ASSERT_GT(camera, 0) << "no kivo-camera process under scripts/run";
    ASSERT_TRUE(freezeSyntheticDevices()) << "no synthetic devices under scripts/run";

    const int socketsBefore = udpSockets(camera);
    ASSERT_TRUE(clickUntilLogged(startKey, "app.log", "[Ably] SRT stream started")) << readTextFile(home / "app.log");
    EXPECT_GT(udpSockets(camera), socketsBefore) << "the started stream holds no SRT socket";
    screenshot("1-started");
    // Ten seconds of the stream's life with nothing on the wire, twice.
    ASSERT_TRUE(waitForLog("app.log", "no packet on the wire", 90s));
    ASSERT_TRUE(waitForLog("app.log", std::string("[App] ") + notice, 90s));
    EXPECT_EQ(occurrences("app.log", "[CaptureCoordinator] the stream's second start sent nothing either"), 1u);
    // The notice is on the camera screen for a few seconds: filmed now.
    screenshot("2-notice");

    // Nothing of the stream runs any more.
    std::vector<std::string> left;
    EXPECT_TRUE(waitUntil(
        [&] {
            left.clear();
            for (const auto& name : test::threadNamesOf(camera))
                if (streamThreads.count(name)) left.push_back(name);
            return left.empty();
        },
        30s))
        << "threads of the ended stream still run: " << ::testing::PrintToString(left);
    EXPECT_TRUE(waitUntil([&] { return udpSockets(camera) <= socketsBefore; }, 30s))
        << "the ended stream still holds its SRT socket: " << udpSockets(camera) << ", " << socketsBefore << " before";
    std::string paths;
    EXPECT_TRUE(waitUntil(
        [&] {
            paths = relayPaths();
            return !paths.empty() && paths.find(firstPacketStreamPath) == std::string::npos;
        },
        30s))
        << "the relay still has the stream's publisher: " << paths;

    // The app says stopped: its Start key is there and starts a stream again.
    bool startedAgain = false;
    for (int attempt = 0; attempt < 4 && !startedAgain; ++attempt) {
        click(startKey);
        startedAgain = logHas("app.log", "[Ably] SRT stream started", 15s, 2);
    }
    EXPECT_TRUE(startedAgain) << "Start did not start a stream again:\n" << readTextFile(home / "app.log");
    screenshot("3-started-again");
}

} // namespace
} // namespace velmora
