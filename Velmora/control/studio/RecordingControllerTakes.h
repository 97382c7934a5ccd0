// The camera controller's studio takes (StudioTakes) over the app's RecordingController:
// its coordinator is the capture's recording sink, takes start and stop through it, the
// orphan sweep runs at start-up and interrupted uploads are resumed through
// the RecordingController, each to the studio and address its own record names (their
// progress and local copies show in its snapshot).
//
// Threads: main thread only. The interrupted takes are looked for on the disk off the main
// thread (RecordingFinisher's); those found are resumed back on the main queue.
#pragma once

#include "Velmora/control/StudioTakes.h"

#include <memory>
#include <string>
#include <vector>

namespace velmora {

class RecordingController;

class RecordingControllerTakes final : public StudioTakes {
public:
    /// Staging folders of completed uploads older than this go at start-up.
    static constexpr double sweepAgeSeconds = 24 * 60 * 60;

    explicit RecordingControllerTakes(std::shared_ptr<RecordingController> recording);
    ~RecordingControllerTakes() override;

    std::weak_ptr<CaptureRecordingSink> sink() const override;
    void setRedeemedStreamId(const std::optional<std::string>& streamId) override;
    bool startTake() override;
    void stopTake() override;
    bool isRecording() const override;
    std::optional<std::string> startRefusal() const override { return startRefusal_; }
    void sweepFinishedStaging() override;
    void resumeInterruptedTakes() override;

    const std::shared_ptr<RecordingController>& recording() const { return recording_; }
    /// The ids ("slug/participant") of the takes resumed in this run.
    std::vector<std::string> resumedTakes() const;

private:
    std::shared_ptr<RecordingController> recording_;
    std::optional<std::string> startRefusal_;
    std::optional<std::string> streamId_; // the session's, as last told
};

} // namespace velmora
