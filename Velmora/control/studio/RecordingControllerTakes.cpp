#include "Velmora/control/studio/RecordingControllerTakes.h"

#include "Velmora/control/MessageValues.h"
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/CMAFUploadRecovery.h"
#include "VelmoraRecording/RecordingController.h"
#include "VelmoraRecording/RecordingCoordinator.h"
#include "base/Log.h"

#include <algorithm>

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
    // Only what an earlier run left: once this run has made a take, its staging belongs to
    // its own uploader.
    if (recording_->identity()) return;
    for (const CMAFRecoveryItem& item : CMAFUploadRecovery().pendingItems()) {
        // Every interrupted take of this user goes where it was going: the studio and the
        // address in its own record, whatever the app is connected to now (the local
        // stack's web API, for one, takes a new port each run).
        const std::string id = item.id();
        if (std::find(resumedTakes_.begin(), resumedTakes_.end(), id) != resumedTakes_.end()) continue;
        auto recovery = std::make_unique<CMAFUploadRecovery>();
        Result<void> resumed = recovery->resume(item, item.apiBase, item.slug, [id](const std::string& status) {
            log::line("[RecordingController] recovery " + loggableText(id) + ": " + status);
        });
        if (!resumed.ok()) {
            log::line("[RecordingController] recovery " + loggableText(id) + " failed: " + resumed.error().message);
            continue;
        }
        log::line("[RecordingController] resuming " + loggableText(id) + " to " + loggableText(item.apiBase));
        resumedTakes_.push_back(id);
        recoveries_.push_back(std::move(recovery));
    }
}

} // namespace velmora
