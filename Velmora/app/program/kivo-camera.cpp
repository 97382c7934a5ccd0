// kivo-camera, the app: one window over the app's object graph. A link given as the only
// argument (velmora-camera://watch/<code>, velmora-camera://join/<code>, a share link) goes
// to the running app when there is one, which then comes forward; this launch then exits.
#include "Velmora/app/AppObjects.h"
#include "Velmora/app/AppWindow.h"
#include "Velmora/app/CameraApp.h"
#include "Velmora/app/DesktopDisplaySettings.h"
#include "Velmora/app/MainQueueShutdown.h"
#include "Velmora/app/SingleInstance.h"
#include "Velmora/platform/CaptureAuthorization.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "Velmora/platform/DesktopCaptureDevices.h"
#include "Velmora/platform/portal/DesktopPortalConnection.h"
#include "Velmora/platform/portal/PortalCaptureAuthorization.h"
#include "VelmoraRecording/RecordingFinisher.h"
#include "base/Clock.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"
#include "base/SwapLog.h"
#include "base/ThreadsAtExit.h"
#include "base/UserDefaults.h"

#include <QApplication>
#include <QSocketNotifier>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

int quitPipe[2] = {-1, -1};
// When a signal asked the app to quit; the log tells how long the quit took.
std::optional<std::chrono::steady_clock::time_point> quitAsked;

// TERM, INT and HUP close the window the ordinary way, so the exit path runs.
void requestQuit(int)
{
    const char byte = 1;
    (void)!::write(quitPipe[1], &byte, 1);
}

// The app, from its claim of the instance to the end of what it made; the Qt application
// outlives it (main ends that), and so do the process's own workers until main ends them.
int runApp(QApplication& application, const std::string& link)
{
    using namespace velmora;

    // Settings live only in the user's own folder; without one the app does not start.
    if (auto settings = UserDefaults::standardPath(); !settings) {
        log::error("[App] " + settings.error().message);
        return 1;
    }
    auto socket = SingleInstance::socketPath();
    // Claimed before anything else: of two launches however close together, one runs and the
    // other hands its link over once the first listens.
    SingleInstance instance;
    if (socket) {
        if (auto claimed = instance.claim(*socket); !claimed) {
            if (claimed.error().code != 2) {
                log::line("[App] could not claim the instance: " + claimed.error().message);
            } else if (SingleInstance::handOverWhenListening(*socket, link)) {
                log::line("[App] handed over to the running app");
                return 0;
            } else {
                log::line("[App] the running app did not take the hand-over");
                return 0;
            }
        }
    }

    if (::pipe2(quitPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) std::signal(signal, requestQuit);
        auto* notifier = new QSocketNotifier(quitPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
            quitAsked = std::chrono::steady_clock::now();
            QCoreApplication::quit();
        });
    }
    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
    // The process's one PipeWire connection; everything that speaks to PipeWire shares it. It
    // connects in the background so that the window shows at once, also while the daemon is
    // slow or frozen: cameras and microphones arrive as devices plugged in.
    auto mediaGraph = startDesktopMediaGraph([](const std::string& why) { log::line("[App] no PipeWire: " + why); });
    // Without a connection (the reason is told above) the empty provider stays: no devices.
    if (auto provider = connectDesktopCaptureDevices()) CaptureDeviceProvider::setShared(*provider);
    auto portal = std::make_shared<DesktopPortalConnection>();
    CaptureAuthorization::setShared(std::make_shared<PortalCaptureAuthorization>(portal));
    // The desktop's reduce-motion wish, asked in the background and applied when it answers
    // (motion stays on until then), so a portal slow to answer does not hold up the window.
    DesktopDisplaySettings display(*portal);
    display.addObserver([&display] {
        log::line(display.current().reduceMotion ? "[App] reduce motion on" : "[App] reduce motion off");
    });

    int rc = 0;
    {
        AppObjects objects;
        objects.reduceMotion = [&display] { return display.current().reduceMotion; };
        objects.watchMotion = [&display](std::function<void()> changed) -> std::function<void()> {
            const int token = display.addObserver(std::move(changed));
            return [&display, token] { display.removeObserver(token); };
        };
        AppWindow window(objects.app(), objects.screens());
        window.setWindowTitle("KIVO Camera");
        window.setCloseGuard(objects.closeGuard());
        if (socket) {
            if (auto listening = instance.listen(*socket); !listening)
                log::line("[App] links from later launches will not arrive: " + listening.error().message);
        }
        instance.onLink = [&](const std::string& received) {
            log::line(received.empty() ? "[App] a later launch asked for the window"
                                       : "[App] a later launch handed over a link");
            window.comeForward();
            if (!received.empty()) objects.app().openURL(received);
        };
        window.show();
        objects.app().start();
        if (!link.empty()) objects.app().openURL(link);
        log::line("[App] window shown");
        rc = application.exec();
        instance.onLink = nullptr; // the window goes with this scope
    }
    // What the studio takes still had to do when their controller went (an end being staged,
    // a local copy being written) finishes before the process ends; the window is gone.
    if (RecordingFinisher::shared().unfinished() > 0) {
        log::line("[App] finishing the studio takes' remaining work");
        if (RecordingFinisher::shared().waitUntilFinished(std::chrono::minutes(5))) log::line("[App] studio takes finished");
        else log::line("[App] studio takes still unfinished at exit: the next start resumes them");
    }
    dropPendingMainQueueWork();
    // What was set last (a name typed just before quitting) reaches the file.
    UserDefaults::standard().flush();
    // Lines still waiting for the disk reach the swap log before the process ends.
    flushSwapLog();
    // What the platform's shared entries hold goes with the objects that made it, in the
    // reverse of their starts: the capture provider (its PipeWire streams and its follower),
    // the portal's authorisation (the portal's bus thread), then, as this function's locals go,
    // the portal and the PipeWire connection (its loop and data threads).
    CaptureDeviceProvider::setShared(nullptr);
    CaptureAuthorization::setShared(nullptr);
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace velmora;
    const std::string link = argc > 1 ? argv[1] : "";
    int rc = 0;
    {
        QApplication application(argc, argv);
        application.setApplicationName("KIVO Camera");
        application.setDesktopFileName("kivo-camera");
        // The clock first: its timer thread paces the workers made later, so it ends after them.
        (void)Clock::system();
        rc = runApp(application, link);
        // The process's own workers (shared queues, the clock's timers, libsrt's collector),
        // newest first; what their last work posts to the main thread is dropped with the rest.
        processEnd::runAll();
        dropPendingMainQueueWork();
        // Qt's own threads (its D-Bus connection's among them) end with the application.
    }
    if (quitAsked) {
        const auto took = std::chrono::steady_clock::now() - *quitAsked;
        log::line("[App] ended " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                  " ms after the quit was asked");
    }
    // Registered last, so that it runs first as exit begins: the app's tests check that no
    // thread of ours is left running while the statics go.
    reportThreadsAtExitWhenAsked();
    return rc;
}
