/*
 * Lays labels and keys over a live camera picture and keeps them current by polling: four times a
 * second refresh() re-reads the camera, the controller and the session record. The keys act on the
 * controller and on the share-ending flow, then refresh at once. In the other direction, the
 * controller asks this screen's handlers for the capture session, camera and frame rate. Camera,
 * controller and session are held by reference, so they must outlive the screen, whose destructor
 * takes the handlers back.
 */
#include "Velmora/app/StandInCameraScreen.h"

#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/preview/CameraPreviewLayer.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/sessions/ShareEndFlow.h"
#include "Velmora/sessions/SharingEndedMarker.h"
#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/ShellText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora {
namespace {

// The synthetic camera's name on the stand-in PipeWire (scripts/run starts it when the
// machine has no camera).
bool isSyntheticCamera(const CameraManager& camera)
{
    // With no active device this is false, so a camera still starting is not reported as
    // synthetic.
    const auto& device = camera.activeDevice();
    return device && device->localizedName().find("Synthetic") != std::string::npos;
}

} // namespace

// The controller learns through this that the share is closed on the service.
class StandInCameraScreen::EndedMarker final : public SharingEndedMarker {
public:
    explicit EndedMarker(CameraAblyController& controller) : controller_(controller) {}
    void markSharingEnded() override { controller_.markSharingEnded(); }

private:
    CameraAblyController& controller_;
};

StandInCameraScreen::StandInCameraScreen(CameraManager& camera, CameraAblyController& controller,
                                         DeviceSession& session, std::function<void()> onSharedSessionEnded,
                                         QWidget* parent)
    : QWidget(parent), camera_(camera), controller_(controller), session_(session)
{
    setObjectName("cameraScreen");
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::black);
    setPalette(palette);

    CameraPreviewLayer layer;
    layer.session = camera_.captureSession();
    layer.cameraID = camera_.currentCameraID();
    preview_ = layer.makeView(this);
    preview_->setObjectName("cameraPreview");

    // Created after the preview, so it stacks above it; the two overlap and share no layout, which
    // is why resizeEvent() sizes both by hand.
    chrome_ = new QWidget(this);
    auto* column = new QVBoxLayout(chrome_);
    column->setContentsMargins(24, 18, 24, 24);
    auto* top = new QHBoxLayout;
    top->addWidget(new MidnightBrand);
    top->addStretch(1);
    code_ = ShellText::make({}, {}, 20, QFont::Bold, Qt::white);
    code_->setObjectName("shareCode");
    top->addWidget(code_);
    column->addLayout(top);
    notice_ = ShellText::make({}, {}, 12, QFont::Medium, QColor::fromRgbF(1.0f, 0.671f, 0.0f));
    notice_->setObjectName("startupNotice");
    column->addWidget(notice_);
    column->addStretch(1);
    state_ = ShellText::make({}, {}, 12, QFont::Medium, Qt::white);
    state_->setObjectName("streamState");
    column->addWidget(state_);
    auto* keys = new QHBoxLayout;
    stream_ = new MidnightKeyButton("Start", "", MidnightKeyStyle{false, true, MidnightTone::program, false});
    stream_->setObjectName("streamKey");
    end_ = new MidnightKeyButton("End share", "xmark", MidnightKeyStyle{false, false, MidnightTone::warning, false});
    end_->setObjectName("endShareKey");
    keys->addWidget(stream_);
    keys->addStretch(1);
    keys->addWidget(end_);
    column->addLayout(keys);

    ShareEndFlow::Dependencies flow;
    flow.session = &session_;
    // The flow is given only a raw pointer, so the marker is kept as a member. It is declared
    // before endFlow_ and is therefore destroyed after it.
    marker_ = std::make_unique<EndedMarker>(controller_);
    flow.controller = marker_.get();
    flow.sharingState = [this] { return controller_.sharingState(); };
    flow.makeClient = [] { return CameraShareClient::standard(); };
    endFlow_ = std::make_unique<ShareEndFlow>(flow);
    endFlow_->onSharedSessionEnded = std::move(onSharedSessionEnded);

    // These are asked at the time of each call, so a changed camera or capture session is seen
    // without setting them again. They capture this and must not outlive the screen.
    controller_.handlers.getCaptureSession = [this] { return camera_.captureSession(); };
    controller_.handlers.getPosition = [this] { return std::optional(camera_.currentPosition()); };
    controller_.handlers.getCameraID = [this] { return camera_.currentCameraID(); };
    controller_.handlers.getFrameRate = [] { return 30; };
    controller_.syncCaptureContext();

    QObject::connect(stream_, &QAbstractButton::clicked, this, [this] {
        controller_.toggleStreaming();
        refresh();
    });
    QObject::connect(end_, &QAbstractButton::clicked, this, [this] {
        // Streaming stops first, then the share itself is ended.
        controller_.stopStreaming();
        endFlow_->endSharedSession();
        refresh();
    });
    // Changes made elsewhere, such as a new share code or a start-up error, show up to about 250
    // ms late; the direct refresh() below fills the labels before the first tick.
    poll_ = new QTimer(this);
    poll_->setInterval(250);
    QObject::connect(poll_, &QTimer::timeout, this, [this] { refresh(); });
    poll_->start();
    refresh();
}

StandInCameraScreen::~StandInCameraScreen()
{
    // The flow is cancelled while the members it uses still exist. Clearing the handlers empties
    // the whole set, so a screen that follows must install its own after this one is destroyed.
    endFlow_->cancel();
    controller_.handlers = {};
}

void StandInCameraScreen::refresh()
{
    // The cast is unchecked and relies on preview_ coming from makeView(). The session is handed
    // over only when it differs, so the poll does not set the same one again on every tick.
    if (auto* view = static_cast<CameraPreviewLayer::PreviewNSView*>(preview_);
        view->session() != camera_.captureSession())
        view->setSession(camera_.captureSession());
    const auto& record = session_.record();
    const std::string code = record && record->sharing ? record->sharing->code : std::string();
    code_->setText(code.empty() ? QString() : "CODE " + QString::fromStdString(code));
    QString notice;
    // A start-up error takes precedence over the synthetic camera's notice; with neither, the
    // label is hidden and takes no room in the column.
    if (camera_.startupErrorMessage()) notice = QString::fromStdString(*camera_.startupErrorMessage());
    else if (isSyntheticCamera(camera_)) notice = "No camera found: showing the synthetic test camera.";
    notice_->setText(notice);
    notice_->setVisible(!notice.isEmpty());
    const bool streaming = controller_.isStreaming();
    stream_->setText(streaming ? "Stop" : "Start");
    QString state = streaming ? "LIVE" : "READY";
    // A start error is appended to the state, not put in its place: a failed start while idle
    // reads "READY · " followed by the message.
    if (controller_.streamStartError()) state += " · " + QString::fromStdString(*controller_.streamStartError());
    state_->setText(state);
}

void StandInCameraScreen::resizeEvent(QResizeEvent* event)
{
    preview_->setGeometry(rect());
    chrome_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

} // namespace velmora
