// The app's GUI event-loop latency over a scripted session, against one frame at 60 Hz.
//
// Two instances of the app's object graph and window (as the app makes them), each a child
// process with a 1 ms heartbeat timer on its main queue that records how late each beat comes,
// share a private Xvfb, a private PipeWire with two synthetic cameras and microphones, and the
// local stack scripts/run starts (the SRT relay on 8890, the messaging and web-API stand-ins);
// the camera also has a private keyring (the real gnome-keyring-daemon) on its session bus.
// The whole run takes a network namespace of its own (unshare -n), as the scenario tests do.
// The script, with the heartbeats counted: the camera adopts an open share and puts it on air;
// the viewer (a second instance, as scripts/run --profile makes one) watches it by its code and
// types 200 characters into the chat; the camera opens its message sheet and types a name of
// 200 characters key by key, switches its camera, then its microphone; the viewer uses the
// send-to-devices key and asks the camera for a talkback turn (the camera grants it after its
// headphone check), lets it go, and both settle for a few seconds.
// Three runs: normal; the PipeWire daemon frozen (SIGSTOP) for 3 s from the camera switch
// on; the keyring daemon frozen for the whole run. Each instance prints the heartbeat's maximum
// and p99 lateness and the beats later than 16 ms (goal: none), and splits the time of its
// late beats by what the main thread did meanwhile, from the kernel's per-thread scheduler
// figures: ran (our code, or Qt's, on the CPU), queued (ready but waiting for a CPU: the
// machine's load) and blocked (asleep in a call: waiting on the X server, a lock, Qt's drawing
// threads or another process); beside it, the X server's own time on a CPU and waiting for one
// while those beats were late (a main thread blocked in Qt's wait for the X server's reply
// while the X server waited for a CPU is the machine's load, not the size of our paints).
// Each instance also counts its repaints a second while the heartbeat counts: the window's
// repaint passes and the five most painted widget classes.
// VELMORA_BENCH_STALL_STACKS=1 adds each stall with the main
// thread's stacks sampled during it (each marked asleep or runnable: whether the thread was in a
// call that waits or on or queued for a CPU as it was asked), its own ran/queued/blocked split and
// the X server's from when the stall was seen, each of the
// instance's threads' time on a CPU in it by thread name (which of ours held a CPU while the
// GUI thread was queued for one; see StallSampler), and the instances' own log;
// VELMORA_BENCH_VIEWER_WRAP runs the viewer behind a command (a profiler's).
#include "Velmora/app/AppObjects.h"
#include "Velmora/app/AppWindow.h"
#include "Velmora/app/CameraApp.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "Velmora/platform/DesktopCaptureDevices.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraMessageSheet.h"
#include "Velmora/ui/camera/CameraScreen.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerControlCluster.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "base/Format.h"
#include "base/MainQueue.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/keyring/PrivateKeyring.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <typeinfo>
#include <utility>

#include <cerrno>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A thread's time on a CPU and waiting for one (a schedstat file of /proc, ns).
struct Sched {
    double ranNs = 0;
    double queuedNs = 0;
};
Sched readSchedFile(int fd)
{
    char text[128] = {};
    if (fd < 0 || ::pread(fd, text, sizeof text - 1, 0) <= 0) return {};
    Sched s;
    (void)!std::sscanf(text, "%lf %lf", &s.ranNs, &s.queuedNs);
    return s;
}
// The X server's (its pid from the parent, in VELMORA_BENCH_XSERVER_PID; none: zeros).
Sched readServerSched()
{
    static const int fd = [] {
        const char* pid = std::getenv("VELMORA_BENCH_XSERVER_PID");
        return pid ? ::open(("/proc/" + std::string(pid) + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC) : -1;
    }();
    return readSchedFile(fd);
}

// This process's threads' time on a CPU (ns), by thread id, with their names.
struct ThreadTime {
    std::string name;
    double ranNs = 0;
};
std::map<int, ThreadTime> readThreads()
{
    std::map<int, ThreadTime> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        ThreadTime thread;
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, thread.name);
        std::ifstream(entry.path() / "schedstat") >> thread.ranNs;
        threads[std::atoi(entry.path().filename().c_str())] = thread;
    }
    return threads;
}

// How late each 1 ms beat of a timer on the main queue comes, while counting.
class Heartbeat {
public:
    Heartbeat()
    {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(1);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            const Sched sched = readSched();
            const Sched server = readServerSched();
            if (counting_) {
                const double late = std::chrono::duration<double, std::milli>(now - last_).count() - 1.0;
                late_.push_back(late);
                if (late > 16.0) {
                    const double ran = (sched.ranNs - lastSched_.ranNs) / 1e6;
                    const double queued = (sched.queuedNs - lastSched_.queuedNs) / 1e6;
                    ran_ += ran;
                    queued_ += queued;
                    blocked_ += std::max(0.0, late + 1.0 - ran - queued);
                    serverRan_ += (server.ranNs - lastServer_.ranNs) / 1e6;
                    serverQueued_ += (server.queuedNs - lastServer_.queuedNs) / 1e6;
                }
            }
            lastServer_ = server;
            lastSched_ = sched;
            last_ = now;
            beat = now.time_since_epoch() / 1ms;
        });
        last_ = Clock::now();
        timer_.start();
    }
    std::atomic<std::int64_t> beat{0};

    void count(bool on)
    {
        counting_ = on;
        last_ = Clock::now();
        lastSched_ = readSched();
        lastServer_ = readServerSched();
    }
    void print(const char* mode, const std::string& note = {})
    {
        std::vector<double> late = late_;
        std::sort(late.begin(), late.end());
        const double max = late.empty() ? 0 : late.back();
        const double p99 = late.empty() ? 0 : late[std::min(late.size() - 1, late.size() * 99 / 100)];
        const auto over = std::count_if(late.begin(), late.end(), [](double ms) { return ms > 16.0; });
        std::printf("%-22s beats %6zu   max %8.1f ms   p99 %6.2f ms   over 16 ms: %ld   (goal: none)   load %s"
                    "   late beats: ran %.0f ms, queued %.0f ms, blocked %.0f ms (X server meanwhile: ran %.0f ms,"
                    " queued %.0f ms)   %s\n",
                    mode, late.size(), max, p99, static_cast<long>(over), bench::loadAverage().c_str(), ran_, queued_,
                    blocked_, serverRan_, serverQueued_, note.c_str());
        std::fflush(stdout);
    }

private:
    // The main thread's.
    Sched readSched()
    {
        if (schedFd_ < 0) schedFd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        return readSchedFile(schedFd_);
    }

    int schedFd_ = -1;
    Sched lastSched_;
    Sched lastServer_;
    double serverRan_ = 0, serverQueued_ = 0;
    double ran_ = 0, queued_ = 0, blocked_ = 0;
    QTimer timer_;
    Clock::time_point last_;
    bool counting_ = false;
    std::vector<double> late_;
};

// With VELMORA_BENCH_STALL_STACKS set: what the main thread was doing in each stall. A
// watchdog thread looks at the heartbeat every 2 ms; while a beat is more than 8 ms late it
// interrupts the main thread with a signal every 4 ms, whose handler keeps the thread's stack
// (the process runs on: the figures stay valid), and reads the thread's state just before, so
// a stack taken in a wait (asleep) stands apart from one taken where the thread was preempted
// (runnable). At the end each stall over 16 ms is printed with its size, the main thread's time
// on a CPU, queued for one and blocked from when it was seen, the busiest of the process's
// threads in it (their time on a CPU from when the stall was seen to its end, summed by thread
// name; the sampler's own is "stall-sampler") and the distinct stacks sampled in it, the most
// frequent first; first, those threads' time and the main thread's split summed over all the
// stalls.
class StallSampler {
public:
    StallSampler(const std::atomic<std::int64_t>& lastBeat, const std::atomic<int>& step) : lastBeat_(lastBeat), step_(step)
    {
        if (!std::getenv("VELMORA_BENCH_STALL_STACKS")) return;
        enabled_ = true;
        main_ = ::pthread_self();
        const std::string task = "/proc/self/task/" + std::to_string(::gettid());
        mainStat_ = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
        mainSched_ = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
        void* warm[4];
        ::backtrace(warm, 4); // loads the unwinder now, not first inside the handler
        struct sigaction action {};
        action.sa_handler = [](int) {
            Sample& s = slot();
            s.depth = ::backtrace(s.frames, maxFrames);
            s.taken.store(true);
            ::sem_post(&s.done); // async-signal-safe: the watchdog sleeps until the stack is kept
        };
        action.sa_flags = SA_RESTART;
        ::sigaction(signalNumber(), &action, nullptr);
        std::thread([this] {
            // Named, so that its own time on a CPU stands apart from the app's threads.
            ::pthread_setname_np(::pthread_self(), "stall-sampler");
            watch();
        }).detach();
    }
    void count(bool on) { counting_ = on; }

    /// Prints the stalls over 16 ms with their stacks (standard error).
    void print(const std::string& mode)
    {
        if (!enabled_) return;
        counting_ = false;
        std::lock_guard lock(mutex_);
        std::vector<const Stall*> big;
        for (const auto& stall : stalls_)
            if (stall.ms > 16) big.push_back(&stall);
        std::sort(big.begin(), big.end(), [](auto* a, auto* b) { return a->ms > b->ms; });
        symbolize(big);
        std::fprintf(stderr, "=== %s: %zu stalls over 16 ms\n", mode.c_str(), big.size());
        std::map<std::string, double> busiest;
        for (const Stall* stall : big)
            for (const auto& [name, ns] : byName(stall->threads)) busiest[name] += ns;
        std::fprintf(stderr, "our threads on a CPU in them, from 8 ms on: %s\n", busiestText(busiest).c_str());
        Sched gui;
        double guiBlocked = 0;
        for (const Stall* stall : big) {
            gui.ranNs += stall->gui.ranNs;
            gui.queuedNs += stall->gui.queuedNs;
            guiBlocked += blockedNs(*stall);
        }
        std::fprintf(stderr, "the GUI thread in them, from 8 ms on: ran %.1f ms, queued %.1f ms, blocked %.1f ms\n", gui.ranNs / 1e6,
                     gui.queuedNs / 1e6, guiBlocked / 1e6);
        for (const Stall* stall : big) {
            std::fprintf(stderr, "--- stall of %lld ms, %zu samples, in step %d (GUI thread from 8 ms on: ran %.1f ms, queued %.1f ms,"
                         " blocked %.1f ms; X server: ran %.1f ms, queued %.1f ms; ours on a CPU: %s)\n",
                         static_cast<long long>(stall->ms), stall->stacks.size(), stall->step, stall->gui.ranNs / 1e6,
                         stall->gui.queuedNs / 1e6, blockedNs(*stall) / 1e6, stall->server.ranNs / 1e6,
                         stall->server.queuedNs / 1e6, busiestText(byName(stall->threads)).c_str());
            std::map<std::pair<char, std::vector<void*>>, int> distinct;
            for (std::size_t i = 0; i < stall->stacks.size(); ++i) ++distinct[{stall->states[i], stall->stacks[i]}];
            std::vector<std::pair<int, const std::pair<char, std::vector<void*>>*>> order;
            for (const auto& [sample, n] : distinct) order.push_back({n, &sample});
            std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
            for (const auto& [n, sample] : order) {
                // The thread's state when the sample was asked for: asleep in a call, or on or
                // waiting for a CPU (its stack is then where it was preempted).
                const char state = sample->first;
                std::fprintf(stderr, "  x%d (%s):\n", n, state == 'R' ? "runnable" : state == 'S' || state == 'D' ? "asleep" : "?");
                const std::vector<void*>* stack = &sample->second;
                // The first two frames are the handler's and the signal trampoline's.
                for (std::size_t i = 2; i < stack->size() && i < maxFrames; ++i)
                    std::fprintf(stderr, "    %s\n", symbols_[(*stack)[i]].c_str());
            }
        }
    }

private:
    static constexpr int maxFrames = 96;
    struct Sample {
        void* frames[maxFrames];
        int depth = 0;
        std::atomic<bool> taken{false};
        sem_t done;
        Sample() { ::sem_init(&done, 0, 0); }
    };
    struct Stall {
        std::int64_t beat = 0;
        std::int64_t ms = 0;
        int step = 0;
        std::vector<std::vector<void*>> stacks;
        std::vector<char> states; // the main thread's state as each stack was asked for
        Sched gui; // the main thread's figures when the stall was seen, then their growth in it
        Sched server; // the X server's figures when the stall was seen, then their growth in it
        std::map<int, ThreadTime> threads; // ours when it was seen, then each one's time on a CPU in it
        std::int64_t seenAt = 0;  // ms, when the watchdog saw it
        std::int64_t seenFor = 0; // ms, from then to its end
    };
    // The main thread's time neither on nor waiting for a CPU from when the stall was seen.
    static double blockedNs(const Stall& stall)
    {
        return std::max(0.0, double(stall.seenFor) * 1e6 - stall.gui.ranNs - stall.gui.queuedNs);
    }
    // The main thread's scheduler state ('R' on or waiting for a CPU, 'S' or 'D' asleep).
    char readState() const
    {
        char text[512] = {};
        if (mainStat_ < 0 || ::pread(mainStat_, text, sizeof text - 1, 0) <= 0) return '?';
        const char* close = std::strrchr(text, ')'); // the name may hold spaces and brackets
        return close && close[1] == ' ' ? close[2] : '?';
    }
    static Sample& slot()
    {
        static Sample sample;
        return sample;
    }
    static int signalNumber() { return SIGRTMIN + 5; }

    // Each thread's time on a CPU summed by thread name (the GUI thread by that name).
    static std::map<std::string, double> byName(const std::map<int, ThreadTime>& threads)
    {
        std::map<std::string, double> named;
        for (const auto& [id, thread] : threads) named[id == ::getpid() ? "GUI thread" : thread.name] += thread.ranNs;
        return named;
    }
    // The five busiest, in ms.
    static std::string busiestText(const std::map<std::string, double>& named)
    {
        std::vector<std::pair<double, std::string>> order;
        for (const auto& [name, ns] : named)
            if (ns >= 0.5e6) order.push_back({ns, name});
        std::sort(order.rbegin(), order.rend());
        std::string text;
        for (std::size_t i = 0; i < order.size() && i < 5; ++i)
            text += strprintf("%s%s %.1f ms", i ? ", " : "", order[i].second.c_str(), order[i].first / 1e6);
        return text.empty() ? "none" : text;
    }

    void watch()
    {
        std::int64_t sampledAt = 0;
        for (;;) {
            std::this_thread::sleep_for(2ms);
            const std::int64_t beat = lastBeat_.load();
            const std::int64_t now = Clock::now().time_since_epoch() / 1ms;
            std::lock_guard lock(mutex_);
            if (!stalls_.empty() && stalls_.back().beat != beat && stalls_.back().ms < 0) {
                stalls_.back().ms = beat - stalls_.back().beat; // the stall ended with this beat
                const Sched gui = readSchedFile(mainSched_);
                stalls_.back().gui = {gui.ranNs - stalls_.back().gui.ranNs, gui.queuedNs - stalls_.back().gui.queuedNs};
                stalls_.back().seenFor = beat - stalls_.back().seenAt;
                const Sched server = readServerSched();
                stalls_.back().server = {server.ranNs - stalls_.back().server.ranNs, server.queuedNs - stalls_.back().server.queuedNs};
                std::map<int, ThreadTime> ran = readThreads();
                for (auto& [id, thread] : ran) {
                    const auto before = stalls_.back().threads.find(id);
                    thread.ranNs -= before == stalls_.back().threads.end() ? 0 : before->second.ranNs;
                }
                stalls_.back().threads = std::move(ran);
            }
            if (!counting_ || beat == 0 || now - beat <= 8 || now - sampledAt < 4) continue;
            if (stalls_.empty() || stalls_.back().beat != beat)
                stalls_.push_back({beat, -1, step_.load(), {}, {}, readSchedFile(mainSched_), readServerSched(), readThreads(), now});
            sampledAt = now;
            Sample& s = slot();
            s.taken.store(false);
            while (::sem_trywait(&s.done) == 0) {} // a sample that came after its wait ended
            const char state = readState();
            ::pthread_kill(main_, signalNumber());
            // Asleep until the main thread has run its handler (at most 10 ms): a watchdog
            // that polled for it would take CPU time from the stalled main thread it samples.
            timespec until{};
            ::clock_gettime(CLOCK_REALTIME, &until);
            until.tv_nsec += 10'000'000;
            if (until.tv_nsec >= 1'000'000'000) {
                until.tv_nsec -= 1'000'000'000;
                ++until.tv_sec;
            }
            while (::sem_timedwait(&s.done, &until) != 0 && errno == EINTR) {}
            if (s.taken.load()) {
                stalls_.back().stacks.emplace_back(s.frames, s.frames + s.depth);
                stalls_.back().states.push_back(state);
            }
        }
    }

    // Names every sampled frame: from the dynamic symbol table, else from the debug
    // information through one addr2line per file.
    void symbolize(const std::vector<const Stall*>& stalls)
    {
        std::map<std::string, std::vector<std::pair<void*, std::uintptr_t>>> byFile;
        for (const Stall* stall : stalls)
            for (const auto& stack : stall->stacks)
                for (void* address : stack) {
                    if (symbols_.count(address)) continue;
                    Dl_info info{};
                    std::string& text = symbols_[address] = "??";
                    if (!::dladdr(address, &info) || !info.dli_fname) continue;
                    const std::string file = std::filesystem::path(info.dli_fname).filename().string();
                    if (info.dli_sname) {
                        int status = 0;
                        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
                        text = std::string(status == 0 && demangled ? demangled : info.dli_sname) + "  [" + file + "]";
                        std::free(demangled);
                        continue;
                    }
                    const auto offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(info.dli_fbase) - 1;
                    byFile[info.dli_fname].push_back({address, offset});
                }
        for (const auto& [file, addresses] : byFile) {
            std::string command = "addr2line -f -C -e '" + file + "'";
            for (const auto& [address, offset] : addresses) command += " " + strprintf("0x%lx", static_cast<unsigned long>(offset));
            FILE* pipe = ::popen(command.c_str(), "r");
            if (!pipe) continue;
            for (const auto& [address, offset] : addresses) {
                char function[4096] = {}, where[1024] = {};
                if (!std::fgets(function, sizeof function, pipe) || !std::fgets(where, sizeof where, pipe)) break;
                std::string text = std::string(function, std::strcspn(function, "\n"));
                if (text.size() > 200) text = text.substr(0, 200) + "...";
                symbols_[address] = text + "  " + std::filesystem::path(std::string(where, std::strcspn(where, "\n"))).filename().string();
            }
            ::pclose(pipe);
        }
    }

    const std::atomic<std::int64_t>& lastBeat_;
    const std::atomic<int>& step_;
    bool enabled_ = false;
    std::atomic<bool> counting_{false};
    pthread_t main_{};
    int mainStat_ = -1;
    int mainSched_ = -1;
    std::mutex mutex_;
    std::vector<Stall> stalls_;
    std::map<void*, std::string> symbols_;
};

// The repaints while the heartbeat counts: the window's repaint passes (each one a wait for the
// X server before it and a picture sent after it) and the widgets painted in them, by class.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QApplication& app) { app.installEventFilter(this); }
    void count(bool on)
    {
        if (on && !counting_) began_ = Clock::now();
        if (!on && counting_) seconds_ += std::chrono::duration<double>(Clock::now() - began_).count();
        counting_ = on;
    }
    /// "repaints N/s", then the five most painted classes' paints a second.
    std::string summary() const
    {
        const double seconds = std::max(1e-3, seconds_);
        std::vector<std::pair<int, std::string>> order;
        for (const auto& [name, n] : paints_) order.push_back({n, name});
        std::sort(order.rbegin(), order.rend());
        std::string text = strprintf("repaints %.1f/s (", passes_ / seconds);
        for (std::size_t i = 0; i < order.size() && i < 5; ++i)
            text += strprintf("%s%s %.1f/s", i ? ", " : "", order[i].second.c_str(), order[i].first / seconds);
        return text + ")";
    }

protected:
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (!counting_ || !object->isWidgetType()) return false;
        // A pass is a request the window took: the first paint after it (a request the window
        // holds for later paints nothing).
        if (event->type() == QEvent::UpdateRequest && static_cast<QWidget*>(object)->isWindow()) {
            requested_ = true;
        } else if (event->type() == QEvent::Paint) {
            ++paints_[typeName(*object)];
            if (std::exchange(requested_, false)) ++passes_;
        }
        return false;
    }

private:
    // The widget's own class (most of ours have no meta-object of their own), without its
    // namespace.
    static std::string typeName(const QObject& object)
    {
        int status = 0;
        char* name = abi::__cxa_demangle(typeid(object).name(), nullptr, nullptr, &status);
        std::string text = status == 0 && name ? name : typeid(object).name();
        std::free(name);
        const auto colon = text.rfind("::");
        return colon == std::string::npos ? text : text.substr(colon + 2);
    }

    bool counting_ = false;
    bool requested_ = false;
    Clock::time_point began_;
    double seconds_ = 0;
    long passes_ = 0;
    std::map<std::string, int> paints_;
};

// Steps run one after another from the event loop, each when its condition holds.
class Script {
public:
    void then(std::function<bool()> ready, std::function<void()> step) { steps_.push_back({std::move(ready), std::move(step)}); }
    void after(std::chrono::milliseconds wait, std::function<void()> step)
    {
        auto due = std::make_shared<std::optional<Clock::time_point>>();
        then([due, wait] {
            if (!*due) *due = Clock::now() + wait;
            return Clock::now() >= **due;
        }, std::move(step));
    }
    void run()
    {
        auto* timer = new QTimer(QCoreApplication::instance());
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, [this] {
            const auto began = Clock::now();
            const std::size_t step = next_;
            if (next_ < steps_.size() && steps_[next_].first()) {
                steps_[next_++].second();
                current = static_cast<int>(next_);
            }
            const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            if (took > slowestMs_) {
                slowestMs_ = took;
                slowest_ = step;
            }
        });
        timer->start();
    }

    /// The step whose tick took longest so far (the script's own share of the stalls).
    /// How many steps have run (a stall "in step k" came while step k waited or ran).
    std::atomic<int> current{0};

    std::string slowest() const { return "step " + std::to_string(slowest_) + " took " + std::to_string(int(slowestMs_)) + " ms"; }

private:
    std::vector<std::pair<std::function<bool()>, std::function<void()>>> steps_;
    std::size_t next_ = 0;
    std::size_t slowest_ = 0;
    double slowestMs_ = 0;
};

void say(const char* line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// The children meet through marker files in a folder the parent gives them: the camera marks
// "live" once it streams to the relay, the viewer "watching" at its first picture and
// "talkback" once it asked for a turn. A child looks for them ten times a second.
class Markers {
public:
    Markers() : folder_(std::getenv("VELMORA_BENCH_MARKERS") ? std::getenv("VELMORA_BENCH_MARKERS") : "") {}
    void mark(const std::string& name) { std::ofstream(folder_ / name) << "1"; }
    bool has(const std::string& name)
    {
        if (Clock::now() < nextLook_) return false;
        nextLook_ = Clock::now() + 100ms;
        return std::filesystem::exists(folder_ / name);
    }

private:
    std::filesystem::path folder_;
    Clock::time_point nextLook_;
};

// A deadline for a step's condition: true once `limit` has passed since it was first asked.
std::function<bool()> passed(std::chrono::milliseconds limit)
{
    auto due = std::make_shared<std::optional<Clock::time_point>>();
    return [due, limit] {
        if (!*due) *due = Clock::now() + limit;
        return Clock::now() >= **due;
    };
}

// The app's object graph and window, as the app makes them, with a heartbeat.
struct ChildApp {
    ChildApp(int& argc, char** argv) : app(argc, argv)
    {
        // A crash says where (module and offset; addr2line names them).
        std::signal(SIGSEGV, [](int) {
            void* frames[64];
            const int depth = ::backtrace(frames, 64);
            ::backtrace_symbols_fd(frames, depth, 2);
            std::_Exit(139);
        });
        MainQueue::setExecutor([](std::function<void()> work) {
            QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
        });
        // The process's one PipeWire connection, started before the window as the app's main()
        // starts it: in the background, the devices arriving as they are enumerated.
        mediaGraph = startDesktopMediaGraph([](const std::string& why) { std::fprintf(stderr, "no PipeWire: %s\n", why.c_str()); });
    }
    void start()
    {
        objects = std::make_unique<AppObjects>();
        window = std::make_unique<AppWindow>(objects->app(), objects->screens());
        window->show();
        objects->app().start();
    }
    /// The figures, once, then the process ends (tearing down is not part of the measurement).
    void finish(const std::string& mode)
    {
        heartbeat.count(false);
        paints.count(false);
        sampler.print(mode); // before the figures: the parent stops the child once it has them
        heartbeat.print(mode.c_str(), script.slowest() + "   " + paints.summary());
        std::_Exit(0);
    }
    void count()
    {
        heartbeat.count(true);
        sampler.count(true);
        paints.count(true);
    }

    QApplication app;
    std::shared_ptr<DesktopMediaGraph> mediaGraph;
    Heartbeat heartbeat;
    PaintCounter paints{app};
    Script script;
    StallSampler sampler{heartbeat.beat, script.current};
    Markers markers;
    std::unique_ptr<AppObjects> objects;
    std::unique_ptr<AppWindow> window;
};

// Key by key, as a user types: one character a call; true after `count`.
bool typeInto(QWidget* field, int& typed, int count)
{
    if (!field) return false;
    QTest::keyClick(field, char('a' + typed % 26));
    return ++typed >= count;
}

// A share record as the web API grants one for the local relay (stream and code as its
// stand-in resolves them for a viewer).
RedeemedDeviceRecord localShareRecord()
{
    RedeemedDeviceRecord record = test::openShareRecord();
    record.endpoints.srtUrl = "srt://127.0.0.1:8890?streamid=publish:kivo-camera/acme/cam-a/live&latency=200000";
    record.endpoints.streamId = "kivo-camera/acme/cam-a/live";
    return record;
}

// The camera: a share put on air, the message sheet with 200 characters typed, the camera and
// the microphone switched, a viewer's talkback turn granted.
int cameraSession(int argc, char** argv, const std::string& mode)
{
    ChildApp child(argc, argv);
    auto provider = connectDesktopCaptureDevices();
    if (!provider) return 2;
    CaptureDeviceProvider::setShared(*provider);
    child.start();
    Script& script = child.script;
    auto screen = [&child] { return dynamic_cast<CameraScreen*>(child.window->screen()); };
    // The devices, listed before the heartbeat counts (a listing asks PipeWire).
    std::vector<std::string> cameras, microphones;
    auto other = [](const std::vector<std::string>& ids, const std::optional<std::string>& current) {
        for (const auto& id : ids)
            if (id != current) return id;
        return std::string();
    };
    auto waited = passed(30s);
    script.then([&] { return (*provider)->allDevices(CaptureMediaType::video).size() >= 2 || waited(); },
                [&] {
                    for (const auto& device : (*provider)->allDevices(CaptureMediaType::video)) cameras.push_back(device->uniqueID());
                    for (const auto& device : (*provider)->allDevices(CaptureMediaType::audio)) microphones.push_back(device->uniqueID());
                    child.count(); // from the share on
                    child.objects->deviceSession().adoptShareRecord(localShareRecord());
                });
    script.then(
        [&] {
            auto* s = screen();
            return s && static_cast<CameraPreviewLayer::PreviewWidget*>(s->view().picture())->paintedFrames() > 0 &&
                   s->model().inputs().isCaptureReady;
        },
        [&] { screen()->model().press(ControlBarKey::Role::start); });
    auto onAir = passed(60s);
    script.then([&] { return screen()->model().inputs().isStreaming || onAir(); },
                [&] {
                    say(screen()->model().inputs().isStreaming ? "live" : "not live");
                    child.markers.mark("live");
                });
    auto watched = passed(90s);
    script.then([&] { return child.markers.has("watching") || watched(); }, [&] { screen()->model().press(ControlBarKey::Role::message); });
    int typed = 0;
    script.then([&] { return typeInto(screen()->view().messageSheet() ? screen()->view().messageSheet()->nameField() : nullptr, typed, 200); },
                [] {});
    script.after(300ms, [&] {
        say("freeze"); // the parent freezes PipeWire now in that mode
        screen()->model().chooseLocalCamera(other(cameras, screen()->model().inputs().currentCameraID));
    });
    script.after(300ms, [&] {
        screen()->model().chooseLocalMicrophone(other(microphones, screen()->model().inputs().currentMicrophoneID));
    });
    auto asked = passed(30s);
    script.then([&] { return child.markers.has("talkback") || asked(); }, [] {});
    script.after(4s, [&] { child.finish(mode); });
    script.run();
    return child.app.exec();
}

// The viewer, a second instance: the share watched by its code, 200 characters typed into the
// chat, the send-to-devices key pressed, a talkback turn asked for and let go.
int viewerSession(int argc, char** argv, const std::string& mode)
{
    ChildApp child(argc, argv);
    child.start();
    Script& script = child.script;
    auto screen = [&child] { return dynamic_cast<WatchScreen*>(child.window->screen()); };
    script.then([] { return true; }, [&] {
        child.count();
        child.objects->app().openURL("velmora-camera://watch/123456");
    });
    auto pictured = passed(90s);
    script.then([&] { return (screen() && screen()->model().state().hasReceivedFirstFrame) || pictured(); },
                [&] {
                    say(screen() && screen()->model().state().hasReceivedFirstFrame ? "watching" : "no picture");
                    child.markers.mark("watching");
                    if (screen()) screen()->model().openChatComposer();
                });
    int typed = 0;
    auto noChat = passed(20s);
    script.then(
        [&] {
            auto* entry = screen() && screen()->playerArea() ? screen()->playerArea()->chatEntry() : nullptr;
            if (!entry && noChat()) {
                say("no chat field");
                return true;
            }
            return typeInto(entry ? entry->field() : nullptr, typed, 200);
        },
        [&] {
            say(("typed " + std::to_string(typed)).c_str());
            // The pointer brings the keys back, as on the user's desktop.
            if (screen()) screen()->model().revealControls();
        });
    // The send-to-devices key the user sees (the player's own cluster, not the first widget of
    // a type that has no meta-object of its own), clicked with the mouse.
    auto sendKey = [&]() -> QAbstractButton* {
        WatchPlayerArea* area = screen() ? screen()->playerArea() : nullptr;
        if (!area) return nullptr;
        ViewerControlCluster* keys = area->form() == WatchPlayerArea::Form::full ? area->mediaKeys() : area->cluster();
        return keys && keys->sendKey()->isVisible() ? keys->sendKey() : nullptr;
    };
    auto noKey = passed(10s);
    script.then([&] { return sendKey() || noKey(); },
                [&] {
                    if (QAbstractButton* key = sendKey()) {
                        QTest::mouseClick(key, Qt::LeftButton);
                        say("send key");
                    } else {
                        say("no send key shown");
                    }
                });
    script.after(500ms, [&] {
        if (screen()) {
            screen()->model().chat().talkback()->setPressed(true);
            screen()->model().chat().talkback()->requestTurn("Bench");
        }
        child.markers.mark("talkback");
        say("talkback");
    });
    script.after(2s, [&] {
        if (screen()) screen()->model().chat().talkback()->setPressed(false);
    });
    script.after(3s, [&] { child.finish(mode + " / viewer"); });
    script.run();
    return child.app.exec();
}

// The child's command behind the words of the environment variable `name` when it is set
// (e.g. a profiler: "valgrind --tool=callgrind --collect-atstart=no ..."), for a look at what
// one instance does; its heartbeat figures then say nothing.
std::vector<std::string> wrapped(const char* name, std::vector<std::string> command)
{
    const char* prefix = std::getenv(name);
    if (!prefix) return command;
    std::vector<std::string> words;
    std::istringstream in(prefix);
    for (std::string word; in >> word;) words.push_back(word);
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

struct Daemons {
    pid_t pipewire = 0;
    pid_t keyring = 0;
};

// Both children of one run, their figures printed as they come.
void runMode(const char* program, const char* mode, const std::vector<std::string>& cameraEnvironment,
             const std::vector<std::string>& viewerEnvironment, const Daemons& daemons)
{
    const bool frozenKeyring = std::strcmp(mode, "keyring frozen") == 0;
    const bool frozenPipeWire = std::strcmp(mode, "PipeWire frozen 3 s") == 0;
    test::TemporaryDirectory markers;
    if (frozenKeyring) ::kill(daemons.keyring, SIGSTOP);
    test::ChildProcess::Options options;
    options.stdoutPipe = true;
    options.quiet = !std::getenv("VELMORA_BENCH_STALL_STACKS");
    options.environment = cameraEnvironment;
    options.environment.push_back("VELMORA_BENCH_MARKERS=" + markers.path().string());
    test::ChildProcess camera({program, "camera", mode}, options);
    std::unique_ptr<test::ChildProcess> viewer;
    int reported = 0;
    bool cameraDone = false;
    const auto deadline = Clock::now() + 300s;
    std::optional<Clock::time_point> thawAt; // PipeWire's, while it is frozen
    while (reported < 2 && Clock::now() < deadline) {
        if (thawAt && Clock::now() >= *thawAt) {
            ::kill(daemons.pipewire, SIGCONT);
            thawAt.reset();
        }
        for (test::ChildProcess* child : {cameraDone ? nullptr : &camera, viewer.get()}) {
            if (!child) continue;
            const auto line = child->readLine(20ms);
            if (!line) {
                if (const auto status = child->wait(0ms)) {
                    std::printf("%-22s the %s ended early (wait status %d)\n", mode, child == &camera ? "camera" : "viewer", *status);
                    ++reported;
                    if (child == viewer.get()) viewer.reset();
                    else cameraDone = true;
                }
                continue;
            }
            if (*line == "live" || *line == "not live") {
                if (*line == "not live") std::printf("%-22s the share did not go on air\n", mode);
                auto viewerOptions = options;
                viewerOptions.environment = viewerEnvironment;
                viewerOptions.environment.push_back("VELMORA_BENCH_MARKERS=" + markers.path().string());
                viewer = std::make_unique<test::ChildProcess>(wrapped("VELMORA_BENCH_VIEWER_WRAP", {program, "viewer", mode}),
                                                              viewerOptions);
            } else if (*line == "no picture" || *line == "no chat field" || *line == "no send key shown") {
                std::printf("%-22s the viewer: %s\n", mode, line->c_str());
            } else if (*line == "freeze" && frozenPipeWire) {
                // The freeze lasts 3 s while the children's lines are still read: a child
                // whose output pipe filled meanwhile would wait in its log writes, a stall
                // of this program's making.
                ::kill(daemons.pipewire, SIGSTOP);
                thawAt = Clock::now() + 3s;
            } else if (line->rfind(mode, 0) == 0) {
                std::printf("%s\n", line->c_str());
                std::fflush(stdout);
                ++reported;
                if (child == viewer.get()) viewer.reset(); // its figures are in; it ends
                else cameraDone = true;
            } else if (!options.quiet) {
                std::fprintf(stderr, "%s: %s\n", child == &camera ? "camera" : "viewer", line->c_str()); // the app's log
            }
        }
    }
    if (thawAt) ::kill(daemons.pipewire, SIGCONT);
    if (reported < 2) std::printf("%-22s no figures from %s (a child ended or took too long)\n", mode, reported ? "one child" : "either child");
    camera.stop(SIGKILL, std::chrono::seconds(5));
    if (viewer) viewer->stop(SIGKILL, std::chrono::seconds(5));
    if (frozenKeyring) ::kill(daemons.keyring, SIGCONT);
    // The relay lets the stopped camera's stream go once SRT finds the peer gone (5 s idle).
    std::this_thread::sleep_for(8s);
}

// The local stack on loopback, as scripts/run starts it: the SRT relay on 8890, the messaging
// server and the web API (with a certificate of its own), stopped when this goes.
class LocalStack {
public:
    explicit LocalStack(const std::filesystem::path& folder)
    {
        const std::string cert = (folder / "cert.pem").string(), key = (folder / "key.pem").string();
        const std::string openssl = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 -addext "
                                    "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(openssl.c_str()) != 0) return;
        const std::string support = std::string(VELMORA_BINARY_DIR) + "/tests/support/";
        test::ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true; // the stand-ins serve until their standard input closes
        relay_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{support + "srt/velmora-srt-relay", "--srt-port", "8890"}, options);
        ably_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{support + "ably/ably-standin"}, options);
        // The code resolves to the share's stream and to the room its camera joins.
        const std::string resolved = R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456",)"
                                     R"("streamPath":"kivo-camera/acme/cam-a/live","chatRoom":"acme/live"})";
        webapi_ = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{support + "webapi/velmora-webapi-standin", "--cert", cert, "--key", key, "--always", "resolve",
                                     "200", resolved},
            options);
        const auto portOf = [](test::ChildProcess& child, const std::string& prefix) {
            for (auto line = child.readLine(15s); line; line = child.readLine(15s))
                if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
            return std::string();
        };
        if (portOf(*relay_, "srt=").empty()) return;
        const std::string ablyPort = portOf(*ably_, "port "), webPort = portOf(*webapi_, "port ");
        if (ablyPort.empty() || webPort.empty()) return;
        environment = {"VELMORA_INGEST_HOST=127.0.0.1", "VELMORA_PLAYBACK_HOST=127.0.0.1", "VELMORA_WEB_HOST=127.0.0.1:" + webPort,
                       "VELMORA_EXTRA_CA_FILE=" + cert, "VELMORA_ABLY_ENDPOINT=ws://127.0.0.1:" + ablyPort,
                       "VELMORA_ABLY_KEY=vStand.kTest1:" + std::string(43, 's')};
    }
    ~LocalStack()
    {
        for (auto* child : {relay_.get(), ably_.get(), webapi_.get()})
            if (child) child->stop(SIGTERM, std::chrono::seconds(5));
    }
    /// The app's settings for the stack; empty when it did not start.
    std::vector<std::string> environment;

private:
    std::unique_ptr<test::ChildProcess> relay_, ably_, webapi_;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "camera") == 0) return cameraSession(argc, argv, argv[2]);
    if (argc > 2 && std::strcmp(argv[1], "viewer") == 0) return viewerSession(argc, argv, argv[2]);
    // The relay's port is 8890, as in the scenario tests: the run takes a network namespace of
    // its own so that it meets no other relay on the machine.
    if (!std::getenv("VELMORA_BENCH_NAMESPACE")) {
        ::setenv("VELMORA_BENCH_NAMESPACE", "1", 1);
        std::vector<char*> command{const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>("sh"),
                                   const_cast<char*>("-c"), const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\"")};
        for (int i = 0; i < argc; ++i) command.push_back(argv[i]);
        command.push_back(nullptr);
        ::execvp("unshare", command.data());
        std::fprintf(stderr, "bench_gui_stall: no private network namespace (unshare -n): %s\n", std::strerror(errno));
        return 1;
    }

    test::XvfbServer xvfb(1024, 768 * 2);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "bench_gui_stall: no Xvfb: %s\n", xvfb.failure().c_str());
        return 1;
    }
    if (auto why = test::PrivateKeyring::unavailableReason(); !why.empty()) {
        std::fprintf(stderr, "bench_gui_stall: no keyring: %s\n", why.c_str());
        return 1;
    }
    auto keyring = test::PrivateKeyring::start();
    if (!keyring) {
        std::fprintf(stderr, "bench_gui_stall: the private keyring did not start\n");
        return 1;
    }
    test::PrivatePipeWire pipewire;
    if (!pipewire.failure().empty()) {
        std::fprintf(stderr, "bench_gui_stall: no private PipeWire: %s\n", pipewire.failure().c_str());
        return 1;
    }
    auto devices = test::publishSyntheticDevices({"--camera", "velmora-bench-camera-a:Bench Camera A", "--camera",
                                                  "velmora-bench-camera-b:Bench Camera B", "--microphone",
                                                  "velmora-bench-mic-a:Bench Microphone A", "--microphone",
                                                  "velmora-bench-mic-b:Bench Microphone B"});
    if (!devices) {
        std::fprintf(stderr, "bench_gui_stall: the synthetic devices did not start\n");
        return 1;
    }
    test::TemporaryDirectory home, viewerHome;
    LocalStack stack(home.path());
    if (stack.environment.empty()) {
        std::fprintf(stderr, "bench_gui_stall: the local stack (relay, messaging, web API) did not start\n");
        return 1;
    }
    auto appEnvironment = [&](const test::TemporaryDirectory& folder) {
        const std::string defaults = (folder / "defaults.json").string();
        std::ofstream(defaults) << R"({"velmora.macPermissionsSetupComplete": true})";
        std::filesystem::create_directories(folder / "runtime");
        std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
        std::vector<std::string> environment{"DISPLAY=" + xvfb.display(), "QT_QPA_PLATFORM=xcb",
                                             "VELMORA_BENCH_XSERVER_PID=" + std::to_string(xvfb.pid()),
                                             "VELMORA_DEFAULTS_FILE=" + defaults, "HOME=" + folder.path().string()};
        environment.insert(environment.end(), stack.environment.begin(), stack.environment.end());
        return environment;
    };
    auto camera = appEnvironment(home);
    camera.push_back("DBUS_SESSION_BUS_ADDRESS=" + keyring->busAddress());
    // The viewer is a second instance, as scripts/run --profile makes one: its own settings and
    // runtime folder, no keyring (its session stays in memory), the same PipeWire.
    auto viewer = appEnvironment(viewerHome);
    viewer.push_back("XDG_RUNTIME_DIR=" + (viewerHome / "runtime").string());
    viewer.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (viewerHome / "no-bus").string());
    if (const char* pw = std::getenv("PIPEWIRE_RUNTIME_DIR")) viewer.push_back(std::string("PIPEWIRE_RUNTIME_DIR=") + pw);
    else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) viewer.push_back(std::string("PIPEWIRE_RUNTIME_DIR=") + runtime);
    const Daemons daemons{pipewire.daemonPid(), keyring->daemonPid()};
    // VELMORA_BENCH_MODE runs one of them alone.
    const char* only = std::getenv("VELMORA_BENCH_MODE");
    for (const char* mode : {"normal", "PipeWire frozen 3 s", "keyring frozen"})
        if (!only || std::strcmp(only, mode) == 0) runMode(argv[0], mode, camera, viewer, daemons);
    devices->stop(SIGTERM);
    return 0;
}
