/*
 * Decides what the camera screen shows and turns key presses into service calls. The widget hands
 * in a reading through appear and then update, which compares it with the previous one in in_ and
 * runs the handlers for what changed. Handlers adjust local state such as the chrome, toasts, code
 * card and settings, call services_, and report through onChange. Timers for the chrome and the
 * muted notice run on the injected clock and main executor, and callbacks that may outlive the
 * model check alive_ first.
 */
#include "Velmora/ui/camera/model/CameraScreenModel.h"

#include "Velmora/ui/camera/model/CameraScreenServices.h"
#include "base/Log.h"
#include "base/PeerText.h"

#include <algorithm>
#include <utility>

namespace velmora {

namespace {

// An absent state matches nothing in the list.
bool inStates(const std::optional<CameraSharingState>& state, std::initializer_list<CameraSharingState> states)
{
    return state && std::find(states.begin(), states.end(), *state) != states.end();
}

} // namespace

// clock_ and services_ are taken from deps_, not from the parameter, which has been moved from by
// then. Members are initialised in declaration order, so deps_ has to stay declared ahead of them.
CameraScreenModel::CameraScreenModel(Dependencies dependencies)
    : deps_(std::move(dependencies)), clock_(*deps_.clock), services_(*deps_.services),
      operatorToasts_(clock_, deps_.mainExecutor), statusToasts_(clock_, deps_.mainExecutor)
{
    // An operator toast hides the muted notice, so the notice's timer is brought up to date before
    // the change is reported.
    operatorToasts_.onChange = [this] {
        updateMutedToastTask();
        changed();
    };
    statusToasts_.onChange = [this] { changed(); };
}

CameraScreenModel::~CameraScreenModel() = default;

void CameraScreenModel::changed()
{
    if (onChange) onChange();
}

// Reports only a real change, so setting a flag to the value it already has causes no redraw.
void CameraScreenModel::set(bool& field, bool value)
{
    if (field == value) return;
    field = value;
    changed();
}

// Life on screen.

void CameraScreenModel::appear(const CameraScreenInputs& inputs)
{
    // The reading is stored without comparing it to the last one, so update's change handlers do
    // not run for what happened while the screen was away. What the screen needs from them is done
    // directly below.
    in_ = inputs;
    appeared_ = true;
    zoomFactor_ = 1.0;
    resyncCaptureState();
    checkCodeCardOpening();
    updateMutedToastTask();
    changed();
    // A share left ending while the screen was away picks its end up again (the flow does
    // nothing unless sharing is ending).
    services_.endSharedSession();
}

void CameraScreenModel::disappear()
{
    services_.leaveCall();
    if (twoWayStarted_) services_.setDuplexInput(false);
    // Cleared before the operator toasts: if clearing them reports a change, a flag still set
    // would bring the muted notice back with a new timer.
    showMicrophoneMutedToast_ = false;
    mutedToastTask_.reset();
    chromeHideTask_.reset();
    operatorToasts_.clear();
    showMidnightShare_ = false;
    appeared_ = false;
    resyncCaptureState();
    changed();
}

void CameraScreenModel::update(const CameraScreenInputs& inputs)
{
    // in_ already holds the new reading when the handlers run, so they and the helpers they call
    // see the new state; old serves only for the comparisons.
    const CameraScreenInputs old = std::exchange(in_, inputs);
    if (old == in_) return;
    if (in_.hdrAvailabilityNotice != old.hdrAvailabilityNotice && in_.hdrAvailabilityNotice)
        showPresenceNotice(*in_.hdrAvailabilityNotice);
    // Muting shows the notice only on an open share source; unmuting takes it away at once.
    if (in_.isAudioMuted != old.isAudioMuted) showMicrophoneMutedToast_ = isOpenShareSource() && in_.isAudioMuted;
    if (in_.isStreaming != old.isStreaming) streamingChanged();
    if (in_.sharingState != old.sharingState) sharingStateChanged();
    if (in_.captureSession != old.captureSession) resyncCaptureState();
    // Zoom belongs to the camera in use, so a new camera starts again at 1.0.
    if (in_.currentCameraID != old.currentCameraID) {
        zoomFactor_ = 1.0;
        resyncCaptureState();
    }
    if (in_.captureProfileRevision != old.captureProfileRevision) zoomFactor_ = 1.0;
    if (in_.currentMicrophoneID != old.currentMicrophoneID) resyncCaptureState();
    // The live overlay's reactions.
    if (in_.viewerCount != old.viewerCount && in_.viewerCount >= 1) codeCardOpen_ = false;
    if (in_.sharingState != old.sharingState && inStates(in_.sharingState, {CameraSharingState::ending, CameraSharingState::ended}))
        codeCardOpen_ = false;
    // Shown on the step from not streaming to streaming, so later readings of the same stream do
    // not repeat it.
    if (in_.isStreaming && !old.isStreaming && isOpenShareSource()) showStatusToast(liveStartToast(in_));
    // Both readings must be streaming, so a count that moved across a start raises nothing. A rise
    // from 10 to 12 shows the text; a further rise stays silent until encoderBehindRepeatSeconds
    // have passed since it was last shown.
    if (in_.isStreaming && old.isStreaming && in_.encoderLateDrops > old.encoderLateDrops &&
        (!encoderBehindShownAt_ || clock_.now() - *encoderBehindShownAt_ >= seconds(encoderBehindRepeatSeconds))) {
        encoderBehindShownAt_ = clock_.now();
        showStatusToast(encoderBehindText);
    }
    // The share sheet is the conversation's: it goes with the conversation or the share.
    if (!in_.twoWay || !in_.record || !in_.record->sharing) showMidnightShare_ = false;
    checkCodeCardOpening();
    updateMutedToastTask();
    changed();
}

// Leaving the foreground during a conversation stops speaking. Coming back does not start it
// again.
void CameraScreenModel::scenePhaseChanged(bool active)
{
    if (in_.twoWay && !active) services_.stopSpeaking();
}

void CameraScreenModel::resyncCaptureState()
{
    services_.syncCaptureContext();
    services_.publishCameraState(false);
}

void CameraScreenModel::streamingChanged()
{
    services_.setJoinsAllowed(in_.isStreaming);
    chromeHideTask_.reset();
    // Set here as well as in revealLiveChrome, which returns before setting it when the stream has
    // just stopped. Without this, chrome hidden during one stream would leave the flag false after
    // it ended.
    liveChromeRevealed_ = true;
    revealLiveChrome();
    resyncCaptureState();
}

void CameraScreenModel::sharingStateChanged()
{
    if (in_.sharingState != CameraSharingState::ending) return;
    // The call's player is moved to the session before the call is left, and the share is ended
    // last.
    services_.moveCallPlayerToSession();
    if (twoWayStarted_) services_.leaveCall();
    services_.endSharedSession();
}

void CameraScreenModel::checkCodeCardOpening()
{
    const bool share = in_.record && in_.record->sharing;
    // The key joins everything that can open the card. Readings that change something else, such
    // as the viewer count, leave it equal and stop here, so a card the user closed stays closed.
    const std::string code = share ? in_.record->sharing->code : std::string();
    const std::string key = std::string(isOpenShareSource() ? "true" : "false") + "-" + sharingStateRawValue(in_.sharingState) +
                            "-" + (in_.isCaptureReady ? "true" : "false") + "-" + code;
    if (key == codeCardKey_) return;
    codeCardKey_ = key;
    // The card opens by itself once per code. If capture drops out and returns, the key changes
    // twice, but autoStartedShare_ still holds the code and blocks a second opening.
    if (isOpenShareSource() && !in_.twoWay && in_.sharingState == CameraSharingState::ready && in_.isCaptureReady &&
        !in_.isStreaming && share && autoStartedShare_ != code) {
        autoStartedShare_ = code;
        codeCardOpen_ = true;
        showStatusToast(codeCardHint);
    }
}

// Derived values.

bool CameraScreenModel::chromeMustStayVisible() const
{
    return in_.isAudioMuted || (in_.batteryLevel && *in_.batteryLevel < 0.15) || cameraControlError_ ||
           in_.streamStartError || in_.shareEndError || operatorToasts_.shown() || in_.pendingControllerAuthRequest ||
           inStates(in_.sharingState, {CameraSharingState::paused, CameraSharingState::interrupted, CameraSharingState::ending,
                                       CameraSharingState::ended});
}

bool CameraScreenModel::liveChromeVisible() const
{
    return !in_.isStreaming || liveChromeRevealed_ || showSettings_ || chromeMustStayVisible();
}

std::optional<std::string> CameraScreenModel::errorLine() const
{
    // A camera control error takes the place of a stream start error, which shows again once the
    // first is cleared.
    return cameraControlError_ ? cameraControlError_ : in_.streamStartError;
}

// The live chrome.

void CameraScreenModel::revealLiveChrome()
{
    // Counts every reveal, even when the chrome is already shown, so a repeated one can be told
    // from the last.
    ++waveLabelReveal_;
    if (!in_.isStreaming) {
        changed();
        return;
    }
    liveChromeRevealed_ = true;
    startChromeHide();
    changed();
}

void CameraScreenModel::restartChromeHide()
{
    // Only extends the wait of chrome that is showing; hidden chrome is not brought back.
    if (in_.isStreaming && liveChromeRevealed_) startChromeHide();
}

void CameraScreenModel::resumeChromeHide()
{
    // No hide waiting for shown chrome: a hold put it off.
    if (!chromeHideTask_ && in_.isStreaming && liveChromeRevealed_) startChromeHide();
}

// Replacing the task drops the earlier wait, so the time counts from the latest call. If the
// chrome is pinned when the wait ends, the task is cleared but the chrome stays revealed; that
// pair is what resumeChromeHide looks for.
void CameraScreenModel::startChromeHide()
{
    chromeHideTask_ = std::make_unique<Timer>(clock_, deps_.mainExecutor, seconds(chromeHideSeconds), false, [this] {
        if (!in_.isStreaming || showSettings_ || chromeMustStayVisible()) {
            chromeHideTask_.reset(); // put off until the next reveal, or a pointer move over the chrome
            return;
        }
        liveChromeRevealed_ = false;
        chromeHideTask_.reset();
        changed();
    });
}

// Toasts.

std::optional<std::string> CameraScreenModel::operatorToastText() const
{
    const auto& shown = operatorToasts_.shown();
    if (!shown) return std::nullopt;
    // A presence notice is shown whole and without a sender. An operator's message becomes "Booth:
    // Stand by", with its text passed through shortPeerText first.
    if (shown->isPresenceNotice) return shown->message;
    return shown->senderName + ": " + shortPeerText(shown->message, toastTextLimit);
}

bool CameraScreenModel::mutedToastVisible() const
{
    // Operator toasts come first. The flag stays set while one is shown or pending, so the notice
    // appears after them.
    return showMicrophoneMutedToast_ && !operatorToasts_.shown() && !operatorToasts_.hasPendingTask();
}

void CameraScreenModel::dismissMutedToast()
{
    showMicrophoneMutedToast_ = false;
    updateMutedToastTask();
    changed();
}

void CameraScreenModel::updateMutedToastTask()
{
    const bool key = mutedToastVisible();
    // mutedToastKey_ remembers the last visibility, so the timer starts only when the notice comes
    // into view and repeated calls do not prolong it. An operator toast in between drops the
    // timer, and the notice gets its full time again afterwards.
    if (key == mutedToastKey_) return;
    mutedToastKey_ = key;
    mutedToastTask_.reset();
    if (!key) return;
    mutedToastTask_ = std::make_unique<Timer>(clock_, deps_.mainExecutor, seconds(mutedToastSeconds), false, [this] {
        showMicrophoneMutedToast_ = false;
        // The key is lowered here too, so the next muting counts as a new appearance and gets its
        // own timer.
        mutedToastKey_ = false;
        mutedToastTask_.reset();
        changed();
    });
}

// The control bar and the share.

void CameraScreenModel::press(ControlBarKey::Role role)
{
    using Role = ControlBarKey::Role;
    switch (role) {
    case Role::start:
        // A share that needs a new code is reset before it can start. Otherwise the key toggles
        // the stream, and does nothing while there is neither a stream nor a ready capture.
        if (!in_.isStreaming && needsNewCode(in_)) services_.resetSession();
        else if (in_.isStreaming || in_.isCaptureReady) services_.toggleStreaming();
        break;
    case Role::cancel: services_.stopStreaming(); break;
    case Role::mute: services_.toggleAudioMute(); break;
    case Role::camera:
    case Role::callCamera: services_.toggleCallCamera(); break;
    case Role::callMicrophone: services_.toggleCallSpeaking(); break;
    case Role::pause:
        // The same key resumes: with no stream running it toggles streaming back on.
        if (in_.isStreaming) services_.pauseSharing();
        else services_.toggleStreaming();
        break;
    case Role::stop:
        // Set before the stream is stopped, and only for a guest who joined from a share, so that
        // they return to the conversation viewer. A host is left out, although acceptJoinRequest
        // sets joinedFromShare for the host as well.
        if (in_.twoWay && in_.twoWay->joinedFromShare && !in_.twoWay->isHost) services_.setReturnToConversationViewer(true);
        services_.stopStreaming();
        break;
    case Role::retryShareEnd: services_.endSharedSession(); break;
    case Role::endConversation: endConversationKeepSharing(); break;
    case Role::message:
        messageSheetNotice_.reset();
        set(showConversationChat_, true);
        break;
    case Role::record:
        // A take that cannot start says why in a status line.
        if (const auto refused = services_.toggleStudioTake()) showStatusToast(*refused);
        break;
    }
}

bool CameraScreenModel::showsShareKey() const
{
    return liveChromeVisible() && isOpenShareSource();
}

std::optional<std::string> CameraScreenModel::conversationCodeCard() const
{
    if (!in_.twoWay || !isOpenShareSource() || !in_.record || !in_.record->sharing) return std::nullopt;
    const bool ready = in_.sharingState == CameraSharingState::ready;
    // Once the share is ready the code is offered to either side. In other states only a host
    // whose call has no player yet still sees it.
    if (!ready && !(in_.twoWay->isHost && !in_.callHasPlayer)) return std::nullopt;
    return in_.twoWay->hostCode;
}

void CameraScreenModel::pressShareKey()
{
    // During a conversation the key opens the share sheet; otherwise it opens or closes the code
    // card.
    if (in_.twoWay) set(showMidnightShare_, true);
    else set(codeCardOpen_, !codeCardOpen_);
}

void CameraScreenModel::closeCodeCard() { set(codeCardOpen_, false); }

void CameraScreenModel::endShareFromSheet()
{
    showMidnightShare_ = false;
    changed();
    services_.stopStreaming();
}

// The alerts.

void CameraScreenModel::allowControl() { services_.approveControllerRequest(); }

void CameraScreenModel::declineControl() { services_.denyControllerRequest(); }

void CameraScreenModel::acceptJoinRequest()
{
    // The share is checked before the guest is told yes: accepting without one would leave the
    // guest accepted into a call that never starts.
    if (!in_.record || !in_.record->sharing) {
        services_.declineJoin();
        return;
    }
    // If the join cannot be accepted, nothing has been changed yet and there is nothing to undo.
    if (!services_.acceptJoin()) return;
    // Kept for restoreAfterConversation, which gives the microphone back the mute state it had
    // before the call.
    preConversationMuted_ = in_.isAudioMuted;
    TwoWayConfiguration configuration;
    configuration.hostCode = in_.record->sharing->code;
    configuration.hostRoom = in_.record->tenant;
    // The room is the tenant, followed by the stream name when there is one: "studio" and "cam1"
    // give "studio/cam1".
    if (const auto name = in_.record->streamName()) configuration.hostRoom += "/" + *name;
    configuration.isHost = true;
    configuration.joinedFromShare = true;
    configuration.cameraOnAtStart = in_.callCameraEnabled;
    configuration.initialMicrophoneMuted = preConversationMuted_;
    // From here on, disappear and sharingStateChanged know that a call has to be taken down.
    twoWayStarted_ = true;
    services_.setTwoWay(configuration);
    services_.beginCall();
    changed();
}

void CameraScreenModel::declineJoin() { services_.declineJoin(); }

// The conversation.

void CameraScreenModel::endConversationKeepSharing()
{
    services_.publishLeft();
    services_.setDuplexInput(false);
    // The restoring is handed to the main executor and may run after this object is gone, so it
    // holds a weak reference and does nothing once alive_ has expired. Until it runs,
    // twoWayStarted_ stays true.
    std::weak_ptr<int> alive = alive_;
    deps_.mainExecutor([this, alive] {
        if (alive.lock()) restoreAfterConversation();
    });
}

void CameraScreenModel::restoreAfterConversation()
{
    services_.restoreCaptureAfterConversation(preConversationMuted_);
    services_.enableTalkback();
    services_.setTwoWay(std::nullopt);
    twoWayStarted_ = false;
    // Joining follows the stream as it is now, which may have stopped during the conversation.
    services_.setJoinsAllowed(in_.isStreaming);
    changed();
}

// The message sheet.

void CameraScreenModel::closeMessageSheet()
{
    messageSheetNotice_.reset();
    set(showConversationChat_, false);
}

void CameraScreenModel::sendConversationMessage(const std::string& name, const std::string& message)
{
    if (!canSendMessage(name, message)) return;
    if (!in_.callActive) {
        // Keep what was typed: the line would go nowhere outside a running call.
        messageSheetNotice_ = "Not sent: the conversation has not started yet.";
        changed();
        return;
    }
    services_.sendCallMessage(message, name);
    messageSheetNotice_.reset();
    showConversationChat_ = false;
    changed();
}

// The settings panel.

void CameraScreenModel::setShowSettings(bool show)
{
    if (show == showSettings_) return;
    showSettings_ = show;
    // Opening the panel cancels the waiting hide. Closing it during a stream reveals the chrome
    // again and starts a fresh wait.
    if (show) chromeHideTask_.reset();
    else if (in_.isStreaming) revealLiveChrome();
    changed();
}

void CameraScreenModel::clearCameraControlError()
{
    if (!cameraControlError_) return;
    cameraControlError_.reset();
    // The error pinned the chrome; with it gone the chrome hides again after the usual wait.
    if (in_.isStreaming) revealLiveChrome();
    changed();
}

void CameraScreenModel::failCameraControl(std::string text)
{
    cameraControlError_ = std::move(text);
    changed();
}

void CameraScreenModel::chooseLocalCamera(const std::string& id) { chooseLocalDevice(false, id); }

void CameraScreenModel::chooseLocalMicrophone(const std::string& id) { chooseLocalDevice(true, id); }

void CameraScreenModel::chooseLocalDevice(bool microphone, std::string id)
{
    if (id.empty()) return;
    if (in_.recordingCountdownRemaining) {
        showStatusToast(countdownLockText);
        return;
    }
    std::optional<std::string>& switching = microphone ? switchingMicrophone_ : switchingCamera_;
    // Compared with the device being switched to, if there is one, and otherwise with the current
    // one. While a switch from A to B runs, choosing B again is ignored but choosing A goes
    // through.
    if ((switching ? switching : (microphone ? in_.currentMicrophoneID : in_.currentCameraID)) == id) return;
    const std::string kind = microphone ? "microphone" : "camera";
    log::line("[KIVO UI] selecting local " + kind + " -> " + id);
    switching = id;
    changed();
    std::weak_ptr<int> alive = alive_;
    auto done = [this, alive, id, kind, microphone](std::optional<std::string> error) {
        // The switch may finish after the screen has gone, so alive_ is checked before any member
        // is touched.
        if (!alive.lock()) return;
        // A later choice made meanwhile keeps its own progress.
        std::optional<std::string>& pending = microphone ? switchingMicrophone_ : switchingCamera_;
        if (pending == id) {
            pending.reset();
            changed();
        }
        if (error) {
            log::line("[KIVO UI] local " + kind + " switch failed -> " + *error);
            failCameraControl("Couldn\u2019t switch " + kind + ": " + *error);
        } else {
            log::line("[KIVO UI] local " + kind + " applied -> " + id);
            clearCameraControlError();
        }
        // The microphone's capture context changes with it; the camera's is resynced by the
        // camera change itself.
        if (microphone) services_.syncCaptureContext();
        // Published after a failure as well as a success.
        services_.publishCameraState(false);
    };
    if (microphone) services_.switchMicrophone(id, std::move(done));
    else services_.switchCamera(id, std::move(done));
}

void CameraScreenModel::chooseQuality(StreamingQualityPreset quality)
{
    if (qualityLocked(in_)) return;
    services_.setStreamingQuality(quality);
}

void CameraScreenModel::setCameraOn(bool on)
{
    // The share and the call each have their own camera switch; both get the same value so they do
    // not end up different.
    services_.setSharedCameraEnabled(on);
    services_.setCallCameraEnabled(on);
}

void CameraScreenModel::changeSessionCode()
{
    set(showSettings_, false);
    // An open share is stopped; with no open share here the session is reset instead.
    if (isOpenShareSource()) services_.stopStreaming();
    else services_.resetSession();
}

void CameraScreenModel::cancelScreenChoice()
{
    if (screenChooserCancels()) services_.stopStreaming();
}

void CameraScreenModel::stopStreamingFromSettings() { services_.toggleStreaming(); }

void CameraScreenModel::revokeControl() { services_.endControl("revoked"); }

void CameraScreenModel::refreshDeviceCatalog()
{
    // The counter gives observers a new value even when nothing else in the model has changed.
    ++deviceCatalogRevision_;
    changed();
}

void CameraScreenModel::permissionsDone()
{
    // A second call does nothing. The refresh below reports the change, which covers the closed
    // sheet too.
    if (!showPermissionsSheet_) return;
    showPermissionsSheet_ = false;
    refreshDeviceCatalog();
}

} // namespace velmora
