// The app-wide state of a studio take: its phase, chunks recorded and uploaded, whether the
// server sealed it, the last error, and the studio links. It derives the take's identity
// from the device's redeemed stream id (or from the stored session and camera names) and
// publishes the watch link before the take starts. It owns the RecordingCoordinator, the
// capture fan-out's recording sink, and starts and stops takes through it.
//
// The app shell makes one controller at start-up and attaches coordinator() with
// CameraCaptureCoordinator::setRecordingSink(). The camera's messaging controller (or a
// screen) calls startTake() and stopTake() for the recording commands, and
// setRedeemedStreamId() whenever the device's session record changes.
//
// Threads: main thread. Recorder callbacks hop there through the main queue; onRunChanged
// runs after every change of run(). Stops and releases of takes run on queues of its own.
// Its destructor never waits on them: it hands them, the running take and the takes still
// uploading or writing their local copies to the process's RecordingFinisher, which finishes
// them (the tails and end markers are staged, local copies written and said in the log) and
// hands uploads still going over to the next start's recovery.
#pragma once

#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/CMAFUploadRecovery.h"
#include "VelmoraRecording/RecordingHealth.h"
#include "VelmoraRecording/RecordingQualityTier.h"
#include "VelmoraRecording/RecordingIdentity.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class RecordingCoordinator;
class Timer;
class UserDefaults;

enum class RecordingPhase { idle, recording, completed };

/// A stopped take whose upload goes on while later takes run.
struct BackgroundUpload {
    std::string displayName;
    std::int64_t recordedChunks = 0;
    std::int64_t uploadedChunks = 0;
    bool isIncomplete = false;
    bool operator==(const BackgroundUpload&) const = default;
};

/// An interrupted take of an earlier run whose upload this run resumed.
struct ResumedUpload {
    /// "slug/participant".
    std::string take;
    std::int64_t recordedChunks = 0;
    std::int64_t uploadedChunks = 0;
    /// The server confirmed everything, the end marker last.
    bool isSealed = false;
    /// Damaged fragments were left out: never called whole.
    bool isIncomplete = false;
    bool isRetrying = false;
    /// Why the upload could not be resumed at all.
    std::optional<std::string> failure;
    /// Its staged fragments are being read and checked (off the main thread) before the
    /// upload starts: so many of how many.
    bool isChecking = false;
    std::int64_t checkedFragments = 0;
    std::int64_t stagedFragments = 0;
    bool operator==(const ResumedUpload&) const = default;
};

struct RecordingRunSnapshot {
    RecordingPhase phase = RecordingPhase::idle;
    std::string displayName;
    bool localSafe = false;
    double elapsed = 0;
    std::int64_t recordedChunks = 0;
    std::int64_t uploadedChunks = 0;
    std::optional<std::int64_t> expectedChunks;
    bool isFinalized = false;
    /// The take lost a fragment, its sound or its end marker: sealed as incomplete, never finalised.
    bool isIncomplete = false;
    std::optional<std::string> deliverableURL;
    std::optional<std::string> watchURL;
    std::optional<std::string> lastError;
    /// Earlier takes still uploading, oldest first (the latest take is the snapshot itself).
    std::vector<BackgroundUpload> backgroundUploads;
    /// Earlier runs' interrupted takes resumed in this run, in the order they were resumed.
    std::vector<ResumedUpload> resumedUploads;
    /// Where the last local copy was written, or why it was not (whichever came last).
    std::optional<std::string> localCopyPath;
    std::optional<std::string> localCopyError;
    bool operator==(const RecordingRunSnapshot&) const = default;
};

class RecordingController {
public:
    using RecorderFactory = std::function<Result<std::shared_ptr<CMAFRecorder>>(CMAFRecorder::Options)>;

    /// Sets the module's API base (studioBaseURL() + "/api"), 2 s segments and 128 kbit/s sound.
    explicit RecordingController(UserDefaults& defaults, Clock& clock = Clock::system(), RecorderFactory factory = {});
    ~RecordingController();
    RecordingController(const RecordingController&) = delete;
    RecordingController& operator=(const RecordingController&) = delete;

    const RecordingRunSnapshot& run() const { return run_; }
    std::function<void()> onRunChanged;
    const std::shared_ptr<RecordingCoordinator>& coordinator() const { return coordinator_; }

    /// "kivo_camera_record_local_enabled", true when absent.
    bool localRecordingEnabled() const;
    void setLocalRecordingEnabled(bool enabled);
    /// "kivo_camera_record_quality", "hd" when absent; read as it is stored.
    std::string recordingQualityRaw() const;
    void setRecordingQualityRaw(const std::string& raw);
    /// The tier the stored quality names ("hd" and unknown values: the best tier).
    RecordingQualityTier recordingQuality() const;

    void setRedeemedStreamId(std::optional<std::string> streamId);
    void refreshPendingIdentity();
    RecordingIdentity resolveIdentity();
    RecordingIdentity makeIdentity();
    const std::optional<RecordingIdentity>& identity() const { return identity_; }

    void applyHealth(const RecordingHealth& health);
    void applyRecorderError(const std::string& message);

    /// Starts a take with the pending identity (its watch link is already published). Refused
    /// only while a take runs: a stopped take's upload goes on in the background meanwhile.
    Result<void> startTake();
    /// Ends the running take; the stop (flushing and sealing) runs off the main thread, and
    /// its upload goes on until it is confirmed whole or known incomplete. `stopped` runs on
    /// the main thread once the take's last fragments and end marker are staged (at once
    /// when no take runs). A take stopped before its first picture fragment leaves nothing:
    /// once its recorder says so, run() is back to idle, as before the take.
    void stopTake(std::function<void()> stopped = {});
    /// Resumes the interrupted takes an earlier run left, as listed in `pending`
    /// (CMAFUploadRecovery::pendingItems(), which reads the disk: list them off the main
    /// thread), each to the studio and address its own record names (the local stack's web
    /// API, for one, takes a new port each run), once per run and only before this run made a
    /// take of its own. Each take's staged fragments are read and checked on a worker queue
    /// (their progress in run()); its upload then starts on the main thread, which owns the
    /// uploaders. Their progress, end and local copies show in run(). The takes being resumed.
    std::vector<CMAFRecoveryItem> resumeInterruptedTakes(const std::vector<CMAFRecoveryItem>& pending);
    /// Reads and checks an interrupted take's staging, on the check queue (set before
    /// resumeInterruptedTakes(); tests hold it to watch the main thread meanwhile).
    std::function<Result<CMAFUploadRecovery::CheckedTake>(const CMAFRecoveryItem&,
                                                          const CMAFUploadRecovery::CheckProgress&)>
        checkStaging = [](const CMAFRecoveryItem& item, const CMAFUploadRecovery::CheckProgress& progress) {
            return CMAFUploadRecovery::check(item, progress);
        };
    /// The ids ("slug/participant") of the takes resumed in this run.
    std::vector<std::string> resumedTakes() const;

    /// Stopped takes whose uploads are still going on.
    std::size_t uploadingInBackground() const { return uploading_.size(); }

    /// Lower-case letters and digits, other runs as one "-", at most 64 characters.
    static std::string slug(std::string_view text, std::string_view fallback);
    /// "https://" + the web host.
    static std::string studioBaseURL();

private:
    void changed()
    {
        if (onRunChanged) onRunChanged();
    }

    UserDefaults& defaults_;
    Clock& clock_;
    RecorderFactory factory_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    RecordingRunSnapshot run_;
    std::shared_ptr<RecordingCoordinator> coordinator_;
    std::optional<RecordingIdentity> identity_;
    std::optional<std::string> redeemedStreamId_;
    std::optional<RecordingIdentity> pendingIdentity_;
    std::optional<Clock::TimePoint> takeStartedAt_;
    void takeReported(std::uint64_t take, const RecordingHealth& health);
    void forgetEmptyTake();
    void localCopyReported(std::optional<std::filesystem::path> path, std::optional<std::string> error);
    void publishBackground();

    bool sealed_ = false;
    std::optional<std::string> fatalError_;
    std::unique_ptr<Timer> timer_;
    std::uint64_t take_ = 0; // the latest take's number
    // Stopped takes' recorders, by number, kept while they upload (main thread).
    std::map<std::uint64_t, std::shared_ptr<CMAFRecorder>> uploading_;
    std::map<std::uint64_t, BackgroundUpload> progress_; // the same takes' last reports
    void resumedReported(std::size_t at, const RecordingHealth& health);
    void resumedChecking(std::size_t at, std::size_t checked, std::size_t total);
    void startResumed(std::size_t at, const Result<CMAFUploadRecovery::CheckedTake>& checked);
    std::vector<std::unique_ptr<CMAFUploadRecovery>> recoveries_; // one per resumed take
    // Stopped takes' stops, and the recorders let go once their uploads were confirmed (their
    // ends wait for the local copy): off the main thread, and finished by the finisher once
    // we are gone.
    std::unique_ptr<DispatchQueue> stopping_ = std::make_unique<DispatchQueue>("io.velmora.recording.take.stop");
    std::unique_ptr<DispatchQueue> releasing_ = std::make_unique<DispatchQueue>("io.velmora.recording.take.release");
    // Interrupted takes' staged fragments are checked here; set at our end, it stops a check
    // between two fragments (the next start checks the take again).
    std::unique_ptr<DispatchQueue> checking_ = std::make_unique<DispatchQueue>("io.velmora.recording.take.check");
    std::shared_ptr<std::atomic<bool>> stopChecks_ = std::make_shared<std::atomic<bool>>(false);
};

} // namespace velmora
