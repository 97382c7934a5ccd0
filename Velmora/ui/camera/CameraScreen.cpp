#include "Velmora/ui/camera/CameraScreen.h"

#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/capture/CameraDeviceCatalog.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/MicrophoneDeviceOption.h"
#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/sessions/ShareEndFlow.h"
#include "Velmora/sessions/SharingEndedMarker.h"
#include "Velmora/ui/camera/CameraAudioStatus.h"
#include "Velmora/ui/camera/CameraControlBridge.h"
#include "Velmora/ui/camera/CameraScreenLink.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QShowEvent>
#include <QPointer>
#include <QTimer>

namespace velmora {

namespace {

CameraPreviewLayer previewOf(const CameraManager& manager)
{
    CameraPreviewLayer layer;
    layer.session = manager.captureSession();
    layer.cameraID = manager.currentCameraID();
    layer.orientation = CaptureVideoOrientation::landscapeLeft;
    // A front camera's preview shows the person as a mirror does; the stream is not touched.
    layer.isMirrored = manager.currentPosition() == CaptureDevicePosition::front;
    return layer;
}

// Talkback's own status, as the line under the top row.
class TalkbackLine final : public CameraAudioStatus {
public:
    explicit TalkbackLine(std::shared_ptr<TalkbackController> talkback) : talkback_(std::move(talkback)) {}
    std::optional<std::string> statusLine() const override { return talkback_->status(); }
    // Pressing the status switches talkback off for the share (a turn running ends).
    std::optional<std::string> actionHint() const override { return "Disable talkback"; }
    void activate() const override { talkback_->setEnabled(false); }

private:
    std::shared_ptr<TalkbackController> talkback_;
};

} // namespace

class CameraScreen::EndedMarker final : public SharingEndedMarker {
public:
    explicit EndedMarker(CameraAblyController& controller) : controller_(controller) {}
    void markSharingEnded() override { controller_.markSharingEnded(); }

private:
    CameraAblyController& controller_;
};

CameraScreen::CameraScreen(Models models, QWidget* parent) : QWidget(parent), models_(std::move(models))
{
    Clock& clock = models_.clock ? *models_.clock : Clock::system();
    if (!models_.twoWayCall) models_.twoWayCall = TwoWayCamera::create(clock);
    if (!models_.defaults) models_.defaults = &UserDefaults::standard();
    endedMarker_ = std::make_unique<EndedMarker>(*models_.controller);
    CameraAblyController* controller = models_.controller;
    shareEnd_ = std::make_unique<ShareEndFlow>(ShareEndFlow::Dependencies{
        models_.session, endedMarker_.get(), [controller] { return controller->sharingState(); }, models_.makeShareClient, &clock});
    shareEnd_->onSharedSessionEnded = models_.onSharedSessionEnded;
    link_ = std::make_unique<CameraScreenLink>(CameraScreenLink::Objects{controller, models_.session, models_.cameraManager,
                                                                          models_.twoWayCall, models_.coordinator, models_.talkback,
                                                                          shareEnd_.get(), models_.screenCapture,
                                                                          models_.studioTakes});
    // Timer work comes back to this widget's thread through Qt's queue, and not after it died.
    QPointer<CameraScreen> self(this);
    Timer::Executor onGui = [self](std::function<void()> work) {
        QMetaObject::invokeMethod(
            qApp, [self, work = std::move(work)] {
                if (self) work();
            },
            Qt::QueuedConnection);
    };
    model_ = std::make_unique<CameraScreenModel>(CameraScreenModel::Dependencies{&clock, onGui, link_.get()});
    bridge_ = std::make_unique<CameraControlBridge>(CameraControlBridge::Objects{controller, models_.cameraManager, model_.get(), {}});

    CameraScreenView::Parts parts;
    picture_ = previewOf(*models_.cameraManager).makeView();
    parts.picture = picture_;
    parts.devices.cameras = [] {
        std::vector<CameraDeviceChoice> out;
        for (const auto& option : CameraDeviceCatalog::options()) out.push_back({option.id, option.label});
        return out;
    };
    parts.devices.microphones = [] {
        std::vector<CameraDeviceChoice> out;
        for (const auto& option : MicrophoneDeviceOption::available()) out.push_back({option.id, option.label});
        return out;
    };
    parts.devices.hotPlug = models_.hotPlug;
    if (!models_.talkbackStatus && models_.talkback) talkbackLine_ = std::make_unique<TalkbackLine>(models_.talkback);
    parts.talkbackStatus = models_.talkbackStatus ? models_.talkbackStatus : talkbackLine_.get();
    parts.openVoiceStatus = models_.openVoiceStatus;
    parts.defaults = models_.defaults;
    parts.share = models_.share;
    parts.makePermissionsView = models_.makePermissionsView;
    parts.reduceMotion = models_.reduceMotion;
    parts.screenCapture = models_.screenCapture;
    parts.sharedWave = controller->sharedWave();
    parts.voice = models_.voice;
    parts.focusAt = [this](QPoint at) { focusAt(at); };
    view_ = new CameraScreenView(*model_, std::move(parts), this);
    model_->onChange = [this] { view_->refresh(); };

    // The window's scene. Another window taking the focus (Qt's "inactive") leaves it active:
    // the user clicking elsewhere is still in the call. Only a hidden or suspended app, or a
    // minimised window (hideEvent), leaves the scene; coming back refreshes the device lists
    // (a camera plugged in meanwhile is listed at once).
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (!shown_) return;
        if (state == Qt::ApplicationActive) sceneChanged(true);
        else if (state == Qt::ApplicationHidden || state == Qt::ApplicationSuspended) sceneChanged(false);
    });

    poll_ = new QTimer(this);
    poll_->setInterval(100);
    connect(poll_, &QTimer::timeout, this, [this] { refresh(); });
}

CameraScreen::~CameraScreen()
{
    if (shown_) disappear();
    model_->onChange = nullptr;
    // The view draws the model: it goes first.
    delete view_;
}

void CameraScreen::setReduceMotion(bool on)
{
    models_.reduceMotion = on;
    view_->setReduceMotion(on);
}

void CameraScreen::refresh()
{
    if (!shown_) return;
    updatePicture();
    model_->update(link_->read());
    view_->refreshVoices();
}

void CameraScreen::updatePicture()
{
    auto* preview = static_cast<CameraPreviewLayer::PreviewWidget*>(picture_);
    const CameraPreviewLayer wanted = previewOf(*models_.cameraManager);
    if (preview->session() != wanted.session || preview->cameraID() != wanted.cameraID ||
        preview->isMirrored() != wanted.isMirrored || preview->orientation() != wanted.orientation)
        wanted.updateView(*preview);
}

void CameraScreen::focusAt(QPoint at)
{
    CameraManager& manager = *models_.cameraManager;
    const std::optional<CaptureProfile>& profile = manager.currentCaptureProfile();
    const auto* preview = static_cast<CameraPreviewLayer::PreviewWidget*>(picture_);
    const auto point = picturePoint(picture_->width(), picture_->height(), profile ? profile->width : 16, profile ? profile->height : 9,
                                    at.x(), at.y(), preview->isMirrored());
    if (!point) return;
    const Result<bool> focused = manager.focus(point->x, point->y);
    if (!focused) log::line("[KIVO UI] focus failed -> " + focused.error().message);
    else if (!*focused && !focusUnsupportedLogged_) {
        // Most desktop cameras (and PipeWire's nodes) offer no focus point: say so once.
        focusUnsupportedLogged_ = true;
        log::line("[KIVO UI] the camera has no focus point; a click only brings the controls back");
    }
}

void CameraScreen::installHandlers()
{
    CameraAblyController& c = *models_.controller;
    bridge_->install();
    c.handlers.onViewerMessage = [this](const CameraViewerMessage& message) { model_->enqueueOperatorToast(message); };
    c.onViewerPresenceNotice = [this](const std::string& notice) { model_->showPresenceNotice(notice); };
    CameraAblyController* controller = models_.controller;
    callCamera_ =
        models_.twoWayCall->setCameraEnabled.subscribe([controller](bool enabled) { controller->setSharedCameraEnabled(enabled); });
    peerLeft_ = models_.twoWayCall->onPeerLeft.subscribe([this] { model_->endConversationKeepSharing(); });
}

void CameraScreen::appear()
{
    shown_ = true;
    sceneActive_ = true;
    installHandlers();
    model_->appear(link_->read());
    poll_->start();
}

void CameraScreen::disappear()
{
    shown_ = false;
    poll_->stop();
    shareEnd_->cancel();
    models_.controller->handlers.removeScreenHandlers();
    models_.controller->onViewerPresenceNotice = nullptr;
    callCamera_.reset();
    peerLeft_.reset();
    // Leaves the call, drops pending toasts and publishes the state without the handlers.
    model_->disappear();
}

void CameraScreen::sceneChanged(bool active)
{
    if (active == sceneActive_) return;
    sceneActive_ = active;
    model_->scenePhaseChanged(active);
    if (active) model_->refreshDeviceCatalog();
}

// A minimised window hides and shows its widgets spontaneously: the screen stays (the call,
// the remote control, the stream and a share's end go on); only the scene changes. The
// screen leaves only when the shell takes it away.
void CameraScreen::showEvent(QShowEvent* event)
{
    if (event->spontaneous()) {
        if (shown_) sceneChanged(true);
        return;
    }
    if (!shown_) appear();
}

void CameraScreen::hideEvent(QHideEvent* event)
{
    if (event->spontaneous()) {
        if (shown_) sceneChanged(false);
        return;
    }
    if (shown_) disappear();
}

void CameraScreen::resizeEvent(QResizeEvent*) { view_->setGeometry(rect()); }

} // namespace velmora
