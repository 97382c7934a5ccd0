// The shared session: adopting one, pausing, ending it in a fixed order, and marking it
// ended once the share is closed on the server.
#include "Velmora/control/CameraAblyController.h"

#include "base/Format.h"
#include "base/Log.h"

#include <chrono>

namespace velmora {

// Leaves the session at ending, not ended: markSharingEnded takes the last step. A second stop
// during or after that returns at the guard, so the sequence runs once per session.
void CameraAblyController::stopStreaming()
{
    if (!sharingState_ || sharingState_ == CameraSharingState::ending || sharingState_ == CameraSharingState::ended)
        return;
    // The elapsed figures all count from this instant, so they can be subtracted: +0.2 before the
    // sender stop and +0.9 after it mean the stop took 0.7 s.
    const Clock::TimePoint received = clock_.now();
    const auto elapsed = [this, received] {
        return shortestDecimal(std::chrono::duration<double>(clock_.now() - received).count());
    };
    log::line("[CallExit] Stop received "
              + shortestDecimal(std::chrono::duration<double>(clock_.wallNow().time_since_epoch()).count()));
    if (deps_.talkback) deps_.talkback->setEnabled(false);
    if (deps_.voice) deps_.voice->setEnabled(false);
    // Set before the lease and the stream are ended, so that a start arriving during the steps
    // below is already refused by handleStreamCommand and toggleStreaming.
    sharingState_ = CameraSharingState::ending;
    lease_.endControl("localStop");
    log::line("[CallExit] before sender stop +" + elapsed() + "s");
    stopLiveStream();
    log::line("[CallExit] sender stopped +" + elapsed() + "s");
    applyCurrentCaptureState();
    publishCameraState(true);
    publishControlState();
    log::line("[CallExit] stop action finished +" + elapsed() + "s");
}

// Needs a shared session with a running stream. Unlike ending, the paused state passes the guards
// of toggleStreaming and handleStreamCommand, so a later start can bring the stream back.
void CameraAblyController::pauseSharing()
{
    if (!sharingState_ || !isStreaming_) return;
    sharingState_ = CameraSharingState::paused;
    lease_.endControl("localPause");
    stopLiveStream();
    applyCurrentCaptureState();
    publishCameraState(true);
    publishControlState();
}

// Accepts the step from ending to ended alone. A late or repeated call does nothing, and a session
// adopted in the meantime, which is at ready, is not closed by it.
void CameraAblyController::markSharingEnded()
{
    if (sharingState_ != CameraSharingState::ending) return;
    sharingState_ = CameraSharingState::ended;
    publishCameraState(true);
    publishControlState();
}

void CameraAblyController::updateSharedSession(std::optional<std::string> streamId, bool shared)
{
    // A repeat of the same id and share flag keeps the sharing state, so a paused session stays
    // paused; the lease is ended and renewed below in either case.
    const bool changed = streamId != redeemedStreamId_ || shared != sharingState_.has_value();
    if (changed) {
        deps_.capture->setDuplexCameraEnabled(true);
        isSharedCameraEnabled_ = true;
        publishCameraState(true);
        sharingState_ = shared ? std::optional(CameraSharingState::ready) : std::nullopt;
        if (deps_.voice) deps_.voice->setEnabled(true);
        // A call belongs to a shared session: none, no lobby.
        if (!shared) closeCallLobby();
    }
    // Whatever an operator was granted belongs to the session that just ended.
    lease_.endControl("revoked");
    lease_.renewSession();
    setRedeemedStreamId(std::move(streamId));
    // Before the channel is attached publishControlState would drop its message anyway.
    if (hasAttachedChannel_) {
        applyCurrentCaptureState();
        publishControlState();
    }
}

void CameraAblyController::setSharedCameraEnabled(bool enabled)
{
    deps_.capture->setDuplexCameraEnabled(enabled);
    isSharedCameraEnabled_ = enabled;
    publishCameraState(true);
}

} // namespace velmora
