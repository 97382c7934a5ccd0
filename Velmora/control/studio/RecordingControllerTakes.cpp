#include "Velmora/control/studio/RecordingControllerTakes.h"

#include "Velmora/control/MessageValues.h"
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/RecordingController.h"
#include "VelmoraRecording/RecordingCoordinator.h"
#include "base/Log.h"


namespace velmora {

RecordingControllerTakes::RecordingControllerTakes(std::shared_ptr<RecordingController> recording)
    : recording_(std::move(recording))
{
}

RecordingControllerTakes::~RecordingControllerTakes() = default;

std::weak_ptr<CaptureRecordingSink> RecordingControllerTakes::sink() const { return recording_->coordinator(); }

void RecordingControllerTakes::setRedeemedStreamId(const std::optional<std::string>& streamId)
{
    recording_->setRedeemedStreamId(streamId);
}

bool RecordingControllerTakes::startTake()
{
    // The controller reports the error itself (its snapshot's last error).
    Result<void> started = recording_->startTake();
    startRefusal_.reset();
    if (!started.ok()) {
        startRefusal_ = started.error().message;
        log::line("[RecordingController] take not started: " + started.error().message);
    }
    return started.ok();
}

void RecordingControllerTakes::stopTake() { recording_->stopTake(); }

bool RecordingControllerTakes::isRecording() const { return recording_->run().phase == RecordingPhase::recording; }

void RecordingControllerTakes::sweepFinishedStaging() { CMAFRecorder::sweepOrphanedStaging(sweepAgeSeconds); }

void RecordingControllerTakes::resumeInterruptedTakes()
{
    // Every interrupted take of this user goes where it was going: the studio and the address
    // in its own record, whatever the app is connected to now.
    for (const CMAFRecoveryItem& item : recording_->resumeInterruptedTakes())
        log::line("[RecordingController] resuming " + loggableText(item.id()) + " to " + loggableText(item.apiBase));
}

std::vector<std::string> RecordingControllerTakes::resumedTakes() const { return recording_->resumedTakes(); }

} // namespace velmora
