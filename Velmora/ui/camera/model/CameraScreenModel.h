// The camera screen's state and rules without a window: what the live chrome, the toasts, the
// alerts, the sheets, the control bar and the settings panel show, and what each of their
// actions does. The widget (CameraScreen) feeds it a reading of the controllers after every
// change (update()), draws what it says and forwards clicks and keys to its actions; tests do
// the same on a test clock.
//
// Timings: the live chrome hides 4 s after the last reveal while streaming unless something
// pins it; the muted toast hides 3 s after it shows once no operator toast is due; operator
// toasts and status lines as in OperatorToastQueue and StatusToastList.
//
// Threads: main thread only. Its timers post through the executor given; device switches
// complete on the main thread and are dropped once the model is gone.
#pragma once

#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/ui/camera/model/CameraScreenInputs.h"
#include "Velmora/ui/camera/model/CameraScreenRules.h"
#include "Velmora/ui/camera/model/OperatorToastQueue.h"
#include "Velmora/ui/camera/model/StatusToastList.h"
#include "base/Clock.h"
#include "base/Timer.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CameraScreenServices;

class CameraScreenModel {
public:
    struct Dependencies {
        Clock* clock = &Clock::system();
        /// Runs timer work on the main thread.
        Timer::Executor mainExecutor;
        /// Required; outlives the model.
        CameraScreenServices* services = nullptr;
    };

    static constexpr double chromeHideSeconds = 4.0;
    static constexpr double mutedToastSeconds = 3.0;
    static constexpr const char* countdownLockText = "Locked during countdown";
    static constexpr const char* codeCardHint = "Turn the camera the way you want to share, then click Start";
    /// Shown while live when the encoder drops late pictures, at most once every
    /// `encoderBehindRepeatSeconds`.
    static constexpr const char* encoderBehindText = "This computer can’t encode the stream fast enough: pictures are skipped";
    static constexpr double encoderBehindRepeatSeconds = 30.0;

    explicit CameraScreenModel(Dependencies dependencies);
    ~CameraScreenModel();
    CameraScreenModel(const CameraScreenModel&) = delete;
    CameraScreenModel& operator=(const CameraScreenModel&) = delete;

    // Life on screen.
    /// The screen came on screen with this reading: zoom back to 1, resync, the share-code card
    /// check.
    void appear(const CameraScreenInputs& inputs);
    /// The screen went away: leaves the call, drops pending tasks and operator toasts, resyncs.
    void disappear();
    /// A new reading: runs the change handlers of every value that changed.
    void update(const CameraScreenInputs& inputs);
    const CameraScreenInputs& inputs() const { return in_; }
    /// The window's scene became active or not.
    void scenePhaseChanged(bool active);

    // Derived values.
    bool isOpenShareSource() const { return velmora::isOpenShareSource(in_); }
    bool isInConversation() const { return twoWayStarted_ || in_.twoWay.has_value(); }
    bool chromeMustStayVisible() const;
    bool liveChromeVisible() const;
    /// The screen is the source but no screen or window is chosen yet: the screen chooser takes
    /// the bottom chrome's place.
    bool screenSelectionPending() const { return in_.isScreenSource && !in_.isScreenCaptureReady; }
    /// The screen chooser is drawn (with the chrome).
    bool showsScreenChooser() const { return liveChromeVisible() && screenSelectionPending(); }
    /// The chooser's Cancel exists (it stops the shared session): only for an open share.
    bool screenChooserCancels() const { return isOpenShareSource(); }
    /// The chooser's Cancel: the shared session stops.
    void cancelScreenChoice();
    /// The call-audio wave replaces the picture: an open share whose shared camera is off.
    bool showsCallAudioWave() const { return isOpenShareSource() && !in_.isSharedCameraEnabled; }
    ControlBarLayout controlBar() const { return controlBarLayout(in_, isInConversation(), in_.shareEndError); }

    // The live chrome.
    void revealLiveChrome();
    /// The pointer left the window: revealed chrome hides 4 s from now (the hide's own
    /// conditions still hold it), without the reveal's other effects; hidden chrome stays.
    void restartChromeHide();
    /// The pointer moved over shown chrome: with no hide waiting (something holding the chrome
    /// put it off when the wait ended, or the settings panel dropped it) the hide waits its 4 s
    /// again, so the chrome does not stay up for good once that hold is gone; the hide's own
    /// conditions still hold it. A hide still waiting is left as it is.
    void resumeChromeHide();
    bool liveChromeRevealed() const { return liveChromeRevealed_; }
    /// A hide of the chrome is waiting (none once it hid, or once a hold put it off).
    bool hasChromeHideTask() const { return chromeHideTask_ != nullptr; }
    int waveLabelReveal() const { return waveLabelReveal_; }
    double zoomFactor() const { return zoomFactor_; }
    const std::optional<std::string>& cameraControlError() const { return cameraControlError_; }
    /// The camera or microphone a switch asked from this screen is moving to, until it has
    /// (or has failed): the settings panel shows it in progress.
    const std::optional<std::string>& switchingCamera() const { return switchingCamera_; }
    const std::optional<std::string>& switchingMicrophone() const { return switchingMicrophone_; }
    /// The error line: the camera-control error, else the stream-start error.
    std::optional<std::string> errorLine() const;

    // Toasts.
    void enqueueOperatorToast(const CameraViewerMessage& message) { operatorToasts_.enqueue(message); }
    void showPresenceNotice(const std::string& text) { operatorToasts_.enqueueNotice(text); }
    void dismissOperatorToast() { operatorToasts_.dismiss(); }
    const OperatorToastQueue& operatorToasts() const { return operatorToasts_; }
    /// The operator toast's text: a notice alone, a chat line as "name: text".
    std::optional<std::string> operatorToastText() const;
    void showStatusToast(const std::string& text) { statusToasts_.show(text); }
    const StatusToastList& statusToasts() const { return statusToasts_; }
    /// The muted toast is drawn (it waits while an operator toast is shown or due).
    bool mutedToastVisible() const;
    std::string mutedToastText() const { return in_.isScreenSource ? "Screen audio muted" : "Microphone muted"; }
    void dismissMutedToast();

    // The control bar, the share key and the code card.
    void press(ControlBarKey::Role role);
    void pressShareKey();
    bool showsShareKey() const;
    bool codeCardOpen() const { return codeCardOpen_; }
    void closeCodeCard();
    bool showMidnightShare() const { return showMidnightShare_; }
    void closeShareSheet() { set(showMidnightShare_, false); }
    void endShareFromSheet();
    /// Inside a conversation the share's code card gives way to the conversation's: the host's
    /// code, shown while the share is ready or while this computer hosts and the guest's picture
    /// has not come. A click opens the share sheet.
    std::optional<std::string> conversationCodeCard() const;
    void pressConversationCodeCard() { set(showMidnightShare_, true); }

    // The remote-control alert and the join alert.
    void allowControl();
    /// "Decline", Escape or any other dismissal.
    void declineControl();
    void acceptJoinRequest();
    void declineJoin();

    // The conversation.
    bool twoWayStarted() const { return twoWayStarted_; }
    bool preConversationMuted() const { return preConversationMuted_; }
    void endConversationKeepSharing();
    void restoreAfterConversation();

    // The message sheet.
    bool showConversationChat() const { return showConversationChat_; }
    void closeMessageSheet();
    /// Sends inside an active call (then clears the text and closes); outside one keeps the
    /// text and the sheet and says why in messageSheetNotice().
    void sendConversationMessage(const std::string& name, const std::string& message);
    const std::optional<std::string>& messageSheetNotice() const { return messageSheetNotice_; }

    // The settings panel.
    bool showSettings() const { return showSettings_; }
    void setShowSettings(bool show);
    void chooseLocalCamera(const std::string& id);
    void chooseLocalMicrophone(const std::string& id);
    void chooseQuality(StreamingQualityPreset quality);
    void setCameraOn(bool on);
    void changeSessionCode();
    void stopStreamingFromSettings();
    void revokeControl();
    int deviceCatalogRevision() const { return deviceCatalogRevision_; }
    void refreshDeviceCatalog();
    /// The permissions sheet is shown (opened from the settings panel's "Permissions" row).
    bool showPermissionsSheet() const { return showPermissionsSheet_; }
    void openPermissions() { set(showPermissionsSheet_, true); }
    /// The sheet's done action (its "Continue", or Escape): it closes and the device lists are
    /// read again, so a camera allowed there is listed at once.
    void permissionsDone();

    /// Runs after every change the widget draws.
    std::function<void()> onChange;

private:
    void changed();
    void set(bool& field, bool value);
    void resyncCaptureState();
    void streamingChanged();
    void startChromeHide();
    void sharingStateChanged();
    void checkCodeCardOpening();
    void updateMutedToastTask();
    void chooseLocalDevice(bool microphone, std::string id); // a copy: the caller's may be in a list a change rebuilds
    void clearCameraControlError();
    void failCameraControl(std::string text);

    Dependencies deps_;
    Clock& clock_;
    CameraScreenServices& services_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    CameraScreenInputs in_;
    bool appeared_ = false;

    bool twoWayStarted_ = false;
    bool preConversationMuted_ = false;
    bool showConversationChat_ = false;
    std::optional<std::string> messageSheetNotice_;
    bool showMidnightShare_ = false;
    bool codeCardOpen_ = false;
    std::optional<std::string> autoStartedShare_;
    std::string codeCardKey_;
    bool showSettings_ = false;
    bool liveChromeRevealed_ = false;
    int waveLabelReveal_ = 0;
    std::unique_ptr<Timer> chromeHideTask_;
    double zoomFactor_ = 1.0;
    std::optional<std::string> cameraControlError_;
    std::optional<std::string> switchingCamera_;
    std::optional<std::string> switchingMicrophone_;
    bool showMicrophoneMutedToast_ = false;
    std::optional<Clock::TimePoint> encoderBehindShownAt_;
    bool mutedToastKey_ = false;
    std::unique_ptr<Timer> mutedToastTask_;
    int deviceCatalogRevision_ = 0;
    bool showPermissionsSheet_ = false;
    OperatorToastQueue operatorToasts_;
    StatusToastList statusToasts_;
};

} // namespace velmora
