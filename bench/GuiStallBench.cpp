// The app's GUI event-loop latency over a scripted session, against one frame at 60 Hz.
//
// A child process runs the app's object graph and window (as the app does) on a private Xvfb,
// a private PipeWire with two synthetic cameras and microphones, and a private keyring (the
// real gnome-keyring-daemon) on its session bus; the services the app would reach sit on a
// closed port. A 1 ms heartbeat timer on the main queue records how late each beat comes. The
// script: a share (an open share record adopted, the camera screen and its camera start),
// then, with the heartbeat counted: the message sheet opened and a name of 200 characters
// typed key by key, the camera switched, the microphone switched, and a few seconds to settle.
// Three runs: normal; the PipeWire daemon frozen (SIGSTOP) for 3 s from the camera switch
// on; the keyring daemon frozen for the whole run. Each prints the heartbeat's maximum and p99
// lateness and the beats later than 16 ms (goal: none). VELMORA_BENCH_STALL_STACKS=1 prints
// the main thread's stack at each stall (gdb stops the process meanwhile: no figures then).
// Each run also splits the time of its late beats by what the main thread did meanwhile, from
// the kernel's per-thread scheduler figures: ran (our code, or Qt's, on the CPU), queued
// (ready but waiting for a CPU: the machine's load) and blocked (asleep in a call: waiting
// on the X server, a lock or another process).
#include "Velmora/app/AppObjects.h"
#include "Velmora/app/AppWindow.h"
#include "Velmora/app/CameraApp.h"
#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "Velmora/platform/DesktopCaptureDevices.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraMessageSheet.h"
#include "Velmora/ui/camera/CameraScreen.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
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
#include <functional>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
            if (counting_) {
                const double late = std::chrono::duration<double, std::milli>(now - last_).count() - 1.0;
                late_.push_back(late);
                if (late > 16.0) {
                    const double ran = (sched.ranNs - lastSched_.ranNs) / 1e6;
                    const double queued = (sched.queuedNs - lastSched_.queuedNs) / 1e6;
                    ran_ += ran;
                    queued_ += queued;
                    blocked_ += std::max(0.0, late + 1.0 - ran - queued);
                }
            }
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
    }
    void print(const char* mode, const std::string& note = {})
    {
        std::vector<double> late = late_;
        std::sort(late.begin(), late.end());
        const double max = late.empty() ? 0 : late.back();
        const double p99 = late.empty() ? 0 : late[std::min(late.size() - 1, late.size() * 99 / 100)];
        const auto over = std::count_if(late.begin(), late.end(), [](double ms) { return ms > 16.0; });
        std::printf("%-22s beats %6zu   max %8.1f ms   p99 %6.2f ms   over 16 ms: %ld   (goal: none)   load %s"
                    "   late beats: ran %.0f ms, queued %.0f ms, blocked %.0f ms   %s\n",
                    mode, late.size(), max, p99, static_cast<long>(over), bench::loadAverage().c_str(), ran_, queued_,
                    blocked_, note.c_str());
        std::fflush(stdout);
    }

private:
    // The main thread's time on a CPU and waiting for one (/proc/thread-self/schedstat, ns).
    struct Sched {
        double ranNs = 0;
        double queuedNs = 0;
    };
    Sched readSched()
    {
        if (schedFd_ < 0) schedFd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        char text[128] = {};
        if (schedFd_ < 0 || ::pread(schedFd_, text, sizeof text - 1, 0) <= 0) return {};
        Sched s;
        (void)!std::sscanf(text, "%lf %lf", &s.ranNs, &s.queuedNs);
        return s;
    }

    int schedFd_ = -1;
    Sched lastSched_;
    double ran_ = 0, queued_ = 0, blocked_ = 0;
    QTimer timer_;
    Clock::time_point last_;
    bool counting_ = false;
    std::vector<double> late_;
};

// With VELMORA_BENCH_STALL_STACKS set: a thread that prints the main thread's stack (through
// gdb) whenever the heartbeat has not beaten for 100 ms, once per stall, to find who waits.
void watchStalls(const std::atomic<std::int64_t>& lastBeat)
{
    if (!std::getenv("VELMORA_BENCH_STALL_STACKS")) return;
    std::thread([&lastBeat] {
        std::int64_t reported = -1;
        for (;;) {
            std::this_thread::sleep_for(20ms);
            const std::int64_t beat = lastBeat.load();
            const auto now = Clock::now().time_since_epoch() / 1ms;
            if (beat == 0 || now - beat < 100 || beat == reported) continue;
            reported = beat;
            const std::string command = "gdb -batch -p " + std::to_string(::getpid()) +
                                        " -ex 'thread apply 1 bt 40' 2>/dev/null | grep -E '^#' 1>&2";
            std::fprintf(stderr, "--- stall of %lld ms so far:\n", static_cast<long long>(now - beat));
            (void)!std::system(command.c_str());
        }
    }).detach();
}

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
            if (next_ < steps_.size() && steps_[next_].first()) steps_[next_++].second();
            const double took = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
            if (took > slowestMs_) {
                slowestMs_ = took;
                slowest_ = step;
            }
        });
        timer->start();
    }

    /// The step whose tick took longest so far (the script's own share of the stalls).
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

int childSession(int argc, char** argv, const char* mode)
{
    QApplication app(argc, argv);
    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
    auto provider = connectDesktopCaptureDevices();
    if (!provider) return 2;
    CaptureDeviceProvider::setShared(*provider);
    Heartbeat heartbeat;
    watchStalls(heartbeat.beat);
    AppObjects objects;
    AppWindow window(objects.app(), objects.screens());
    window.show();
    objects.app().start();

    auto screen = [&window] { return dynamic_cast<CameraScreen*>(window.screen()); };
    // The devices, listed before the heartbeat counts (a listing asks PipeWire).
    std::vector<std::string> cameras, microphones;
    auto other = [](const std::vector<std::string>& ids, const std::optional<std::string>& current) {
        for (const auto& id : ids)
            if (id != current) return id;
        return std::string();
    };
    Script script;
    const auto start = Clock::now();
    script.then([&] { return (*provider)->allDevices(CaptureMediaType::video).size() >= 2 || Clock::now() - start > 30s; },
                [&] {
                    for (const auto& device : (*provider)->allDevices(CaptureMediaType::video)) cameras.push_back(device->uniqueID());
                    for (const auto& device : (*provider)->allDevices(CaptureMediaType::audio)) microphones.push_back(device->uniqueID());
                    heartbeat.count(true); // from the share on
                    objects.deviceSession().adoptShareRecord(test::openShareRecord());
                });
    script.then(
        [&] {
            auto* s = screen();
            return s && static_cast<CameraPreviewLayer::PreviewWidget*>(s->view().picture())->paintedFrames() > 0;
        },
        [&] { screen()->model().press(ControlBarKey::Role::message); });
    int typed = 0;
    auto typeSome = [&] {
        // Key by key, as a user types: one character a step.
        auto* sheet = screen() ? screen()->view().messageSheet() : nullptr;
        if (!sheet) return false;
        QTest::keyClick(sheet->nameField(), char('a' + typed % 26));
        return ++typed >= 200;
    };
    script.after(500ms, [&] {
        say("freeze"); // the parent freezes PipeWire now in that mode
        screen()->model().chooseLocalCamera(other(cameras, screen()->model().inputs().currentCameraID));
    });
    script.after(300ms, [&] {
        screen()->model().chooseLocalMicrophone(other(microphones, screen()->model().inputs().currentMicrophoneID));
    });
    script.then([&] { return typeSome(); }, [] {});
    script.after(4s, [&] {
        heartbeat.count(false);
        heartbeat.print(mode, script.slowest());
        std::_Exit(0); // the measurement is over; tearing down is not part of it
    });
    script.run();
    return app.exec();
}

struct Daemons {
    pid_t pipewire = 0;
    pid_t keyring = 0;
};

void runMode(const char* program, const char* mode, const std::vector<std::string>& environment, const Daemons& daemons)
{
    const bool frozenKeyring = std::strcmp(mode, "keyring frozen") == 0;
    const bool frozenPipeWire = std::strcmp(mode, "PipeWire frozen 3 s") == 0;
    if (frozenKeyring) ::kill(daemons.keyring, SIGSTOP);
    test::ChildProcess::Options options;
    options.stdoutPipe = true;
    options.quiet = !std::getenv("VELMORA_BENCH_STALL_STACKS");
    options.environment = environment;
    test::ChildProcess child({program, "child", mode}, options);
    bool reported = false;
    for (;;) {
        const auto line = child.readLine(std::chrono::seconds(240));
        if (!line) break;
        if (*line == "freeze" && frozenPipeWire) {
            ::kill(daemons.pipewire, SIGSTOP);
            std::this_thread::sleep_for(3s); // the freeze itself
            ::kill(daemons.pipewire, SIGCONT);
            continue;
        }
        if (line->rfind(mode, 0) == 0) {
            std::printf("%s\n", line->c_str());
            reported = true;
            break;
        }
    }
    if (!reported) std::printf("%-22s no figures (the child ended or took too long)\n", mode);
    child.stop(SIGKILL, std::chrono::seconds(5));
    if (frozenKeyring) ::kill(daemons.keyring, SIGCONT);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "child") == 0) return childSession(argc, argv, argv[2]);

    test::XvfbServer xvfb(1024, 768);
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
    test::TemporaryDirectory home;
    const std::string defaults = (home / "defaults.json").string();
    std::ofstream(defaults) << R"({"velmora.macPermissionsSetupComplete": true})";
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    const std::vector<std::string> environment{
        "DISPLAY=" + xvfb.display(), "QT_QPA_PLATFORM=xcb", "VELMORA_DEFAULTS_FILE=" + defaults,
        "HOME=" + home.path().string(), "DBUS_SESSION_BUS_ADDRESS=" + keyring->busAddress(),
        // Nothing leaves the machine: the services the app would reach sit on a closed port.
        "VELMORA_ABLY_ENDPOINT=ws://127.0.0.1:9", "VELMORA_WEB_HOST=127.0.0.1:9", "VELMORA_INGEST_HOST=127.0.0.1",
        "VELMORA_PLAYBACK_HOST=127.0.0.1"};
    const Daemons daemons{pipewire.daemonPid(), keyring->daemonPid()};
    // VELMORA_BENCH_MODE runs one of them alone.
    const char* only = std::getenv("VELMORA_BENCH_MODE");
    for (const char* mode : {"normal", "PipeWire frozen 3 s", "keyring frozen"})
        if (!only || std::strcmp(only, mode) == 0) runMode(argv[0], mode, environment, daemons);
    devices->stop(SIGTERM);
    return 0;
}
