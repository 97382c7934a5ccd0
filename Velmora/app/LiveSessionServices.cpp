/*
 * Passes session calls on to one messaging controller and one camera manager, so that code holding
 * only the SessionServices interface can drive both. Room, sharing and stream calls go to the
 * controller; permissions, device choice and the capture session go to the camera. Results and
 * completions come straight from those two objects, and the only state kept here is the last voice
 * share.
 */
#include "Velmora/app/LiveSessionServices.h"

#include "Velmora/capture/CameraDeviceCatalog.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/control/CameraAblyController.h"

namespace velmora {

LiveSessionServices::LiveSessionServices(CameraAblyController& controller, CameraManager& camera)
    : controller_(controller), camera_(camera)
{
}

void LiveSessionServices::setVoiceShare(std::optional<std::string> shareCode,
                                        std::optional<std::string> sourceDeviceToken)
{
    // The controller is given the values first because the next two lines move them away; moved
    // earlier, the strings would reach it with unspecified contents.
    controller_.setVoiceShare(shareCode, sourceDeviceToken);
    voiceShareCode_ = std::move(shareCode);
    voiceSourceToken_ = std::move(sourceDeviceToken);
}

void LiveSessionServices::updateSharedSession(std::optional<std::string> streamId, bool shared)
{
    controller_.updateSharedSession(std::move(streamId), shared);
}

void LiveSessionServices::setRedeemedStreamId(std::optional<std::string> streamId)
{
    controller_.setRedeemedStreamId(std::move(streamId));
}

void LiveSessionServices::setScreenSource(bool on) { controller_.setScreenSource(on); }

std::string LiveSessionServices::roomName() const { return controller_.roomName(); }

void LiveSessionServices::connect(const std::string& room) { controller_.connect(room); }

void LiveSessionServices::disconnect() { controller_.disconnect(); }

void LiveSessionServices::requestPermissions(Completion done) { camera_.requestPermissions(std::move(done)); }

std::optional<std::string> LiveSessionServices::currentCameraID() const { return camera_.currentCameraID(); }

std::optional<std::string> LiveSessionServices::currentMicrophoneID() const { return camera_.currentMicrophoneID(); }

// Searches the device catalog rather than asking the camera manager, so the answer does not depend
// on which camera is in use. The first option whose position is exactly "front" wins, and none is
// returned when no option matches.
std::optional<std::string> LiveSessionServices::frontCameraID() const
{
    for (const CameraDeviceOption& option : CameraDeviceCatalog::options())
        if (option.position == "front") return option.id;
    return std::nullopt;
}

// Ends the controller's streaming only: the room connection is left to disconnect() and the
// capture session to stopSession().
void LiveSessionServices::stopSharing() { controller_.stopStreaming(); }

void LiveSessionServices::ensureSessionRunning(std::optional<std::string> cameraID,
                                               std::optional<std::string> microphoneID, Completion done)
{
    camera_.ensureSessionRunning(std::move(cameraID), std::move(microphoneID), std::move(done));
}

void LiveSessionServices::stopSession() { camera_.stopSession(); }

void LiveSessionServices::reportStartupFailure(const Error& error) { camera_.reportStartupFailure(error); }

} // namespace velmora
