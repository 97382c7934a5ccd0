// The app's root: which screen fills the one window, and the session rules around it. It
// applies the device session's record to the messaging controller and the camera (at start,
// on every change of the record, and when the permissions step is completed), starts the
// camera once per run behind a dark cover, cleans up when the record goes away, and hands
// opened links to the device session. The window (AppWindow) draws what currentScreen() says
// and re-reads it after onChange.
//
// The camera start-up is bounded: when it has not ended after cameraStartupBound the cover
// gives way to the camera screen, whose start-up notice says the camera is still starting.
//
// Threads: main thread only. Camera start-ups complete on the main thread; the bound is a
// Timer on the main queue on the injected clock.
#pragma once

#include "Velmora/sessions/SessionRecords.h"
#include "base/Clock.h"
#include "base/Error.h"
#include "base/Timer.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class DeviceSession;
class SessionServices;
class UserDefaults;

/// The five screens of the window.
enum class AppScreenKind { permissions, viewer, camera, cover, entry };

/// The screen to show; a viewer screen is identified by its viewing session's stream path.
struct AppScreenChoice {
    AppScreenKind kind = AppScreenKind::entry;
    std::optional<CameraViewingSession> viewing; // with viewer
    /// Same screen instance: same kind and, for the viewer, the same stream path.
    bool sameIdentity(const AppScreenChoice& other) const;
};

class CameraApp {
public:
    static constexpr const char* permissionsSetupCompleteKey = "velmora.macPermissionsSetupComplete";
    /// How long the dark cover may wait for the camera.
    static constexpr std::chrono::seconds cameraStartupBound{15};
    /// The camera screen's start-up notice when the bound passes first.
    static constexpr const char* slowCameraNotice = "The camera is taking longer than usual to start.";

    CameraApp(DeviceSession& session, SessionServices& services, UserDefaults& defaults,
                  Clock& clock = Clock::system());
    ~CameraApp();
    CameraApp(const CameraApp&) = delete;
    CameraApp& operator=(const CameraApp&) = delete;

    /// The stream id of a record: endpoints.streamId when not empty, else the "streamid" of
    /// endpoints.srtUrl; none without a record.
    static std::optional<std::string> recordStreamID(const std::optional<RedeemedDeviceRecord>& record);
    /// The messaging room of a record: trimmed tenant + "/" + stream name, the trimmed tenant
    /// alone, or (with an empty tenant) the stream name.
    static std::optional<std::string> sessionRoom(const RedeemedDeviceRecord& record);

    /// The window came on screen: restore the stored record and run the keyed bootstrap.
    /// Takes over the device session's onChange.
    void start();

    AppScreenChoice currentScreen() const;
    /// Runs after every change that may change currentScreen() or the hooks below.
    std::function<void()> onChange;

    bool permissionsSetupComplete() const;
    /// The permissions screen's onDone.
    void completePermissionsSetup();
    /// The app became active (or any other phase: false).
    void scenePhaseChanged(bool active);
    /// The viewer's onClose and the camera screen's onSharedSessionEnded; once per exit.
    void markReturningFromViewer();
    bool returningFromViewer() const { return returningFromViewer_; }
    /// The exit fade's binding writes false here at the end of its reveal.
    void setReturningFromViewer(bool value);
    /// The exit fade's switch: leaves the device session's conversation.
    void switchToMainScreen();

    /// Every link the desktop opens in the app (also those handed over by a second launch).
    /// While this computer holds a share, watching a code would end that share for everyone
    /// watching it: the link waits for the user's answer (linkQuestionCode()).
    void openURL(const std::string& url);
    /// The code of a link waiting for the user's answer; none: no question.
    std::optional<std::string> linkQuestionCode() const;
    /// The answer: end the share, then watch the code (once the share has ended), or keep
    /// sharing and drop the link.
    void answerLinkQuestion(bool endShareAndWatch);
    /// The code of the join-code sheet; none: no sheet.
    std::optional<std::string> joinSheetCode() const;
    void dismissJoinSheet();
    /// The closure-failed alert is shown while this holds.
    bool closureAlertShown() const;
    void closureAlertRetry();
    void closureAlertDismissed();

    /// A notice about where the session is kept (no keyring: in memory only), shown over the
    /// screens until the user acknowledges it; none: nothing to tell.
    void showStorageNotice(const std::string& text);
    const std::optional<std::string>& storageNotice() const { return storageNotice_; }
    void storageNoticeSeen();

    bool hasBootstrappedSession() const { return hasBootstrappedSession_; }
    bool hasFinishedCameraBootstrap() const { return hasFinishedCameraBootstrap_; }
    bool cameraStartupRunning() const { return startupRunning_; }

private:
    void sessionChanged();
    void applyDeviceRecord(const std::optional<RedeemedDeviceRecord>& record);
    void cleanUpRecord();
    void keyedBootstrap();
    void bootstrapSession();
    void finishBootstrap();
    void startCameraIfNeeded(std::function<void(Result<void>)> done);
    void runCameraStartup();
    void cameraStartupEnded(Result<void> result);
    void changed();

    DeviceSession& session_;
    SessionServices& services_;
    UserDefaults& defaults_;
    Clock& clock_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool started_ = false;
    bool hasBootstrappedSession_ = false;
    bool hasFinishedCameraBootstrap_ = false;
    bool hasRestoredDeviceSession_ = false;
    bool returningFromViewer_ = false;
    bool permissionsSetupComplete_ = false;

    // The one camera start-up of the moment and everyone waiting for it.
    bool startupRunning_ = false;
    std::vector<std::function<void(Result<void>)>> startupWaiters_;
    std::unique_ptr<Timer> startupBound_;

    // What the observers last saw, to act on changes only.
    std::optional<RedeemedDeviceRecord> observedRecord_;
    std::optional<std::string> observedStreamID_;
    bool recordCheckPosted_ = false;
    std::optional<std::string> storageNotice_;

    // A link held while this computer shares: waiting for the answer, or to be watched once
    // the share has ended.
    std::optional<std::string> heldLink_;
    std::optional<std::string> watchAfterShare_;
};

} // namespace velmora
