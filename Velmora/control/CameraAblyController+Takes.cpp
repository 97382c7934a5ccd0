// Studio takes: the app's studio recording follows the camera's local recording while the
// camera belongs to a studio session, and what a crash interrupted is finished.
#include "Velmora/control/CameraAblyController.h"

#include "Velmora/control/StudioTakes.h"

namespace velmora {

namespace {

// The studio session a stream id files takes under: "<studio>/<camera>[/...]". A stream id
// of one piece names no studio, and a take would land under a made-up one.
bool namesStudio(const std::optional<std::string>& streamId)
{
    if (!streamId) return false;
    int pieces = 0;
    bool inPiece = false;
    for (char c : *streamId) {
        if (c == '/') {
            inPiece = false;
        } else if (!inPiece) {
            inPiece = true;
            ++pieces;
        }
    }
    return pieces >= 2;
}

} // namespace

void CameraAblyController::startStudioRecording()
{
    deps_.capture->setRecordingSink(deps_.studioTakes->sink());
    deps_.studioTakes->sweepFinishedStaging();
}

void CameraAblyController::setRedeemedStreamId(std::optional<std::string> id)
{
    redeemedStreamId_ = std::move(id);
    if (!deps_.studioTakes) return;
    deps_.studioTakes->setRedeemedStreamId(redeemedStreamId_);
    if (namesStudio(redeemedStreamId_)) deps_.studioTakes->resumeInterruptedTakes();
}

void CameraAblyController::startStudioTake()
{
    if (deps_.studioTakes && namesStudio(redeemedStreamId_)) startedStudioTake_ = deps_.studioTakes->startTake();
}

void CameraAblyController::stopStudioTake()
{
    // Only the take this recording started: one the camera screen started stays its own.
    if (!startedStudioTake_) return;
    startedStudioTake_ = false;
    deps_.studioTakes->stopTake();
}

} // namespace velmora
