// The camera's own stream keeps the capture's frame rate: a camera share made as a new user
// makes it (scripts/run with its local stack and the synthetic camera at 30 pictures a
// second, Share my camera, Start, with nothing stored), on four cores of the machine while
// four busy loops hold four others. With libx265 as the default codec's encoder a quarter of
// the pictures came out, the rest dropped as late.
//
// What is checked follows from what a path that cannot keep the rate does, not from the
// machine's speed: an encoder short of real time by any share drops pictures steadily, one
// here and one there, all along the stream; a busy machine that stalls the app now and then
// makes it drop the few pictures that came late in a stall, in one place. So the relay's copy
// of the stream, read with ffmpeg, has the capture's picture interval by its time stamps, and
// over 20 s of stream time misses pictures in at most one place a second; the app's own frame
// counts say the same: every picture that arrived went into the encoder, and the encoder put
// out all of them but about what the relay's copy misses.
//
// Needs eight usable CPUs (skips with fewer): the figure is about a budget of four cores. The
// budget is measured, not assumed: when other programs of the machine (a parallel build, other
// tests) took more than a tenth of the app's four cores while the relay's copy was read, the
// rate says nothing about the app and is only printed; the app's own counts are checked all
// the same.
#include "tests/app/AppScenario.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>
#include <regex>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <sched.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::readTextFile;

constexpr const char* streamPath = "kivo-camera/acme/cam-a/live";

// Spins a thread on each of `cpus` until destroyed: load the app's cores do not share.
class BusyLoops {
public:
    explicit BusyLoops(const std::vector<int>& cpus)
    {
        for (int cpu : cpus) {
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            pthread_setaffinity_np(threads_.back().native_handle(), sizeof set, &set);
        }
    }
    ~BusyLoops()
    {
        stop_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// CPU time in clock ticks: what every process under `root` has used (a process's own count
// holds its ended threads, and its ended children once reaped), and the idle time of `cpus`
// by /proc/stat. `root` itself is left out: the test's own process holds the busy loops.
struct CpuTicks {
    long long tree = 0, idle = 0;
};

CpuTicks cpuTicks(pid_t root, const std::set<int>& cpus)
{
    CpuTicks ticks;
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, long long> used;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = std::atoi(entry->d_name);
            if (pid <= 0) continue;
            const std::string stat = readTextFile("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            long long parent = 0, skip = 0, utime = 0, stime = 0, cutime = 0, cstime = 0;
            fields >> state >> parent;
            for (int i = 0; i < 9; ++i) fields >> skip;
            fields >> utime >> stime >> cutime >> cstime;
            parents[pid] = pid_t(parent);
            used[pid] = utime + stime + cutime + cstime;
        }
        ::closedir(proc);
    }
    for (const auto& [pid, ticksUsed] : used) {
        if (pid == root) continue;
        for (pid_t p = pid; p > 1; p = parents.count(p) ? parents[p] : 0)
            if (p == root) {
                ticks.tree += ticksUsed;
                break;
            }
    }
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);) {
        int cpu = -1;
        long long user, nice, system, idle, iowait;
        if (std::sscanf(line.c_str(), "cpu%d %lld %lld %lld %lld %lld", &cpu, &user, &nice, &system, &idle, &iowait) == 6 &&
            cpus.count(cpu))
            ticks.idle += idle + iowait;
    }
    return ticks;
}

// The app's own "[frames] arrived A → encoder E, out O" reports, in order.
struct FrameReport {
    long long arrived = 0, toEncoder = 0, out = 0;
};

std::vector<FrameReport> frameReports(const std::string& log)
{
    std::vector<FrameReport> reports;
    const std::regex line(R"(\[frames\] arrived ([0-9]+) → encoder ([0-9]+), out ([0-9]+))");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        reports.push_back({std::stoll((*it)[1]), std::stoll((*it)[2]), std::stoll((*it)[3])});
    return reports;
}

class CameraStreamRateScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        cpu_set_t set;
        ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) usable.push_back(cpu);
        if (usable.size() < 8) GTEST_SKIP() << "needs 8 usable CPUs, has " << usable.size();
        startDisplay({"Xvfb", "xdotool", "pipewire", "ffmpeg", "ffprobe"}, "camera-stream-rate");
        if (IsSkipped() || HasFatalFailure()) return;
        layOutCameraShareKeys();
    }
    void TearDown() override
    {
        if (app) app->stop(SIGTERM, 30s);
        keep("app.log");
    }

    std::vector<int> usable;
    std::unique_ptr<test::ChildProcess> app;
};

TEST_F(CameraStreamRateScenario, TheRelaysStreamKeepsTheCamerasRateOnFourCores)
{
    // Four busy loops on the first four CPUs; the app, its stack and everything they start on
    // the next four (a child keeps the affinity of the thread that started it).
    const BusyLoops busy({usable[0], usable[1], usable[2], usable[3]});
    cpu_set_t appCpus;
    CPU_ZERO(&appCpus);
    for (int i = 4; i < 8; ++i) CPU_SET(usable[std::size_t(i)], &appCpus);
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    ASSERT_EQ(sched_setaffinity(0, sizeof appCpus, &appCpus), 0);
    app = launch({}, "app.log");
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);

    ASSERT_NO_FATAL_FAILURE(reachACameraShareOnceLaunched("app.log"));
    ASSERT_TRUE(waitForLog("app.log", "[CaptureCoordinator] installOutputs", 60s));
    ASSERT_TRUE(clickUntilLogged(startKey, "app.log", "[Ably] SRT stream started")) << readTextFile(home / "app.log");
    ASSERT_TRUE(waitForLog("app.log", std::string("publish:") + streamPath, 60s));

    // 24 s of the relay's stream as a viewer reads it (from the first key frame it meets),
    // however long the machine takes to pass it; the first 2 s include the encoder's start.
    const auto relayed = home / "relay.ts";
    const std::set<int> appCpuSet{usable[4], usable[5], usable[6], usable[7]};
    const auto ticksBefore = cpuTicks(::getpid(), appCpuSet);
    const auto readStarted = std::chrono::steady_clock::now();
    const auto read = test::runCommand(
        "ffmpeg -loglevel error -y -i " + test::shellQuote(relayReadURL(streamPath)) +
            " -map 0:v -c copy -t 24 " + test::shellQuote(relayed.string()),
        180, true);
    ASSERT_EQ(read.exitCode, 0) << read.output;
    // Of the four cores' time while the copy was read: what the app, its stack and the reader
    // used (counted whole, though the stack and the reader may also run elsewhere), what was
    // idle; the rest went to the machine's other programs.
    const auto ticksAfter = cpuTicks(::getpid(), appCpuSet);
    const double readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - readStarted).count();
    const double tick = double(::sysconf(_SC_CLK_TCK));
    const double appSeconds = double(ticksAfter.tree - ticksBefore.tree) / tick;
    const double idleSeconds = double(ticksAfter.idle - ticksBefore.idle) / tick;
    const double othersShare = std::max(0.0, 4 * readSeconds - appSeconds - idleSeconds) / (4 * readSeconds);
    const bool coresWereTheApps = othersShare <= 0.10;
    const auto probe = [&](const std::string& entries) {
        const auto r = test::runCommand("ffprobe -v error -select_streams v -show_entries " + entries + " -of csv=p=0 " +
                                            test::shellQuote(relayed.string()),
                                        60, true);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return r.output;
    };
    std::string codec = probe("stream=codec_name");
    codec = codec.substr(0, codec.find_first_of(",\n"));
    std::vector<double> times;
    std::istringstream lines(probe("packet=pts_time"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) times.push_back(std::stod(line));
    std::sort(times.begin(), times.end());
    ASSERT_GE(times.size(), 2u);
    const double from = times.front() + 2.0;
    const auto inWindow = std::count_if(times.begin(), times.end(), [&](double t) { return t >= from && t < from + 20.0; });
    // The camera's pictures are 1/30 s apart in stream time; a missing picture widens one step.
    constexpr double interval = 1.0 / 30;
    std::vector<double> steps;
    long long missing = 0, places = 0, longestMiss = 0;
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (times[i - 1] < from || times[i] >= from + 20.0) continue;
        const double step = times[i] - times[i - 1];
        steps.push_back(step);
        const long long lost = std::llround(step / interval) - 1;
        if (lost <= 0) continue;
        missing += lost;
        ++places;
        longestMiss = std::max(longestMiss, lost);
    }
    ASSERT_FALSE(steps.empty());
    std::nth_element(steps.begin(), steps.begin() + std::ptrdiff_t(steps.size() / 2), steps.end());
    const double medianStep = steps[steps.size() / 2];
    std::printf("relay: %s, %lld pictures in 20 s of stream time (%.2f a second), %lld missing in %lld places "
                "(at most %lld in one), median step %.2f ms; of the app's four cores over %.1f s the app and its stack used "
                "%.1f s, %.1f s idle, others %.0f %%; load %s\n",
                codec.c_str(), static_cast<long long>(inWindow), double(inWindow) / 20.0, missing, places,
                longestMiss, medianStep * 1000, readSeconds, appSeconds, idleSeconds, othersShare * 100,
                readTextFile("/proc/loadavg").c_str());
    EXPECT_GE(times.back(), from + 20.0) << "less than 22 s of stream";
    if (coresWereTheApps) {
        EXPECT_NEAR(medianStep, interval, 0.001) << "the relay's stream (" << codec << ") is not at the capture's rate";
        EXPECT_LE(places, 20) << "the relay's stream (" << codec << ") misses pictures all along: " << missing
                              << " in " << places << " places";
        // A stall costs the pictures that came late in it, not the stream: half a second at most.
        EXPECT_LE(longestMiss, 15) << "the relay's stream stopped";
    } else {
        std::printf("the machine's other programs took %.0f %% of the app's cores: the rate is not judged\n",
                    othersShare * 100);
    }

    // The app's own counts over at least 20 s of the camera's pictures: what arrived went into
    // the encoder and came out of it.
    std::vector<FrameReport> reports;
    waitUntil(
        [&] {
            reports = frameReports(readTextFile(home / "app.log"));
            return reports.size() >= 2 && reports.back().arrived - reports.front().arrived >= 20 * 30;
        },
        60s);
    ASSERT_GE(reports.size(), 2u) << readTextFile(home / "app.log");
    const FrameReport& first = reports.front();
    const FrameReport& last = reports.back();
    const long long arrived = last.arrived - first.arrived;
    ASSERT_GE(arrived, 20 * 30) << "the camera's reports cover less than 20 s";
    const long long toEncoder = last.toEncoder - first.toEncoder;
    const long long out = last.out - first.out;
    std::printf("app: arrived %lld -> encoder %lld, out %lld\n", arrived, toEncoder, out);
    EXPECT_EQ(toEncoder, arrived) << "pictures were lost before the encoder";
    // The counts span other seconds than the relay's window: the late drops they hold are
    // those of the relay's copy at the same rate, twice over for stalls that fell in one and
    // not the other, and the few pictures inside the encoder when each count was taken.
    const long long spanSeconds = arrived / 30;
    const long long allowed = 2 * (missing * spanSeconds + 19) / 20 + 8;
    EXPECT_GE(out, toEncoder - allowed) << "the encoder put out " << out << " of " << toEncoder
                                        << " pictures; the relay's copy misses " << missing << " in 20 s";
}

} // namespace
} // namespace velmora
