// The viewer's chrome: taps and the hide timer's marker, close, mute and fit/fill, the full
// player's zoom and pan, chat and toasts, the conversation join, the virtual-device keys and
// the record key.
#include "Velmora/ui/viewer/WatchScreenModel.h"

#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/ui/viewer/WatchAVSender.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "Velmora/ui/viewer/WatchTexts.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"

#include <algorithm>

namespace velmora {

// ---- Chrome ----

void WatchScreenModel::handlePlayerTap()
{
    state_.waveLabelReveal += 1;
    const bool chatBusy = state_.chatExpanded || state_.chatFieldFocused;
    std::string line = "[KIVO Watch] click: controls ";
    line += state_.controlsVisible ? "shown" : "hidden";
    line += ", attention ";
    line += controlsPinned() ? "true" : "false";
    line += ", chat ";
    line += chatBusy ? "true" : "false";
    env_.writeLine(line);
    // While the chat is in use, or before a connected player has shown its first frame, a tap can
    // only bring the controls up, not hide them.
    if (chatBusy || !state_.connected || !state_.hasReceivedFirstFrame) {
        setControlsVisible(true, WatchScreenState::ControlsMotion::atOnce);
        changed();
        return;
    }
    // The count is part of the hide timer's key: going from "true-false-7" to "true-false-8" makes
    // reconcileTasks(), run by changed(), drop the pending timer and start a new one.
    state_.chromeInteraction += 1;
    // Read before the toggle below: a tap that is about to hide the controls gives up the talk
    // turn first.
    if (state_.controlsVisible) chat().talkback()->releaseTurn();
    setControlsVisible(!state_.controlsVisible, WatchScreenState::ControlsMotion::dockedTap);
    changed();
}

void WatchScreenModel::noteChromeInteraction()
{
    state_.chromeInteraction += 1;
    changed();
}

void WatchScreenModel::closeViewer()
{
    // With a handler, only the talk turn is released here and closing is left to the owner.
    // Without one, the viewing itself is torn down and the model can go on to play another feed.
    if (params_.onClose) {
        chat().talkback()->releaseTurn();
        params_.onClose();
        return;
    }
    leaveViewing();
}

void WatchScreenModel::revealControls()
{
    setControlsVisible(true, WatchScreenState::ControlsMotion::resize);
    changed();
}

void WatchScreenModel::notePointer(bool overChrome)
{
    if (!appeared_ || !state_.player) return;
    // controlsPinned() reads this flag, so while the pointer rests on the chrome no hide timer is
    // started at all.
    pointerOnChrome_ = overChrome;
    state_.chromeInteraction += 1;
    if (!state_.controlsVisible) {
        setControlsVisible(true, WatchScreenState::ControlsMotion::dockedTap);
        changed();
        return;
    }
    // Only the timer starts again: nothing on screen changes, so nothing is drawn (the
    // pointer reports many moves a second).
    reconcileTasks();
}

void WatchScreenModel::notePointerLeft()
{
    if (!appeared_ || !state_.player) return;
    pointerOnChrome_ = false;
    // With the controls already hidden, clearing the flag is enough. Otherwise the raised count
    // starts the hide delay afresh from the moment the pointer left.
    if (!state_.controlsVisible) return;
    state_.chromeInteraction += 1;
    reconcileTasks();
}

void WatchScreenModel::toggleViewerFill()
{
    state_.viewerFill = !state_.viewerFill;
    changed();
}

void WatchScreenModel::toggleProgramAudio()
{
    state_.monitorAudioEnabled = !state_.monitorAudioEnabled;
    // Switching the sound on need not unmute the player: applyProgramAudio() keeps it muted while
    // talkbackMonitorHeld is set. Switching it off pins the controls until it is on again.
    applyProgramAudio();
    setControlsVisible(true, WatchScreenState::ControlsMotion::atOnce);
    changed();
}

void WatchScreenModel::setChoosingJoin(bool on)
{
    state_.choosingJoin = on;
    if (on) state_.joinError.reset(); // the last answer has been read
    changed();
}

void WatchScreenModel::requestJoin(bool camera)
{
    state_.choosingJoin = false;
    state_.joinError.reset();
    conversation().requestJoin(camera, state_.viewerName);
    changed();
}

bool WatchScreenModel::canOfferJoin() const
{
    // promotingToCall is set when the camera approves and cleared in handleCallEnded(), so it also
    // rules out a second request in the time before callActive() turns true.
    const TwoWayCamera& call = *env_.conversation;
    return call.canRequestJoin && !call.joinPending && !call.callActive() && !state_.promotingToCall;
}

std::optional<std::string> WatchScreenModel::joinNote() const
{
    // The order is the precedence: a declined request hides the call's progress, which in turn
    // hides the conversation's own status text.
    if (state_.joinError) return state_.joinError;
    if (state_.promotingToCall)
        return std::string(env_.conversation->callActive() ? "In conversation" : "Joining the conversation\u2026");
    if (!env_.conversation->joinStatus.empty()) return env_.conversation->joinStatus;
    return std::nullopt;
}

// The committed zoom times the live pinch, held between 1 and 5: a zoom of 2.5 with a pinch of 3
// gives 7.5 and shows as 5, while a pinch of 0.2 gives 0.5 and shows as 1.
double WatchScreenModel::effectiveZoom() const { return std::clamp(state_.zoom * state_.pinch, 1.0, 5.0); }

// Calls onChange directly instead of changed(): the pinch is in none of the keys reconcileTasks()
// compares, so no timer needs another look. The setters for the drag, the chat text and the name
// draft do the same.
void WatchScreenModel::setPinch(double factor)
{
    state_.pinch = factor;
    if (onChange) onChange();
}

void WatchScreenModel::setDrag(WatchScreenState::Size translation, bool zoomedNow)
{
    // A drag on an unzoomed picture is stored as zero, so it does not move the picture.
    state_.drag = zoomedNow ? translation : WatchScreenState::Size{};
    if (onChange) onChange();
}

void WatchScreenModel::commitPinch(double factor)
{
    // The factor moves into the lasting zoom, so the live pinch must go back to 1 or
    // effectiveZoom() would apply it twice. From a zoom of 2, a factor of 0.4 gives 0.8, which is
    // clamped to 1.
    state_.pinch = 1.0;
    state_.zoom = std::clamp(state_.zoom * factor, 1.0, 5.0);
    // The margin lets a result such as 1.0005 count as not zoomed. The pan is dropped with it, so
    // no offset is left on the full picture.
    if (state_.zoom <= 1.001) {
        state_.zoom = 1.0;
        state_.pan = {};
    }
    changed();
}

void WatchScreenModel::commitDrag(WatchScreenState::Size translation, bool zoomedNow)
{
    state_.drag = {};
    if (zoomedNow) {
        // Drags add up: a pan of 30 followed by a drag of 20 becomes 50. The live drag was emptied
        // above because its distance now lives here.
        state_.pan.width += translation.width;
        state_.pan.height += translation.height;
    }
    changed();
}

void WatchScreenModel::toggleDoubleTapZoom(bool zoomedNow)
{
    if (zoomedNow) {
        state_.zoom = 1.0;
        state_.pan = {};
    } else {
        state_.zoom = 2.5;
    }
    changed();
}

// Unlike handlePlayerTap(), this neither looks at the chat or the connection nor releases the talk
// turn. The flipped visibility alone changes the hide timer's key.
void WatchScreenModel::toggleControlsVisible()
{
    setControlsVisible(!state_.controlsVisible, WatchScreenState::ControlsMotion::fullTap);
    changed();
}

// ---- Chat ----

void WatchScreenModel::setChatText(const std::string& text)
{
    state_.chatText = text;
    if (onChange) onChange();
}

bool WatchScreenModel::canSendChat() const
{
    // Line breaks count as empty too: a pasted text of only line breaks sends nothing, so
    // the key must not offer to send it.
    return !trimmedText(state_.chatText).empty();
}

void WatchScreenModel::sendChat()
{
    if (trimmedText(state_.chatText).empty()) return;
    // Without a name nothing is sent yet: the text stays in chatText while the prompt is open, and
    // saveNameAndSend() comes back here once a name is stored.
    if (trimmedText(state_.viewerName).empty()) {
        state_.nameDraft = state_.viewerName;
        state_.askName = true;
        changed();
        return;
    }
    if (std::optional<CameraViewerMessage> line = chat().send(state_.chatText, state_.viewerName))
        showViewerToast(*line);
    state_.chatText.clear();
    changed();
}

void WatchScreenModel::setNameDraft(const std::string& text)
{
    state_.nameDraft = text;
    if (onChange) onChange();
}

void WatchScreenModel::saveNameAndSend()
{
    state_.askName = false;
    const std::string name = trimmedText(state_.nameDraft);
    // A blank name closes the prompt without sending, and the typed chat text is kept.
    if (name.empty()) {
        changed();
        return;
    }
    state_.viewerName = name;
    // The constructor reads this key, so the next screen starts with the name filled in.
    env_.defaults->set(watchNameKey, name);
    sendChat();
}

void WatchScreenModel::cancelNamePrompt()
{
    state_.askName = false;
    changed();
}

void WatchScreenModel::openChatComposer()
{
    // Either flag pins the controls, so they do not time out while a message is being written.
    state_.chatExpanded = true;
    state_.chatFieldFocused = true;
    changed();
}

void WatchScreenModel::closeChatComposer()
{
    state_.chatExpanded = false;
    state_.chatFieldFocused = false;
    state_.chatText.clear();
    changed();
}

void WatchScreenModel::setChatFieldFocused(bool focused)
{
    // A repeated report of the same focus must not cause another redraw.
    if (state_.chatFieldFocused == focused) return;
    state_.chatFieldFocused = focused;
    changed();
}

void WatchScreenModel::showViewerToast(const CameraViewerMessage& message)
{
    // New toasts go to the back, and the loop below drops the oldest from the front until at most
    // maxToasts are left.
    state_.viewerToasts.push_back(message);
    while (state_.viewerToasts.size() > maxToasts) state_.viewerToasts.erase(state_.viewerToasts.begin());
    std::weak_ptr<bool> alive = alive_;
    // The timer holds the toast's id, not its position, because others may come and go in the
    // meantime. If the toast was already pushed out, dismissViewerToast() finds nothing and
    // reports no change.
    MainQueue::postAfter(
        toastLifetime,
        [this, alive, id = message.id] {
            if (!alive.expired()) dismissViewerToast(id);
        },
        *env_.clock);
    changed();
}

void WatchScreenModel::dismissViewerToast(const std::string& id)
{
    const auto before = state_.viewerToasts.size();
    std::erase_if(state_.viewerToasts, [&](const CameraViewerMessage& m) { return m.id == id; });
    if (state_.viewerToasts.size() != before) changed();
}

// ---- Virtual devices ----

void WatchScreenModel::toggleVirtualDeviceSend()
{
    if (!env_.avSend) return;
    // The device check comes first: with the devices gone, the key opens the installer and
    // leaves a running sender alone. It looks afresh, off the GUI thread.
    std::weak_ptr<bool> alive = alive_;
    env_.avSend->checkDevices([this, alive](bool present) {
        // The answer may come after the model is gone, so the token is tested before any member is
        // touched.
        if (alive.expired() || !env_.avSend) return;
        if (!present) {
            env_.avSend->openInstaller();
            return;
        }
        // Start or stop is decided on the sender's state when the answer arrives, not when the key
        // was pressed.
        if (env_.avSend->active())
            env_.avSend->stop();
        else
            env_.avSend->start();
        changed();
    });
}

void WatchScreenModel::toggleVirtualCameraHDR()
{
    if (!env_.avSend) return;
    env_.avSend->setHDR(!env_.avSend->hdr());
    changed();
}

std::string WatchScreenModel::sendKeyTooltip() const
{
    if (!env_.avSend) return watchtexts::sendKeyTooltip(std::nullopt, false, false);
    const std::optional<std::string> problem = env_.avSend->problem();
    const bool active = env_.avSend->active();
    // The device look-up runs only when the text depends on it.
    const bool present = !problem && !active && env_.avSend->devicesPresent();
    return watchtexts::sendKeyTooltip(problem, active, present);
}

// ---- Recording ----

std::string WatchScreenModel::recordLabel() const
{
    // A screen opened without a share code falls back to the code last watched in the finder.
    // handleCodeResolved() leaves that code set, so a stream found by code is still recorded under
    // it; with no code at all the label is empty.
    return params_.initialShareCode ? *params_.initialShareCode : state_.waitingCode;
}

void WatchScreenModel::toggleRecording()
{
    if (!env_.recorder) return;
    const std::string label = recordLabel();
    if (env_.recorder->isRecording())
        env_.recorder->stop();
    else
        env_.recorder->start(label);
    changed();
}

std::string WatchScreenModel::recordKeyTooltip() const
{
    if (!env_.recorder) return {};
    return watchtexts::recordKeyTooltip(env_.recorder->problem(), env_.recorder->recordingUI(),
                                        env_.recorder->folder().string());
}

void WatchScreenModel::chooseRecordFolder()
{
    if (!env_.chooseFolder || !env_.recorder) return;
    // The chooser answers later: the screen may have closed in between.
    std::weak_ptr<bool> alive = alive_;
    env_.chooseFolder(env_.recorder->folder().string(), [this, alive](std::optional<std::string> chosen) {
        if (alive.expired() || !chosen || chosen->empty()) return;
        // The choice is only stored in the defaults; the recorder is not told from here. A
        // cancelled or empty answer leaves the stored folder as it was.
        env_.defaults->set(recordFolderKey, *chosen);
        changed();
    });
}

void WatchScreenModel::showRecordings()
{
    if (env_.openPath && env_.recorder) env_.openPath(env_.recorder->folder().string());
}

} // namespace velmora
