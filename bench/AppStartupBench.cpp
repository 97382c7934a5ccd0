// Cold start of the app against the smallest Qt program doing the same, each a fresh process
// on a private Xvfb and a private PipeWire with the synthetic camera:
//   entry:  process start to the first drawn frame of the entry screen (the app's object graph
//           and window) against a bare 1000 x 680 QWidget's first paint;
//   camera: process start to the first camera picture drawn by the app's camera screen (the
//           object graph and window with a share already made: the dark cover, the camera's
//           start-up, then CameraScreen with its preview) against a QWidget that opens the
//           same camera straight from the PipeWire provider and paints its luma plane.
// Each is run several times, alternating, and the medians are compared (goal: within 1.5x). The
// references are programs of their own (AppStartupMinimalWindow.cpp links Qt alone,
// AppStartupMinimalCamera.cpp Qt and the PipeWire provider), so they load none of the libraries
// the app's binary carries.
// The children print "drawn" when their first frame is on screen; the parent times from the
// fork to that line.
#include "Velmora/app/AppObjects.h"
#include "Velmora/app/AppWindow.h"
#include "Velmora/app/CameraApp.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "Velmora/platform/DesktopCaptureDevices.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraScreen.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "base/MainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XvfbServer.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

void drawn()
{
    std::printf("drawn\n");
    std::fflush(stdout);
    std::_Exit(0); // the measurement is over; tearing down is not part of it
}

void useMainQueue()
{
    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
}

// Reports once `painted()` holds, checked on every turn of the event loop.
void reportWhen(std::function<bool()> painted)
{
    auto* timer = new QTimer(QCoreApplication::instance());
    timer->setInterval(1);
    QObject::connect(timer, &QTimer::timeout, [painted = std::move(painted)] {
        if (painted()) drawn();
    });
    timer->start();
}

class FirstPaint : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) QTimer::singleShot(0, [] { drawn(); });
        return QObject::eventFilter(watched, event);
    }
};

int childEntry(int argc, char** argv)
{
    QApplication app(argc, argv);
    useMainQueue();
    AppObjects objects;
    AppWindow window(objects.app(), objects.screens());
    // The window is made with its screen inside: the first paint of any of its widgets is
    // the entry screen's first frame (opaque children spare their parents the paint).
    FirstPaint filter;
    window.installEventFilter(&filter);
    for (QWidget* child : window.findChildren<QWidget*>()) child->installEventFilter(&filter);
    window.show();
    objects.app().start();
    return app.exec();
}

int childCamera(int argc, char** argv)
{
    QApplication app(argc, argv);
    useMainQueue();
    auto provider = connectDesktopCaptureDevices();
    if (!provider) return 2;
    CaptureDeviceProvider::setShared(*provider);
    AppObjects objects;
    // A share already made (nothing reaches a service: the hosts point at a closed port).
    objects.deviceSession().adoptShareRecord(test::openShareRecord());
    AppWindow window(objects.app(), objects.screens());
    window.show();
    objects.app().start();
    reportWhen([&window] {
        auto* screen = dynamic_cast<CameraScreen*>(window.screen());
        if (!screen) return false;
        return static_cast<CameraPreviewLayer::PreviewWidget*>(screen->view().picture())->paintedFrames() > 0;
    });
    return app.exec();
}

// `mode` empty: a program of its own (the references), run without arguments.
double runChild(const std::string& program, const char* mode, const std::vector<std::string>& environment)
{
    test::ChildProcess::Options options;
    options.stdoutPipe = true;
    options.environment = environment;
    const auto start = Clock::now();
    std::vector<std::string> command{program};
    if (*mode != '\0') command.emplace_back(mode);
    test::ChildProcess child(command, options);
    for (;;) {
        const auto line = child.readLine(std::chrono::seconds(60));
        if (!line) return -1;
        if (*line == "drawn") break;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    child.stop(SIGKILL, std::chrono::seconds(5));
    return ms;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "child-entry") == 0) return childEntry(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "child-camera") == 0) return childCamera(argc, argv);

    test::XvfbServer xvfb(1024, 768);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "bench_app_startup: no Xvfb: %s\n", xvfb.failure().c_str());
        return 1;
    }
    test::PrivatePipeWire pipewire;
    if (!pipewire.failure().empty()) {
        std::fprintf(stderr, "bench_app_startup: no private PipeWire: %s\n", pipewire.failure().c_str());
        return 1;
    }
    auto devices = test::publishSyntheticDevices(
        {"--camera", "velmora-synthetic-camera:Velmora Synthetic Camera", "--microphone", "velmora-synthetic-mic:Velmora Synthetic Microphone"});
    if (!devices) {
        std::fprintf(stderr, "bench_app_startup: the synthetic camera did not start\n");
        return 1;
    }
    test::TemporaryDirectory home;
    const std::string defaults = (home / "defaults.json").string();
    std::ofstream(defaults) << R"({"velmora.macPermissionsSetupComplete": true})";
    std::filesystem::create_directories(home / "runtime");
    std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
    const std::vector<std::string> environment{
        "DISPLAY=" + xvfb.display(), "QT_QPA_PLATFORM=xcb", "VELMORA_DEFAULTS_FILE=" + defaults,
        "HOME=" + home.path().string(), "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string(),
        // Nothing leaves the machine: the services the app would reach sit on a closed port.
        "VELMORA_ABLY_ENDPOINT=ws://127.0.0.1:9", "VELMORA_WEB_HOST=127.0.0.1:9", "VELMORA_INGEST_HOST=127.0.0.1",
        "VELMORA_PLAYBACK_HOST=127.0.0.1"};

    const int runs = 7;
    struct Pair {
        const char* name;
        const char* app;
        const char* reference; // a program of its own
    };
    const Pair pairs[] = {{"entry screen, first drawn frame", "child-entry", VELMORA_MINIMAL_WINDOW},
                          {"camera screen, first camera picture", "child-camera", VELMORA_MINIMAL_CAMERA}};
    for (const Pair& p : pairs) {
        std::vector<double> app, reference;
        runChild(argv[0], p.app, environment); // warms the page cache for both
        runChild(p.reference, "", environment);
        for (int i = 0; i < runs; ++i) {
            app.push_back(runChild(argv[0], p.app, environment));
            reference.push_back(runChild(p.reference, "", environment));
        }
        const double a = median(app);
        const double r = median(reference);
        std::printf("%-38s app %8.1f ms   minimal Qt %8.1f ms   ratio %.2f (goal <= 1.5)\n", p.name, a, r, r > 0 ? a / r : 0);
    }
    devices->stop(SIGTERM);
    return 0;
}
