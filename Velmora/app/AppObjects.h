// The app's object graph for one run: the model objects that live for the whole run
// (CameraManager, CameraAblyController, DeviceSession, TwoWayCamera, RecordingController), the
// capture fan-out behind the controller, the studio takes over the recording controller (the
// camera controller follows the camera's recording with them, the camera screen's record key
// starts and ends them, a plate on the camera screen says their state, and closing the window
// asks about a take that records), the shell's rules
// (CameraApp) and the ScreenFactory the window makes its screens with: the permissions
// and entry screens, the camera screen (CameraScreen over the controller, its talkback, the
// capture fan-out and the app's TwoWayCamera) and the viewer screen (WatchScreen with the
// standard environment and the same TwoWayCamera).
//
// It makes the shared settings store write behind (the window never waits on the disk), and
// Qt's global thread pool make its threads ahead, off the GUI thread, and keep them.
//
// Main thread only; made after the Qt application and the main-queue executor.
#pragma once

#include "Velmora/app/AppWindow.h"
#include "Velmora/app/ScreenFactory.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CallGuestMedia;
class CameraAblyController;
class CameraClipKeeper;
class CameraManager;
class CaptureCoordinatorContext;
class DeviceHotPlugNotifier;
struct DesktopScreenCapture;
class ScreenCapture;
class DeviceRecordStore;
class DeviceSession;
class FileManagerSelection;
class CameraApp;
class BackgroundKeyring;
class LiveSessionServices;
class RecordingController;
class RecordingControllerTakes;
class StudioTakeStatusView;
class TwoWayCamera;

class AppObjects {
public:
    AppObjects();
    ~AppObjects();
    AppObjects(const AppObjects&) = delete;
    AppObjects& operator=(const AppObjects&) = delete;

    CameraApp& app() { return *app_; }
    DeviceSession& deviceSession() { return *deviceSession_; }
    CameraManager& cameraManager() { return *cameraManager_; }
    CameraAblyController& ablyController() { return *ablyController_; }
    RecordingController& recording() { return *recording_; }
    /// The window's screens: the entry screens of the shell, and the camera and viewer screens.
    ScreenFactory screens();
    /// Whether the desktop asks for no motion, read as each screen is made (none: motion).
    std::function<bool()> reduceMotion;
    /// Calls its argument on the main thread each time the desktop's motion wish changes, and
    /// returns what stops that; the screens on show follow the change (none: it never changes).
    std::function<std::function<void()>(std::function<void()>)> watchMotion;
    /// What closing the window asks about: the studio take or the camera clip recording now.
    AppWindow::CloseGuard closeGuard();

private:
    std::shared_ptr<BackgroundKeyring> keyring_;
    std::optional<std::string> storageNotice_; // told before the app existed
    std::unique_ptr<DeviceRecordStore> store_;
    std::unique_ptr<DeviceSession> deviceSession_;
    std::unique_ptr<CameraManager> cameraManager_;
    std::shared_ptr<CameraClipKeeper> clips_; // the camera clips' recorder, offers and leftovers
    // Stream recordings shown in the file manager; its end stops a call to a hung bus at once.
    std::shared_ptr<FileManagerSelection> fileManager_;
    std::shared_ptr<CaptureCoordinatorContext> capture_;
    // The screen as the stream's source: the session's backend and picker (outliving the
    // capture over them), and the one screen capture the controller and camera screen share.
    std::unique_ptr<DesktopScreenCapture> screenDesktop_;
    std::shared_ptr<ScreenCapture> screenCapture_;
    std::shared_ptr<RecordingController> recording_;
    std::shared_ptr<RecordingControllerTakes> studioTakes_;
    // The camera screen on show's take plate (none without one), told every change of the take.
    std::shared_ptr<QPointer<StudioTakeStatusView>> takeStatus_ = std::make_shared<QPointer<StudioTakeStatusView>>();
    std::shared_ptr<DeviceHotPlugNotifier> hotPlug_; // cameras and microphones plugged in or out
    std::unique_ptr<CameraAblyController> ablyController_;
    std::shared_ptr<TwoWayCamera> conversation_;
    std::unique_ptr<LiveSessionServices> services_;
    std::unique_ptr<CameraApp> app_;
    // The media of a viewer's accepted join (this app as a call's guest); stopped first.
    std::shared_ptr<CallGuestMedia> guestMedia_;
};

} // namespace velmora
