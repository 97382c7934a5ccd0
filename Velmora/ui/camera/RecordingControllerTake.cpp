/*
 * Passes the camera screen's take calls straight to the controller and keeps no state; a refused
 * start comes back as the error's message, a successful one as nullopt.
 */
#include "Velmora/ui/camera/RecordingControllerTake.h"

#include "VelmoraRecording/RecordingController.h"

namespace velmora {

bool RecordingControllerTake::isRecording() const { return controller_.run().phase == RecordingPhase::recording; }

std::optional<std::string> RecordingControllerTake::start()
{
    const Result<void> started = controller_.startTake();
    if (started) return std::nullopt;
    return started.error().message;
}

void RecordingControllerTake::stop() { controller_.stopTake(); }

} // namespace velmora
