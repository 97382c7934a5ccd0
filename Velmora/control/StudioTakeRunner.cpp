#include "Velmora/control/StudioTakeRunner.h"

namespace velmora {

// The studio session a stream id files takes under: "<studio>/<camera>[/...]". A stream id
// of one piece names no studio, and a take would land under a made-up one.
bool streamIdNamesStudio(const std::optional<std::string>& streamId)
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

StudioTakeRunner::StudioTakeRunner(std::shared_ptr<StudioTakes> takes, std::shared_ptr<CaptureContext> capture)
    : takes_(std::move(takes)), capture_(std::move(capture))
{
    capture_->setRecordingSink(takes_->sink());
    takes_->sweepFinishedStaging();
}

StudioTakeRunner::~StudioTakeRunner()
{
    capture_->setRecordingSink({});
}

void StudioTakeRunner::setStreamId(const std::optional<std::string>& streamId)
{
    takes_->setRedeemedStreamId(streamId);
    if (streamIdNamesStudio(streamId)) takes_->resumeInterruptedTakes();
}

void StudioTakeRunner::recordingStarted(const std::optional<std::string>& streamId)
{
    if (streamIdNamesStudio(streamId)) startedTake_ = takes_->startTake();
}

void StudioTakeRunner::recordingStopped()
{
    // Only the take this recording started: one the camera screen started stays its own.
    if (!startedTake_) return;
    startedTake_ = false;
    takes_->stopTake();
}

} // namespace velmora
