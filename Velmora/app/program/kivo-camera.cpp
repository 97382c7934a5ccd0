// kivo-camera, the app: one window over the app's object graph. A link given as the only
// argument (velmora-camera://watch/<code>, velmora-camera://join/<code>, a share link) goes
// to the running app when there is one, which then comes forward; this launch then exits.
#include "Velmora/app/AppObjects.h"
#include "Velmora/app/AppWindow.h"
#include "Velmora/app/KIVOCameraApp.h"
#include "Velmora/app/SingleInstance.h"
#include "Velmora/platform/CaptureAuthorization.h"
#include "Velmora/platform/CaptureDeviceProvider.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/portal/PortalCaptureAuthorization.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/SwapLog.h"

#include <QApplication>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    using namespace velmora;
    const std::string link = argc > 1 ? argv[1] : "";
    QApplication application(argc, argv);
    application.setApplicationName("KIVO Camera");
    application.setDesktopFileName("kivo-camera");

    auto socket = SingleInstance::socketPath();
    if (socket && SingleInstance::handOver(*socket, link)) {
        log::line("[App] handed over to the running app");
        return 0;
    }

    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
    if (auto provider = PipeWireCaptureProvider::connect()) CaptureDeviceProvider::setShared(*provider);
    else log::line("[App] no PipeWire: " + provider.error().message);
    CaptureAuthorization::setShared(std::make_shared<PortalCaptureAuthorization>());

    int rc = 0;
    {
        AppObjects objects;
        AppWindow window(objects.app(), objects.screens());
        window.setWindowTitle("KIVO Camera");
        SingleInstance instance;
        if (socket) {
            if (auto listening = instance.listen(*socket); !listening)
                log::line("[App] links from later launches will not arrive: " + listening.error().message);
        }
        instance.onLink = [&](const std::string& received) {
            window.comeForward();
            if (!received.empty()) objects.app().openURL(received);
        };
        window.show();
        objects.app().start();
        if (!link.empty()) objects.app().openURL(link);
        log::line("[App] window shown");
        rc = application.exec();
    }
    // Lines still waiting for the disk reach the swap log before the process ends.
    flushSwapLog();
    return rc;
}
