// What CameraAblyController and the camera screen's record key need of the app's studio
// recording (the CMAF takes of VelmoraRecording): the capture's recording sink, the stream id
// takes are filed under, a take started and stopped with the camera's local recording or by
// the record key, and at start-up the sweep of finished staging and the resumption of uploads
// a crash interrupted. The app's is RecordingControllerTakes (Velmora/control/studio/) over
// its RecordingController, one for both; tests may use a fake.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace velmora {

class CaptureRecordingSink;

/// Whether a session's stream id names a studio ("<studio>/<camera>[/...]"): the one rule for
/// whether a take may start, whoever asks (the record key, an operator's recording).
bool streamIdNamesStudio(const std::optional<std::string>& streamId);

class StudioTakes {
public:
    virtual ~StudioTakes() = default;

    /// Where the capture fan-out hands camera pictures and microphone sound during a take.
    virtual std::weak_ptr<CaptureRecordingSink> sink() const = 0;
    /// The session record's stream id (none without a record).
    virtual void setRedeemedStreamId(const std::optional<std::string>& streamId) = 0;
    /// Starts a take filed under the current stream id; false when none started (the session
    /// names no studio, one runs already, or it failed: the recording reports that itself).
    virtual bool startTake() = 0;
    virtual void stopTake() = 0;
    /// Whether a take runs now, whoever started it.
    virtual bool isRecording() const = 0;
    /// Why the last startTake() started none (none after one started).
    virtual std::optional<std::string> startRefusal() const = 0;
    /// Removes the staging of uploads that completed long ago; interrupted takes stay.
    virtual void sweepFinishedStaging() = 0;
    /// Resumes the uploads of takes an earlier run left unfinished, each to the studio and
    /// address its record names; each at most once per run, and none once this run made a take.
    virtual void resumeInterruptedTakes() = 0;
};

} // namespace velmora
