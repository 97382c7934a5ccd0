// The sending computer's main screen: the camera picture with its live chrome, control bar,
// toasts, questions, sheets and settings panel. The app shell makes one from the app's
// long-lived objects and shows it while the device holds a session record:
//
//     CameraScreen::Models models;
//     models.controller = &ablyController;      // required
//     models.session = &deviceSession;          // required
//     models.cameraManager = &cameraManager;    // required
//     models.coordinator = captureCoordinator;  // the capture fan-out (duplex input, mute)
//     models.talkback = talkback;               // may be null
//     models.twoWayCall = appTwoWayCall;        // null: the screen makes its own
//     models.makeShareClient = [] { ... };      // the camera-share API client for share ends
//     models.onSharedSessionEnded = [] { ... }; // the shell returns to its entry screen
//     models.makePermissionsView = [](auto onDone) { return new PermissionsView(..., onDone); };
//     auto* screen = new CameraScreen(models, parent);
//
// Shown, it installs its handlers on the controller (viewer chat becomes operator toasts) and
// picks up a share left ending; taken away by the shell or destroyed, it removes them and
// leaves the call. A minimised window is not a screen that went away: only the scene leaves
// the active state (a call's speaking stops), and nothing is torn down.
//
// The controllers publish no change signals: the screen reads them ten times a second and
// after each of its own actions; the view model acts only on values that changed.
//
// Threads: GUI thread only.
#pragma once

#include "Velmora/calls/CallListeners.h"
#include "Velmora/sessions/CameraShareClient.h"

#include <QWidget>

#include <functional>
#include <memory>

class QTimer;

namespace velmora {

class CameraAblyController;
class CameraAudioStatus;
class CameraCaptureCoordinator;
class CameraControlBridge;
class CameraManager;
class CameraScreenLink;
class CameraScreenModel;
class CameraScreenView;
class Clock;
class DeviceHotPlugNotifier;
class DeviceSession;
class ScreenCapture;
class OpenVoiceController;
class ShareEndFlow;
class StudioTakes;
class TalkbackController;
class TwoWayCamera;
class UserDefaults;

class CameraScreen : public QWidget {
public:
    struct Models {
        CameraAblyController* controller = nullptr;
        DeviceSession* session = nullptr;
        CameraManager* cameraManager = nullptr;
        std::shared_ptr<CameraCaptureCoordinator> coordinator;
        std::shared_ptr<TwoWayCamera> twoWayCall;
        std::shared_ptr<TalkbackController> talkback;
        /// Talkback's status line; when null, the screen reads `talkback`'s own status.
        const CameraAudioStatus* talkbackStatus = nullptr;
        const CameraAudioStatus* openVoiceStatus = nullptr;
        /// Open voice's lines, shown as chips for an open share (may be null).
        std::shared_ptr<OpenVoiceController> voice;
        /// The app's screen capture, for a screen source: its view and chooser (may be null).
        std::shared_ptr<ScreenCapture> screenCapture;
        /// The app's studio takes, the ones the controller follows: the control bar's record key
        /// starts and ends them (null: no record key).
        std::shared_ptr<StudioTakes> studioTakes;
        /// Reports cameras and microphones plugged in or out, for the settings panel (may be null).
        std::shared_ptr<DeviceHotPlugNotifier> hotPlug;
        std::function<CameraShareClient()> makeShareClient;
        std::function<void()> onSharedSessionEnded;
        /// The settings store (the message sheet's name); the user's own when null.
        UserDefaults* defaults = nullptr;
        /// Receives a share link the user passes on (the desktop has no share sheet).
        std::function<QString(const QString& url)> share;
        /// Makes the permissions view (the shell's, above this screen) that the settings panel's
        /// "Permissions" row opens as a sheet; it calls `onDone` when the user is done. Empty:
        /// no such row.
        std::function<QWidget*(std::function<void()> onDone)> makePermissionsView;
        Clock* clock = nullptr;
        /// The desktop asks for no motion (the chrome comes and goes without fading).
        bool reduceMotion = false;
    };

    explicit CameraScreen(Models models, QWidget* parent = nullptr);
    ~CameraScreen() override;

    CameraScreenModel& model() { return *model_; }
    CameraScreenView& view() { return *view_; }
    TwoWayCamera& twoWayCall() { return *models_.twoWayCall; }
    /// Reads the controllers now (the screen also does it on its own ten times a second).
    void refresh();
    /// Follows a change of the desktop's motion wish while the screen shows.
    void setReduceMotion(bool on);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    class EndedMarker;
    void appear();
    void disappear();
    void installHandlers();
    void updatePicture();
    /// A click on the camera picture focuses the camera there, where it can.
    void focusAt(QPoint at);
    /// The window's scene became active (shown, the app active) or not (minimised, hidden).
    void sceneChanged(bool active);

    Models models_;
    std::unique_ptr<EndedMarker> endedMarker_;
    std::unique_ptr<CameraAudioStatus> talkbackLine_;
    std::unique_ptr<ShareEndFlow> shareEnd_;
    std::unique_ptr<CameraScreenLink> link_;
    std::unique_ptr<CameraScreenModel> model_;
    std::unique_ptr<CameraControlBridge> bridge_;
    CameraScreenView* view_;
    QWidget* picture_;
    QTimer* poll_;
    bool shown_ = false;
    bool sceneActive_ = true;
    bool focusUnsupportedLogged_ = false;
    // The call's camera switch and peer-left event, while shown.
    CallSubscription callCamera_;
    CallSubscription peerLeft_;
};

} // namespace velmora
