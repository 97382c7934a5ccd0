#include "Velmora/control/studio/RecordingControllerTakes.h"

#include "Velmora/control/MessageValues.h"
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/RecordingController.h"
#include "VelmoraRecording/RecordingCoordinator.h"
#include "VelmoraRecording/RecordingFinisher.h"
#include "base/Log.h"
#include "base/MainQueue.h"


namespace velmora {

RecordingControllerTakes::RecordingControllerTakes(std::shared_ptr<RecordingController> recording)
    : recording_(std::move(recording))
{
}

RecordingControllerTakes::~RecordingControllerTakes() = default;

std::weak_ptr<CaptureRecordingSink> RecordingControllerTakes::sink() const { return recording_->coordinator(); }

void RecordingControllerTakes::setRedeemedStreamId(const std::optional<std::string>& streamId)
{
    streamId_ = streamId;
    recording_->setRedeemedStreamId(streamId);
}

bool RecordingControllerTakes::startTake()
{
    // The record key and an operator's recording ask alike: without a studio in the session
    // there is no take (it would be filed under a made-up studio and uploaded there).
    if (!streamIdNamesStudio(streamId_)) {
        startRefusal_.reset();
        log::line("[RecordingController] take not started: the session names no studio");
        return false;
    }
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
    // The staging folders are read (and a look-up's own queue made and joined) on the
    // finisher's thread, which the process's end waits for; the takes found are resumed here,
    // on the main thread. Every interrupted take of this user goes where it was going: the
    // studio and the address in its own record, whatever the app is connected to now.
    RecordingFinisher::shared().hand([weak = std::weak_ptr<RecordingController>(recording_)] {
        auto pending = CMAFUploadRecovery().pendingItems();
        MainQueue::post([weak, pending = std::move(pending)] {
            auto recording = weak.lock();
            if (!recording) return;
            for (const CMAFRecoveryItem& item : recording->resumeInterruptedTakes(pending))
                log::line("[RecordingController] resuming " + loggableText(item.id()) + " to " +
                          loggableText(item.apiBase));
        });
    });
}

std::vector<std::string> RecordingControllerTakes::resumedTakes() const { return recording_->resumedTakes(); }

} // namespace velmora
