// velmora-av, the installer "Velmora AV": one window over the one installer of the run.
// Launch arguments: "--velmora-postinstall" (activate the camera service and come to the
// front), "--velmora-uninstall" (remove everything, unless the first is given too) and
// "--velmora-allow-downgrade" (let this version's camera service replace a newer one).
#include "base/MainQueue.h"
#include "installer/app/view/ContentView.h"
#include "installer/model/SocketAudioHelperPort.h"
#include "installer/model/SystemctlServiceManager.h"
#include "installer/model/VirtualDeviceInstaller.h"

#include <QApplication>

#include <algorithm>
#include <filesystem>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    app.setApplicationName("Velmora AV");
    velmora::MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });

    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    velmora::VirtualDeviceInstaller::Environment environment;
    environment.locations = velmora::InstallerLocations::forUser(program, VELMORA_INSTALL_PREFIX);
    environment.services = std::make_shared<velmora::SystemctlServiceManager>();
    environment.helper = std::make_shared<velmora::SocketAudioHelperPort>(environment.locations.helperSocket);
    environment.arguments.assign(argv + 1, argv + argc);
    environment.allowsDowngrade =
        std::find(environment.arguments.begin(), environment.arguments.end(),
                  velmora::VirtualDeviceInstaller::allowDowngradeArgument) != environment.arguments.end();

    QWidget* window = nullptr;
    environment.bringToFront = [&window] {
        if (!window) return;
        window->raise();
        window->activateWindow();
    };
    auto installer = velmora::VirtualDeviceInstaller::make(std::move(environment));
    velmora::ContentView view(installer);
    window = &view;
    view.setWindowTitle("Velmora AV");
    view.setMinimumSize(760, 520);
    view.show();
    return app.exec();
}
