/*
 * Moves a camera share through its states; an empty state_ means the camera is not shared.
 * Commands and capture events check the current state first and do nothing where the change does
 * not apply. The commands that end or pause a share change state_ before they stop the stream,
 * because followStreaming() reads it to tell a wanted stop from a lost stream.
 */
#include "Velmora/control/SharedSession.h"

#include "Velmora/control/ControlLease.h"
#include "base/Format.h"
#include "base/Log.h"

#include <chrono>

namespace velmora {

SharedSession::SharedSession(Host host) : host_(std::move(host)) {}

bool SharedSession::isClosing() const
{
    return state_ == CameraSharingState::ending || state_ == CameraSharingState::ended;
}

void SharedSession::settle()
{
    // The capture state is mirrored into the owner first, so both publishes come after it.
    host_.applyCaptureState();
    host_.publishCameraState(true);
    host_.publishControlState();
}

void SharedSession::stop()
{
    if (!state_ || isClosing()) return;
    Clock& clock = host_.clock;
    const Clock::TimePoint received = clock.now();
    const auto elapsed = [&clock, received] {
        return shortestDecimal(std::chrono::duration<double>(clock.now() - received).count());
    };
    log::line("[CallExit] Stop received "
              + shortestDecimal(std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count()));
    if (host_.talkback) host_.talkback->setEnabled(false);
    if (host_.voice) host_.voice->setEnabled(false);
    // Set before stopLiveStream(): a followStreaming(true, false) that results from the stop finds
    // isClosing() true and cannot turn the share into interrupted.
    state_ = CameraSharingState::ending;
    host_.lease.endControl("localStop");
    log::line("[CallExit] before sender stop +" + elapsed() + "s");
    host_.stopLiveStream();
    log::line("[CallExit] sender stopped +" + elapsed() + "s");
    settle();
    log::line("[CallExit] stop action finished +" + elapsed() + "s");
}

void SharedSession::pause()
{
    if (!state_ || !host_.isStreaming()) return;
    // Paused before the stream stops, for the same reason: followStreaming() leaves a paused share
    // paused when streaming goes from true to false.
    state_ = CameraSharingState::paused;
    host_.lease.endControl("localPause");
    host_.stopLiveStream();
    settle();
}

void SharedSession::streamAbandoned()
{
    if (!state_ || isClosing()) return;
    // A ready or already paused share has no stream to lose, so it stays as it is and nothing is
    // published.
    if (state_ != CameraSharingState::live && state_ != CameraSharingState::interrupted) return;
    state_ = CameraSharingState::paused;
    settle();
}

void SharedSession::markEnded()
{
    if (state_ != CameraSharingState::ending) return;
    state_ = CameraSharingState::ended;
    host_.publishCameraState(true);
    host_.publishControlState();
}

void SharedSession::adopt(std::optional<std::string> streamId, bool shared)
{
    // Compared before setRedeemedStreamId() hands over the new id. Adopting the same id and flag
    // again keeps state_, so a live share stays live while its control lease is still ended and
    // renewed.
    const bool changed = streamId != host_.redeemedStreamId || shared != state_.has_value();
    if (changed) {
        host_.capture->setDuplexCameraEnabled(true);
        isCameraEnabled_ = true;
        host_.publishCameraState(true);
        state_ = shared ? std::optional(CameraSharingState::ready) : std::nullopt;
        if (host_.voice) host_.voice->setEnabled(true);
        // A call belongs to a shared session: none, no lobby.
        if (!shared) host_.closeCallLobby();
    }
    // Whatever an operator was granted belongs to the session that just ended.
    host_.lease.endControl("revoked");
    host_.lease.renewSession();
    host_.setRedeemedStreamId(std::move(streamId));
    if (host_.hasAttachedChannel()) {
        host_.applyCaptureState();
        host_.publishControlState();
    }
}

void SharedSession::setCameraEnabled(bool enabled)
{
    host_.capture->setDuplexCameraEnabled(enabled);
    isCameraEnabled_ = enabled;
    host_.publishCameraState(true);
}

void SharedSession::followStreaming(bool wasStreaming, bool isStreaming)
{
    if (!state_ || isClosing()) return;
    if (isStreaming) state_ = CameraSharingState::live;
    else if (wasStreaming && state_ != CameraSharingState::paused) state_ = CameraSharingState::interrupted;
}

} // namespace velmora
