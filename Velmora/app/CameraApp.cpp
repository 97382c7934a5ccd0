#include "Velmora/app/CameraApp.h"

#include "Velmora/app/SessionServices.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/sessions/SessionURLs.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"

#include <utility>

namespace velmora {
namespace {

double secondsSince1970(Clock& clock)
{
    return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count();
}

bool isHorizontalSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string trimHorizontalSpace(const std::string& text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isHorizontalSpace(text[begin])) ++begin;
    while (end > begin && isHorizontalSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

} // namespace

bool AppScreenChoice::sameIdentity(const AppScreenChoice& other) const
{
    if (kind != other.kind) return false;
    if (kind != AppScreenKind::viewer) return true;
    return viewing && other.viewing && viewing->streamPath == other.viewing->streamPath;
}

CameraApp::CameraApp(DeviceSession& session, SessionServices& services, UserDefaults& defaults, Clock& clock)
    : session_(session), services_(services), defaults_(defaults), clock_(clock),
      permissionsSetupComplete_(defaults.boolForKey(permissionsSetupCompleteKey))
{
}

CameraApp::~CameraApp()
{
    *alive_ = false;
    if (started_) session_.onChange = nullptr;
}

std::optional<std::string> CameraApp::recordStreamID(const std::optional<RedeemedDeviceRecord>& record)
{
    if (!record) return std::nullopt;
    if (record->endpoints.streamId && !record->endpoints.streamId->empty()) return record->endpoints.streamId;
    return streamIDFromSRTURL(record->endpoints.srtUrl);
}

std::optional<std::string> CameraApp::sessionRoom(const RedeemedDeviceRecord& record)
{
    const std::string tenant = trimHorizontalSpace(record.tenant);
    const std::optional<std::string> name = record.streamName();
    if (tenant.empty()) return name;
    if (name && !name->empty()) return tenant + "/" + *name;
    return tenant;
}

void CameraApp::start()
{
    if (started_) return;
    started_ = true;
    observedRecord_ = session_.record();
    observedStreamID_ = recordStreamID(observedRecord_);
    session_.onChange = [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired()) sessionChanged();
    };
    // The restore and the keyed bootstrap run when the window content comes on screen.
    if (!hasRestoredDeviceSession_) {
        hasRestoredDeviceSession_ = true;
        applyDeviceRecord(session_.record());
    }
    keyedBootstrap();
    // Starting is the app's first becoming active: shares a quit or a crash left open are
    // closed now, not only once the window first gets the focus (a link may start the app
    // behind another window, and a desktop without a window manager never gives it).
    session_.retryPendingCallClosures();
    changed();
}

AppScreenChoice CameraApp::currentScreen() const
{
    if (!permissionsSetupComplete_) return {AppScreenKind::permissions, std::nullopt};
    if (session_.viewingSession()) return {AppScreenKind::viewer, session_.viewingSession()};
    if (session_.hasRecord() && hasFinishedCameraBootstrap_) return {AppScreenKind::camera, std::nullopt};
    if (session_.hasRecord()) return {AppScreenKind::cover, std::nullopt};
    return {AppScreenKind::entry, std::nullopt};
}

bool CameraApp::permissionsSetupComplete() const { return permissionsSetupComplete_; }

void CameraApp::completePermissionsSetup()
{
    defaults_.set(permissionsSetupCompleteKey, true);
    if (permissionsSetupComplete_) return;
    permissionsSetupComplete_ = true;
    // The record is applied again (the same room does not reconnect) and the camera starts.
    applyDeviceRecord(session_.record());
    if (session_.hasRecord()) {
        MainQueue::post([this, alive = std::weak_ptr<bool>(alive_)] {
            if (!alive.expired()) bootstrapSession();
        });
    }
    changed();
}

void CameraApp::scenePhaseChanged(bool active)
{
    if (active) session_.retryPendingCallClosures();
}

void CameraApp::markReturningFromViewer()
{
    if (returningFromViewer_) return;
    returningFromViewer_ = true;
    changed();
}

void CameraApp::setReturningFromViewer(bool value)
{
    if (returningFromViewer_ == value) return;
    returningFromViewer_ = value;
    changed();
}

void CameraApp::switchToMainScreen() { session_.leaveConversation(); }

void CameraApp::openURL(const std::string& url)
{
    if (!session_.hasRecord() || !session_.linkCode(url)) return session_.handleIncomingURL(url);
    // Ending a share is the user's call: the link waits for the answer (a newer one replaces it).
    heldLink_ = url;
    changed();
}

std::optional<std::string> CameraApp::linkQuestionCode() const
{
    return heldLink_ ? session_.linkCode(*heldLink_) : std::nullopt;
}

void CameraApp::answerLinkQuestion(bool endShareAndWatch)
{
    if (!heldLink_) return;
    std::optional<std::string> link = std::exchange(heldLink_, std::nullopt);
    if (!endShareAndWatch) return changed();
    if (!session_.hasRecord()) {
        session_.handleIncomingURL(*link);
        return changed();
    }
    // Watched once the share has ended and the record has gone (watchHeldLink()).
    watchAfterShare_ = std::move(link);
    services_.stopSharing();
    changed();
}

std::optional<std::string> CameraApp::joinSheetCode() const { return session_.pendingJoinCode(); }

void CameraApp::dismissJoinSheet() { session_.clearPendingJoinCode(); }

bool CameraApp::closureAlertShown() const { return session_.callClosureFailed(); }

void CameraApp::closureAlertRetry()
{
    session_.clearCallClosureFailed();
    session_.retryPendingCallClosures();
}

void CameraApp::closureAlertDismissed() { session_.clearCallClosureFailed(); }

void CameraApp::showStorageNotice(const std::string& text)
{
    storageNotice_ = text;
    changed();
}

void CameraApp::storageNoticeSeen()
{
    if (!storageNotice_) return;
    storageNotice_.reset();
    changed();
}

void CameraApp::sessionChanged()
{
    changed();
    // The record's observer runs on the next update, after what changed it has finished
    // (the exit fade logs "main screen selected" before the clean-up starts).
    if (recordCheckPosted_) return;
    recordCheckPosted_ = true;
    MainQueue::post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        recordCheckPosted_ = false;
        const std::optional<RedeemedDeviceRecord> record = session_.record();
        if (record == observedRecord_) return;
        observedRecord_ = record;
        applyDeviceRecord(record);
        if (!record) {
            // The share is over: a link waiting for it (or for an answer it no longer needs)
            // is watched now.
            std::optional<std::string> link = std::exchange(watchAfterShare_, std::nullopt);
            if (!link) link = std::exchange(heldLink_, std::nullopt);
            if (link) session_.handleIncomingURL(*link);
        }
        const std::optional<std::string> key = recordStreamID(record);
        if (key != observedStreamID_) {
            observedStreamID_ = key;
            keyedBootstrap();
        }
        changed();
    });
}

void CameraApp::applyDeviceRecord(const std::optional<RedeemedDeviceRecord>& record)
{
    if (!record) return cleanUpRecord();
    services_.setVoiceShare(record->sharing ? std::optional(record->sharing->code) : std::nullopt, record->deviceToken);
    const std::optional<std::string> streamID = recordStreamID(record);
    services_.updateSharedSession(streamID, record->sharing && record->sharing->mode == CameraSessionMode::openShare);
    services_.setRedeemedStreamId(streamID);
    services_.setScreenSource(session_.shareScreen());
    MainQueue::post([this, alive = std::weak_ptr<bool>(alive_)] {
        if (alive.expired()) return;
        if (session_.shareScreen() || !permissionsSetupComplete_) return;
        startCameraIfNeeded([this, alive](Result<void> result) {
            if (!alive.expired() && !result) services_.reportStartupFailure(result.error());
        });
    });
    // Connected before the camera task above gets to run.
    if (const std::optional<std::string> room = sessionRoom(*record); room && *room != services_.roomName())
        services_.connect(*room);
}

void CameraApp::cleanUpRecord()
{
    const Clock::TimePoint begun = clock_.now();
    const auto elapsed = [&] { return std::chrono::duration<double>(clock_.now() - begun).count(); };
    // Timings of the clean-up, which also runs at every start: for the verbose log only.
    log::verbose(strprintf("[CallExit] root cleanup started %.6f", secondsSince1970(clock_)));
    services_.setVoiceShare(std::nullopt, std::nullopt);
    services_.updateSharedSession(std::nullopt, false);
    services_.setRedeemedStreamId(std::nullopt);
    services_.disconnect();
    log::verbose(strprintf("[CallExit] controller disconnected +%.6fs", elapsed()));
    services_.stopSession();
    log::verbose(strprintf("[CallExit] capture stop requested +%.6fs", elapsed()));
    services_.setScreenSource(false);
}

void CameraApp::keyedBootstrap()
{
    if (permissionsSetupComplete_ && session_.hasRecord()) bootstrapSession();
}

void CameraApp::bootstrapSession()
{
    if (session_.shareScreen()) {
        // A screen share needs no camera.
        finishBootstrap();
        return;
    }
    if (hasBootstrappedSession_) return;
    hasBootstrappedSession_ = true;
    std::weak_ptr<bool> alive = alive_;
    // The cover waits for the camera, but not for ever: after the bound the camera screen
    // shows with its start-up notice while the start-up goes on behind it.
    startupBound_ = Timer::onMain(cameraStartupBound, false, [this, alive] {
        if (alive.expired() || hasFinishedCameraBootstrap_) return;
        log::line("[App] camera start-up still running after 15 s; showing the camera screen");
        services_.reportStartupFailure(Error{"velmora.app", 1, slowCameraNotice});
        finishBootstrap();
    }, clock_);
    startCameraIfNeeded([this, alive](Result<void> result) {
        if (alive.expired()) return;
        if (!result) services_.reportStartupFailure(result.error());
        finishBootstrap();
    });
}

void CameraApp::finishBootstrap()
{
    if (startupBound_) startupBound_->cancel();
    if (hasFinishedCameraBootstrap_) return;
    hasFinishedCameraBootstrap_ = true;
    changed();
}

void CameraApp::startCameraIfNeeded(std::function<void(Result<void>)> done)
{
    startupWaiters_.push_back(std::move(done));
    if (startupRunning_) return; // joins the start-up under way
    startupRunning_ = true;
    runCameraStartup();
}

void CameraApp::runCameraStartup()
{
    std::weak_ptr<bool> alive = alive_;
    services_.requestPermissions([this, alive](Result<void> permitted) {
        if (alive.expired()) return;
        if (!permitted) return cameraStartupEnded(permitted);
        std::optional<std::string> camera =
            session_.twoWay() ? services_.frontCameraID() : services_.currentCameraID();
        services_.ensureSessionRunning(std::move(camera), services_.currentMicrophoneID(),
                                       [this, alive](Result<void> running) {
                                           if (!alive.expired()) cameraStartupEnded(std::move(running));
                                       });
    });
}

void CameraApp::cameraStartupEnded(Result<void> result)
{
    startupRunning_ = false;
    auto waiters = std::move(startupWaiters_);
    startupWaiters_.clear();
    for (auto& waiter : waiters) waiter(result);
}

void CameraApp::changed()
{
    if (onChange) onChange();
}

} // namespace velmora
