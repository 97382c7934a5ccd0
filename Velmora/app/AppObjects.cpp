#include "Velmora/app/AppObjects.h"

#include "Velmora/app/CameraApp.h"
#include "Velmora/app/LiveSessionServices.h"
#include "Velmora/avfeed/LANFeedCoordinator.h"
#include "Velmora/calls/CallGuestMedia.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/capture/CameraDeviceCatalog.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/DeviceHotPlugNotifier.h"
#include "Velmora/capture/MicrophoneDeviceOption.h"
#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/capture/picker/DesktopScreenCapture.h"
#include "Velmora/control/CameraAblyController.h"
#include "Velmora/control/CaptureCoordinatorContext.h"
#include "Velmora/control/ScreenCaptureSourceContext.h"
#include "Velmora/control/DesktopKeepAwake.h"
#include "Velmora/control/studio/RecordingControllerTakes.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "Velmora/media/srt/SRTCallerBridge.h"
#include "Velmora/platform/ably/TlsWarmUp.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "Velmora/platform/keyring/BackgroundKeyring.h"
#include "Velmora/platform/keyring/SecretServiceKeyring.h"
#include "Velmora/capture/CameraClipFolder.h"
#include "Velmora/recording/CameraClipKeeper.h"
#include "Velmora/recording/MediaLibrarySaver.h"
#include "Velmora/recording/StreamRecorder.h"
#include "Velmora/recording/ui/FileManagerSelection.h"
#include "Velmora/recording/ui/QtSavePanel.h"
#include "Velmora/sessions/CameraShareClient.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraScreen.h"
#include "Velmora/ui/camera/StudioTakeStatusView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/RasterPoolThreads.h"
#include "Velmora/ui/shell/DeviceRedeemView.h"
#include "Velmora/ui/shell/PermissionsView.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "VelmoraRecording/RecordingController.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <cstdlib>
#include <optional>

namespace velmora {
namespace {

// The desktop's own settings program (GNOME's Settings, KDE's System Settings), when this
// desktop has one installed: Linux has no common link to a privacy pane.
std::optional<PermissionsScreenModel::DesktopSettings> desktopSettings()
{
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    return PermissionsScreenModel::desktopSettingsFor(desktop ? desktop : "", [](const std::string& program) {
        return !QStandardPaths::findExecutable(QString::fromStdString(program)).isEmpty();
    });
}

void openPrivacySettings(const PermissionsScreenModel::DesktopSettings& settings, const std::string& pane)
{
    QStringList arguments;
    for (const std::string& argument : PermissionsScreenModel::privacyArguments(settings, pane))
        arguments << QString::fromStdString(argument);
    QProcess::startDetached(QString::fromStdString(settings.program), arguments);
}

constexpr const char* syntheticCameraNotice = "No camera found: showing the synthetic test camera.";

// The synthetic test camera scripts/run publishes where the machine has none.
bool isSyntheticCamera(const CameraManager& camera)
{
    const auto& device = camera.activeDevice();
    return device && device->localizedName().find("Synthetic") != std::string::npos;
}

// The desktop has no share sheet: a link the user passes on goes to the clipboard.
QString shareLink(const QString& url)
{
    QGuiApplication::clipboard()->setText(url);
    log::line("[App] share link copied to the clipboard");
    return "Link copied";
}

// The camera's own recordings and the machine's sleep: the capture fan-out records the camera
// into the temporary folder, the controller offers each finished clip through the save panel
// and holds off sleep while streaming, and the viewer's stream recordings are shown in the
// file manager when they stop.
CameraCaptureCoordinator::Dependencies localRecording(CameraAblyController::Dependencies& controller,
                                                     const std::shared_ptr<CameraClipKeeper>& clips,
                                                     const std::shared_ptr<FileManagerSelection>& fileManager)
{
    CameraCaptureCoordinator::Dependencies capture;
    capture.makeRecorder = [clips](const CaptureRecorder::Configuration& configuration) {
        return clips->makeRecorder(configuration);
    };
    controller.saveClip = [clips](const std::filesystem::path& clip, std::function<void(bool)> done) {
        clips->saveClip(clip, std::move(done));
    };
    controller.keepAwake = std::make_shared<DesktopKeepAwake>();
    StreamRecorder::shared()->setSelectInFileManager(
        [weak = std::weak_ptr<FileManagerSelection>(fileManager)](const std::vector<std::filesystem::path>& files) {
            if (auto selection = weak.lock()) selection->show(files);
        });
    return capture;
}

} // namespace

AppObjects::AppObjects()
{
    // Qt's TLS set-up (the system's CA store) loads on a thread of its own from now; the
    // messaging socket and the web requests wait for it there, never on the GUI thread.
    ably::TlsWarmUp::shared().start();
    // The machine's name comes from hostnamed on a thread of its own, asked now: the window
    // reads the kept answer and never waits on D-Bus for it.
    AblyConfiguration::prefetchHostName();
    // Qt's pool for big fills, conversions and scales gets its threads now, made off the GUI
    // thread and kept: a paint never starts one.
    startRasterPoolThreads(*QThreadPool::globalInstance());
    // Whether HEVC encodes in hardware (a driver's start-up) is asked now on a thread of its
    // own; the first stream takes the kept answer, or waits for it off the GUI thread.
    LibavCompressionSession::hardwareEncoderCheck(VideoCodecType::hevc).start();
    // libsrt starts with its bridge (its collector thread, its clean-up at exit): here, at
    // start, not in the turn that opens the first share or watch.
    (void)SRTCallerBridge::libsrt();
    // The window never waits on the disk: settings reach the file from the store's queue.
    UserDefaults::standard().setWritesBehind(true);
    // The keyring's service answers on its own thread: the window never waits on D-Bus.
    keyring_ = std::make_shared<BackgroundKeyring>(std::make_shared<SecretServiceKeyring>());
    store_ = std::make_unique<DeviceRecordStore>(*keyring_);
    store_->onNotice = [this](const std::string& notice) {
        log::line("[App] " + notice);
        storageNotice_ = notice;
        if (app_) app_->showStorageNotice(notice);
    };
    keyring_->onUnavailable = [this](std::map<std::string, std::string> secrets) { store_->keyringLost(std::move(secrets)); };
    keyring_->onWriteFailed = [this](const std::string& account, const std::string& problem) {
        store_->writeRefused(account, problem);
    };
    DeviceSession::Dependencies sessionDeps;
    sessionDeps.store = store_.get();
    sessionDeps.defaults = &UserDefaults::standard();
    sessionDeps.makeClient = [] { return CameraShareClient::standard(); };
    sessionDeps.webHost = WebServiceConfiguration::webHost();
    deviceSession_ = std::make_unique<DeviceSession>(sessionDeps);

    cameraManager_ = std::make_unique<CameraManager>();
    hotPlug_ = DeviceHotPlugNotifier::create(*CaptureDeviceProvider::shared());
    CameraAblyController::Dependencies controllerDeps;
    clips_ = std::make_shared<CameraClipKeeper>(std::make_shared<MediaLibrarySaver>(std::make_shared<QtSavePanel>()));
    fileManager_ = std::make_shared<FileManagerSelection>();
    auto captureDeps = localRecording(controllerDeps, clips_, fileManager_);
    // The local-network offer: idle until something starts it, stopped with every stream.
    captureDeps.lanOutput = LANFeedCoordinator::make();
    capture_ = std::make_shared<CaptureCoordinatorContext>(CameraCaptureCoordinator::make(std::move(captureDeps)));
    controllerDeps.mainExecutor = [](std::function<void()> work) { MainQueue::post(std::move(work)); };
    controllerDeps.capture = capture_;
    // "Share my screen": X11 or the desktop portal by session, feeding the fan-out's
    // contribution; the camera screen shows the same capture and its chooser.
    screenDesktop_ = std::make_unique<DesktopScreenCapture>(DesktopScreenCapture::make());
    screenCapture_ = ScreenCapture::create(*screenDesktop_->backend, *screenDesktop_->picker);
    controllerDeps.screen = std::make_shared<ScreenCaptureSourceContext>(screenCapture_, capture_->coordinator);
    // One conversation for the app: the controller hosts its lobby, the screens show it.
    conversation_ = TwoWayCamera::create();
    controllerDeps.twoWayCall = conversation_;
    // One studio recording for the app: the controller and the camera screen's record key
    // start and end the same takes.
    recording_ = std::make_shared<RecordingController>(UserDefaults::standard());
    studioTakes_ = std::make_shared<RecordingControllerTakes>(recording_);
    // The take's state (its upload, seal, errors and local copy) on the camera screen on show.
    recording_->onRunChanged = [recording = recording_.get(), status = takeStatus_] {
        if (*status) (*status)->setRun(recording->run());
    };
    controllerDeps.studioTakes = studioTakes_;
    ablyController_ = std::make_unique<CameraAblyController>(controllerDeps);
    CameraAblyController* controller = ablyController_.get();
    CaptureCoordinatorContext* context = capture_.get();
    // Read when the main thread gets to it: a snapshot taken when the change was posted may
    // be older than a start made in between.
    capture_->coordinator->onStateChange = [controller, context](CameraCaptureCoordinator::State) {
        controller->applyCaptureState(context->currentState());
    };
    // A stream that never got a packet to the media server, even started once more, says so.
    capture_->coordinator->onStreamNotice = [controller](const std::string& why) {
        log::line("[App] " + why);
        controller->streamAbandoned();
        if (controller->onViewerPresenceNotice) controller->onViewerPresenceNotice(why);
    };
    // Record pressed while the last recording is still being written out says so.
    capture_->coordinator->onRecordingRefused = [controller](const std::string& why) {
        log::line("[App] " + why);
        controller->recordingRefused(why);
    };
    capture_->coordinator->onRecordingFinished = [controller, clips = clips_.get()](Result<std::filesystem::path> clip) {
        controller->handleRecordingFinished(clip);
        if (!clip) clips->recordingFailed();
    };
    // A recording that stopped on its own (a full disk) says why on the camera screen.
    clips_->onInterrupted = [controller](const std::string& why) {
        log::line("[App] " + why);
        if (controller->onViewerPresenceNotice) controller->onViewerPresenceNotice(why);
    };
    services_ = std::make_unique<LiveSessionServices>(*ablyController_, *cameraManager_);
    app_ = std::make_unique<CameraApp>(*deviceSession_, *services_, UserDefaults::standard());
    if (storageNotice_) app_->showStorageNotice(*storageNotice_);
    DeviceSession* session = deviceSession_.get();
    keyring_->onAnswer = [session] { session->keyringAnswered(); };
    // Takes an earlier run left unfinished are uploaded to the studio their records name, and
    // their local copies made, at start-up, whatever session comes (if any).
    studioTakes_->resumeInterruptedTakes();
    // Clips an earlier run left (killed, crashed, or quit before saving) are offered once.
    clips_->offerLeftovers(CameraClipFolder::root(), [app = app_.get()](const std::string& notice) { app->showStorageNotice(notice); });

    // A viewer's accepted join publishes its microphone and camera to the live media server.
    CallGuestMedia::Environment guestEnvironment;
    guestEnvironment.host = AblyConfiguration::ingestHost();
    guestEnvironment.port = AblyConfiguration::ingestPort();
    guestMedia_ = CallGuestMedia::create(guestEnvironment);
}

AppObjects::~AppObjects()
{
    StreamRecorder::shared()->setSelectInFileManager(nullptr);
    clips_->onInterrupted = nullptr;
    recording_->onRunChanged = nullptr;
    keyring_->onAnswer = nullptr;
    keyring_->onUnavailable = nullptr;
    keyring_->onWriteFailed = nullptr;
    store_->onNotice = nullptr;
    guestMedia_->stop();
    capture_->coordinator->onStateChange = nullptr;
    capture_->coordinator->onRecordingFinished = nullptr;
    capture_->coordinator->onStreamNotice = nullptr;
    capture_->coordinator->onRecordingRefused = nullptr;
    app_.reset();
    ablyController_->disconnect();
    cameraManager_->stopSession();
    AblyConfiguration::endHostNameAsks();
}

AppWindow::CloseGuard AppObjects::closeGuard()
{
    AppWindow::CloseGuard guard;
    std::weak_ptr<RecordingController> recording = recording_;
    guard.takeRunning = [recording] {
        auto r = recording.lock();
        return r && r->run().phase == RecordingPhase::recording;
    };
    guard.finishTake = [recording](std::function<void()> done) {
        if (auto r = recording.lock()) r->stopTake(std::move(done));
        else if (done) done();
    };
    std::weak_ptr<CameraClipKeeper> clips = clips_;
    guard.clipRecording = [clips] {
        auto c = clips.lock();
        return c && c->recording();
    };
    CameraAblyController* controller = ablyController_.get();
    guard.endClip = [clips, controller](bool keep, std::function<void()> done) {
        if (auto c = clips.lock()) c->endForClose(keep, [controller] { controller->stopRecording(); }, std::move(done));
        else if (done) done();
    };
    return guard;
}

namespace {
// Keeps `screen` in step with the desktop's motion wish for as long as it exists.
template <typename Screen>
void followMotion(Screen* screen, const std::function<std::function<void()>(std::function<void()>)>& watch,
                  const std::function<bool()>& stillness)
{
    if (!watch) return;
    QPointer<Screen> alive(screen);
    std::function<void()> stop = watch([alive, stillness] {
        if (alive) alive->setReduceMotion(stillness());
    });
    QObject::connect(screen, &QObject::destroyed, [stop] {
        if (stop) stop();
    });
}
} // namespace

ScreenFactory AppObjects::screens()
{
    ScreenFactory f;
    PermissionsScreenModel::Dependencies permissions;
    permissions.desktopSettings = desktopSettings();
    if (permissions.desktopSettings)
        permissions.openPrivacySettings = [settings = *permissions.desktopSettings](const std::string& pane) {
            openPrivacySettings(settings, pane);
        };
    StreamQualityControl quality;
    CameraAblyController* controller = ablyController_.get();
    quality.current = [controller] { return controller->streamingQuality(); };
    quality.set = [controller](StreamingQualityPreset q) { controller->setStreamingQuality(q); };
    quality.isStreaming = [controller] { return controller->isStreaming(); };

    f.permissions = [permissions](std::function<void()> onDone, QWidget* parent) -> QWidget* {
        return new PermissionsView(permissions, std::move(onDone), parent);
    };
    DeviceSession* session = deviceSession_.get();
    std::function<bool()> stillness = reduceMotion ? reduceMotion : [] { return false; };
    f.reduceMotion = stillness;
    std::shared_ptr<DeviceHotPlugNotifier> hotPlug = hotPlug_;
    const auto watchMotion = this->watchMotion;
    f.entry = [session, quality, permissions, stillness, hotPlug, watchMotion](std::optional<std::string> code,
                                                                  std::function<void()> dismiss, QWidget* parent) -> QWidget* {
        DeviceRedeemView::Dependencies d;
        d.redeem.session = session;
        d.redeem.defaults = &UserDefaults::standard();
        d.redeem.quality = quality;
        d.redeem.createShare = [](const std::string& requestID,
                                  std::function<void(ShareResult<RedeemedDeviceRecord>)> done) {
            CameraShareClient::standard().createShare(requestID, std::move(done));
        };
        d.redeem.dismiss = std::move(dismiss);
        d.settings.defaults = &UserDefaults::standard();
        d.settings.quality = quality;
        d.settings.cameras = [] { return CameraDeviceCatalog::options(); };
        d.settings.microphones = [] { return MicrophoneDeviceOption::available(); };
        d.settings.hotPlug = hotPlug;
        d.permissions = permissions;
        d.reduceMotion = stillness();
        auto* entry = new DeviceRedeemView(std::move(d), std::move(code), parent);
        followMotion(entry, watchMotion, stillness);
        return entry;
    };
    CameraManager* camera = cameraManager_.get();
    std::shared_ptr<CameraCaptureCoordinator> coordinator = capture_->coordinator;
    std::shared_ptr<TwoWayCamera> conversation = conversation_;
    std::shared_ptr<StudioTakes> takes = studioTakes_;
    std::shared_ptr<ScreenCapture> screenCapture = screenCapture_;
    // The camera screen's permissions sheet places the view it is given.
    auto makePermissions = [permissions = f.permissions](std::function<void()> onDone) {
        return permissions(std::move(onDone), nullptr);
    };
    std::shared_ptr<RecordingController> recording = recording_;
    std::shared_ptr<QPointer<StudioTakeStatusView>> takeStatus = takeStatus_;
    f.camera = [camera, controller, session, coordinator, conversation, takes, stillness, watchMotion, hotPlug,
                makePermissions, screenCapture, recording, takeStatus](const ScreenFactory::CameraArguments& a,
                                                                                       QWidget* parent) -> QWidget* {
        CameraScreen::Models models;
        models.controller = controller;
        models.session = session;
        models.cameraManager = camera;
        models.coordinator = coordinator;
        models.twoWayCall = conversation;
        models.hotPlug = hotPlug;
        models.talkback = controller->talkbackController();
        models.voice = controller->voice();
        models.studioTakes = takes;
        models.screenCapture = screenCapture;
        models.makeShareClient = [] { return CameraShareClient::standard(); };
        models.onSharedSessionEnded = a.onSharedSessionEnded;
        models.defaults = &UserDefaults::standard();
        models.share = &shareLink;
        models.reduceMotion = stillness();
        models.makePermissionsView = makePermissions; // the settings panel's "Permissions" sheet
        auto* screen = new CameraScreen(std::move(models), parent);
        followMotion(screen, watchMotion, stillness);
        auto* status = new StudioTakeStatusView(screen);
        status->setRun(recording->run());
        *takeStatus = status;
        // Said once the screen is on show (its model starts when it appears).
        QTimer::singleShot(0, screen, [screen, camera] {
            if (isSyntheticCamera(*camera)) screen->model().showStatusToast(syntheticCameraNotice);
        });
        return screen;
    };
    std::shared_ptr<CallGuestMedia> guestMedia = guestMedia_;
    // The viewer's fonts load while the app idles, not in the turns that build the first viewer.
    WatchScreen::warmUp();
    f.viewer = [session, conversation, guestMedia, stillness, watchMotion](const ScreenFactory::ViewerArguments& a,
                                                                           QWidget* parent) -> QWidget* {
        WatchScreenModel::Parameters parameters;
        parameters.isActive = true;
        parameters.onSwitchToSend = [] {};
        parameters.onImmersiveChange = [](bool) {};
        parameters.initialStreamPath = a.viewing.streamPath;
        parameters.initialChatRoom = a.viewing.chatRoom;
        parameters.initialShareCode = a.viewing.code;
        parameters.onClose = a.onClose;
        parameters.reduceMotion = stillness();
        WatchScreenModel::Environment environment = WatchScreen::standardEnvironment(*session);
        // The app's own conversation, shared with the camera screen.
        environment.conversation = conversation;
        // An accepted join: the viewer's own media goes to the camera for the accepted
        // request, with the watched stream as the call's far end; the call's end stops the
        // media and gives the stream back to the viewing.
        auto screen = std::make_shared<QPointer<WatchScreen>>();
        parameters.onJoinApproved = [guestMedia, conversation, screen](const TwoWayConfiguration&) {
            std::shared_ptr<SRTPlayer> watched = *screen ? (*screen)->model().state().player : nullptr;
            if (!guestMedia->joinWatching(conversation, watched))
                log::line("[Duplex] the accepted join has no media: not a guest's running call");
        };
        parameters.onWatchedPlayerChanged = [guestMedia](const std::shared_ptr<SRTPlayer>& player) {
            guestMedia->replaceWatched(player);
        };
        auto* watchScreen = new WatchScreen(std::move(parameters), std::move(environment), parent);
        followMotion(watchScreen, watchMotion, stillness);
        *screen = watchScreen;
        return watchScreen;
    };
    return f;
}

} // namespace velmora
