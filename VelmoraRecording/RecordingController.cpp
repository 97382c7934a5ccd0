#include "VelmoraRecording/RecordingController.h"

#include "Velmora/endpoints/WebServiceConfiguration.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingCoordinator.h"
#include "VelmoraRecording/RecordingFinisher.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Timer.h"
#include "base/UserDefaults.h"

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

constexpr const char* localEnabledKey = "kivo_camera_record_local_enabled";
constexpr const char* qualityKey = "kivo_camera_record_quality";

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

// Said where it happens: a copy finished after the controller is gone is still said.
void logLocalCopy(const std::optional<std::filesystem::path>& path, const std::optional<std::string>& error)
{
    if (path) log::line("[RecordingController] local copy written: " + path->string());
    else log::line("[RecordingController] local copy failed: " + error.value_or(""));
}

// Runs work on the main queue while the controller that `alive` watches lives.
std::function<void(std::function<void()>)> whileAlive(std::weak_ptr<bool> alive)
{
    return [alive = std::move(alive)](std::function<void()> work) {
        MainQueue::post([alive, work = std::move(work)] {
            if (!alive.expired()) work();
        });
    };
}

} // namespace

RecordingController::RecordingController(UserDefaults& defaults, Clock& clock, RecorderFactory factory)
    : defaults_(defaults), clock_(clock), factory_(std::move(factory)),
      coordinator_(std::make_shared<RecordingCoordinator>())
{
    if (!factory_) factory_ = [](CMAFRecorder::Options options) { return CMAFRecorder::create(std::move(options)); };
    RecordingCMAFConfig::setAPIBase(studioBaseURL() + "/api");
    RecordingCMAFConfig::setSegmentDuration(2.0);
    RecordingCMAFConfig::setAudioBitrate(128000);
    const auto onMain = whileAlive(alive_);
    auto localSafe = [this, onMain] {
        onMain([this] {
            run_.localSafe = true;
            changed();
        });
    };
    coordinator_->onInitConfirmed = localSafe;
    coordinator_->onFirstSegment = [this, onMain, localSafe] {
        onMain([this] {
            log::line("[RecordingController] first fragment cut: " + (identity_ ? identity_->participantId : std::string()));
        });
        localSafe();
    };
    coordinator_->onHealth = [this, onMain](std::uint64_t take, const RecordingHealth& h) {
        onMain([this, take, h] {
            // A take stopped and followed by the next before its report got here speaks only
            // for itself, never in the next take's snapshot.
            if (take == take_) applyHealth(h);
            takeReported(take, h);
        });
    };
    coordinator_->onEarlierTakeHealth = [this, onMain](std::uint64_t take, const RecordingHealth& h) {
        onMain([this, take, h] { takeReported(take, h); });
    };
    coordinator_->onError = [this, onMain](const std::string& text) { onMain([this, text] { applyRecorderError(text); }); };
    coordinator_->onLocalCopyReady = [this, onMain](std::uint64_t, const std::filesystem::path& file) {
        logLocalCopy(file, std::nullopt);
        onMain([this, file] { localCopyReported(file, std::nullopt); });
    };
    coordinator_->onLocalCopyFailed = [this, onMain](std::uint64_t, const std::string& text) {
        logLocalCopy(std::nullopt, text);
        onMain([this, text] { localCopyReported(std::nullopt, text); });
    };
}

RecordingController::~RecordingController()
{
    // The app's exit ends every take in order, so nothing of one is lost: the running take and
    // the stops under way stage their tails and end markers, the takes let go finish their
    // local copies, and the uploads still going are handed over (their staging and journals
    // stay, and the next start resumes them as it does any interrupted take). All of that
    // waits on encoders and disks: the finisher does it, never the main thread. The
    // coordinator goes along so the local copies still say where they went.
    alive_.reset();
    timer_.reset();
    stopChecks_->store(true);
    RecordingFinisher::shared().hand([checking = std::move(checking_), running = coordinator_->end(), coordinator = coordinator_,
                                      stopping = std::move(stopping_), releasing = std::move(releasing_),
                                      uploading = std::move(uploading_), recoveries = std::move(recoveries_)]() mutable {
        if (running) {
            running->stop();
            running->drain();
            running->waitForLocalCopy();
        }
        // Each queue's end runs what it still holds (a check under way stops at its next fragment).
        checking.reset();
        stopping.reset();
        releasing.reset();
        // Their staging settled first: what a recorder's own queues still held would otherwise
        // die with it, or keep it alive on one of its threads past our end.
        // Their local copies are written while the coordinator still hears them: a recorder's
        // last reference may go on one of its own threads (an upload's report under way), whose
        // end nothing waits for, and the copy would be cut at exit and never said.
        for (const auto& [take, recorder] : uploading) {
            recorder->drain();
            recorder->waitForLocalCopy();
        }
        uploading.clear();
        recoveries.clear();
        running.reset();
        coordinator.reset();
    });
}

std::string RecordingController::studioBaseURL() { return WebServiceConfiguration::panelBase(); }

bool RecordingController::localRecordingEnabled() const
{
    const auto value = defaults_.object(localEnabledKey);
    return !value || !value->is_boolean() || value->get<bool>();
}

void RecordingController::setLocalRecordingEnabled(bool enabled) { defaults_.set(localEnabledKey, enabled); }

std::string RecordingController::recordingQualityRaw() const { return defaults_.stringForKey(qualityKey).value_or("hd"); }

void RecordingController::setRecordingQualityRaw(const std::string& raw) { defaults_.set(qualityKey, raw); }

RecordingQualityTier RecordingController::recordingQuality() const
{
    return recordingQualityTierFromSetting(recordingQualityRaw()).value_or(RecordingQualityTier::standard);
}

std::string RecordingController::slug(std::string_view text, std::string_view fallback)
{
    std::string out;
    bool lastSeparator = false;
    // Unicode scalars outside ASCII all count as "other": their UTF-8 bytes form one run.
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
            out.push_back(char(c));
            lastSeparator = false;
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(char(c - 'A' + 'a'));
            lastSeparator = false;
        } else if (!out.empty() && !lastSeparator) {
            out.push_back('-');
            lastSeparator = true;
        }
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    if (out.size() > 64) out.resize(64);
    return out.empty() ? std::string(fallback) : out;
}

RecordingIdentity RecordingController::makeIdentity()
{
    RecordingIdentity id;
    id.startedAt = clock_.wallNow();
    id.startedAtMs = std::llround(std::chrono::duration<double, std::milli>(id.startedAt.time_since_epoch()).count());
    const auto stamp = std::to_string(id.startedAtMs);
    if (redeemedStreamId_) {
        std::vector<std::string> pieces;
        std::size_t at = 0;
        while (at <= redeemedStreamId_->size()) {
            const auto slash = redeemedStreamId_->find('/', at);
            const auto piece = redeemedStreamId_->substr(at, slash == std::string::npos ? std::string::npos : slash - at);
            if (!piece.empty()) pieces.push_back(piece);
            if (slash == std::string::npos) break;
            at = slash + 1;
        }
        // "." and ".." would name a folder outside the take's own: the stored names serve instead.
        const auto usable = [](const std::string& p) { return p != "." && p != ".."; };
        if (!pieces.empty() && usable(pieces.front()) && usable(pieces.back())) {
            id.slug = pieces.front();
            id.baseParticipantId = pieces.back();
            id.participantId = pieces.back() + "-" + stamp;
            id.displayName = pieces.back();
            return id;
        }
    }
    const auto session = defaults_.stringForKey("kivo_camera_session").value_or("");
    const auto camera = defaults_.stringForKey("kivo_camera_camera").value_or("");
    const auto cameraSlug = slug(camera, "iphone");
    id.slug = slug(session, cameraSlug);
    id.baseParticipantId = cameraSlug;
    id.participantId = cameraSlug + "-" + stamp;
    const auto shown = trimmed(camera);
    id.displayName = shown.empty() ? cameraSlug : shown;
    return id;
}

RecordingIdentity RecordingController::resolveIdentity()
{
    auto fresh = makeIdentity();
    if (pendingIdentity_ && pendingIdentity_->slug == fresh.slug &&
        pendingIdentity_->baseParticipantId == fresh.baseParticipantId)
        return *pendingIdentity_;
    return fresh;
}

void RecordingController::refreshPendingIdentity()
{
    if (run_.phase != RecordingPhase::idle) return;
    pendingIdentity_ = resolveIdentity();
    run_.watchURL = RecordingCMAFConfig::appendPath(studioBaseURL(),
                                                    {"watch", pendingIdentity_->slug, pendingIdentity_->participantId});
    changed();
}

void RecordingController::setRedeemedStreamId(std::optional<std::string> streamId)
{
    if (streamId == redeemedStreamId_) return;
    redeemedStreamId_ = std::move(streamId);
    pendingIdentity_.reset();
    if (run_.phase == RecordingPhase::idle) refreshPendingIdentity();
}

void RecordingController::applyHealth(const RecordingHealth& h)
{
    if (h.endedEmpty) return forgetEmptyTake();
    run_.uploadedChunks = h.confirmed;
    run_.recordedChunks = h.confirmed + h.pending;
    if (h.emissionComplete) run_.expectedChunks = h.confirmed + h.pending;
    // A take that lost a fragment, its sound or its end marker is never called whole.
    run_.isFinalized = h.emissionComplete && h.allConfirmed && !h.incomplete;
    run_.isIncomplete = run_.isIncomplete || h.incomplete;
    if (fatalError_) run_.lastError = fatalError_;
    else if (h.retrying < 1) run_.lastError.reset();
    else {
        std::string text = "Retrying upload — nothing is lost";
        if (h.oldestPendingSeconds) text += " (" + std::to_string(std::int64_t(*h.oldestPendingSeconds)) + "s)";
        run_.lastError = text;
    }
    if (run_.isFinalized && !sealed_) {
        sealed_ = true;
        log::line("[RecordingController] SEALED " + (identity_ ? identity_->participantId : std::string()) +
                  " confirmed=" + std::to_string(h.confirmed));
    }
    changed();
}

void RecordingController::forgetEmptyTake()
{
    // The take stopped before its first picture fragment: the studio never heard of it and
    // nothing of it was kept, so nothing is shown for it (no upload, seal, link or error of
    // its own). The snapshot is back where it was before the take; what earlier takes and
    // copies show stays.
    if (run_.phase != RecordingPhase::completed) return;
    RecordingRunSnapshot fresh;
    fresh.backgroundUploads = std::move(run_.backgroundUploads);
    fresh.resumedUploads = std::move(run_.resumedUploads);
    fresh.localCopyPath = std::move(run_.localCopyPath);
    fresh.localCopyError = std::move(run_.localCopyError);
    run_ = std::move(fresh);
    fatalError_.reset();
    takeStartedAt_.reset();
    pendingIdentity_.reset();
    refreshPendingIdentity();
}

void RecordingController::applyRecorderError(const std::string& message)
{
    log::line("[RecordingController] RECORDER ERROR: " + message);
    fatalError_ = message;
    run_.lastError = message;
    changed();
}

Result<void> RecordingController::startTake()
{
    if (run_.phase == RecordingPhase::recording) return Error{"RecordingController", 1, "A take is already running."};
    if (run_.phase == RecordingPhase::completed) {
        // A new take after a finished one starts from a fresh snapshot; the earlier takes'
        // uploads, the resumed ones and the last local copy stay on show.
        RecordingRunSnapshot fresh;
        fresh.watchURL = run_.watchURL;
        fresh.localCopyPath = run_.localCopyPath;
        fresh.localCopyError = run_.localCopyError;
        fresh.resumedUploads = run_.resumedUploads;
        run_ = std::move(fresh);
        pendingIdentity_.reset();
    }
    const auto identity = resolveIdentity();
    const auto size = RecordingCMAFConfig::videoSize();
    CMAFRecorder::Options options;
    options.slug = identity.slug;
    options.participantId = identity.participantId;
    options.profile = TransportProfile::Video::make(Size{size.width, size.height}, 30, TransportProfile::VideoCodec::h264,
                                                    videoBitrate(recordingQuality(), 30), 1.0);
    options.includeAudio = true;
    options.keepLocalCopy = localRecordingEnabled();
    auto recorder = factory_(std::move(options));
    if (!recorder) {
        applyRecorderError(recorder.error().message);
        return recorder.error();
    }
    identity_ = identity;
    sealed_ = false;
    fatalError_.reset();
    takeStartedAt_ = clock_.now();
    run_.phase = RecordingPhase::recording;
    run_.displayName = identity.displayName;
    run_.lastError.reset();
    run_.watchURL = RecordingCMAFConfig::appendPath(studioBaseURL(), {"watch", identity.slug, identity.participantId});
    take_ = coordinator_->begin(*recorder, identity);
    log::line("[RecordingController] take started: " + identity.slug + "/" + identity.participantId);
    publishBackground();
    timer_ = Timer::onMain(std::chrono::seconds(1), true, [this] {
        if (!takeStartedAt_) return;
        run_.elapsed = std::chrono::duration<double>(clock_.now() - *takeStartedAt_).count();
        changed();
    }, clock_);
    changed();
    return {};
}

void RecordingController::stopTake(std::function<void()> stopped)
{
    if (run_.phase != RecordingPhase::recording) {
        if (stopped) MainQueue::post(std::move(stopped));
        return;
    }
    timer_.reset();
    if (takeStartedAt_) run_.elapsed = std::chrono::duration<double>(clock_.now() - *takeStartedAt_).count();
    auto recorder = coordinator_->end();
    if (recorder) {
        uploading_[take_] = recorder;
        progress_[take_] = BackgroundUpload{run_.displayName, run_.recordedChunks, run_.uploadedChunks, run_.isIncomplete};
    }
    run_.phase = RecordingPhase::completed;
    if (identity_) run_.deliverableURL = RecordingCMAFConfig::downloadURL(identity_->slug, identity_->participantId);
    changed();
    if (!recorder) {
        if (stopped) MainQueue::post(std::move(stopped));
        return;
    }
    // The stop waits for the encoder and the writers: never on the main thread. It runs on a
    // queue of ours (not a thread of its own) so that our end waits for it.
    stopping_->async([recorder, stopped = std::move(stopped)]() mutable {
        recorder->stop();
        // stop() only queues the end marker: it is staged and journalled before it is said so
        // (a recorder let go before that would drop it).
        recorder->drain();
        log::line("[RecordingController] take stopped, its end staged: " + recorder->stagingDir().string());
        if (stopped) MainQueue::post(std::move(stopped));
    });
}

void RecordingController::takeReported(std::uint64_t take, const RecordingHealth& health)
{
    // A stopped take is let go once its end marker and everything before it are confirmed
    // (whole or incomplete); until then its upload goes on, whatever take runs meanwhile. One
    // that can never seal keeps its staging for recovery and blocks nothing.
    const auto it = uploading_.find(take);
    if (it == uploading_.end()) return;
    if (health.endedEmpty) {
        const auto folder = it->second->stagingDir().parent_path(); // <slug>/<participant>
        log::line("[RecordingController] take ended before its first fragment, nothing kept: " +
                  folder.parent_path().filename().string() + "/" + folder.filename().string());
    }
    if (auto shown = progress_.find(take); shown != progress_.end()) {
        shown->second.uploadedChunks = health.confirmed;
        shown->second.recordedChunks = health.confirmed + health.pending;
        shown->second.isIncomplete = shown->second.isIncomplete || health.incomplete;
    }
    if (!health.allConfirmed || !health.emissionComplete) {
        publishBackground();
        return;
    }
    auto recorder = std::move(it->second);
    uploading_.erase(it);
    progress_.erase(take);
    publishBackground();
    // Its queues are drained as it goes (a local copy may still be written): never here, and
    // on a queue our end waits for, so no part of the take outlives us.
    releasing_->async([recorder = std::move(recorder)]() mutable {
        recorder->waitForLocalCopy();
        recorder.reset();
    });
}

void RecordingController::publishBackground()
{
    // The latest take speaks through the snapshot itself; only earlier ones are listed.
    std::vector<BackgroundUpload> earlier;
    for (const auto& [take, upload] : progress_)
        if (take != take_) earlier.push_back(upload);
    if (earlier == run_.backgroundUploads) return;
    run_.backgroundUploads = std::move(earlier);
    changed();
}

std::vector<CMAFRecoveryItem> RecordingController::resumeInterruptedTakes(const std::vector<CMAFRecoveryItem>& pending)
{
    // Only what an earlier run left: once this run has made a take, its staging belongs to
    // its own uploader.
    std::vector<CMAFRecoveryItem> started;
    if (identity_) return started;
    const std::vector<std::string> before = resumedTakes();
    const auto onMain = whileAlive(alive_);
    for (const CMAFRecoveryItem& item : pending) {
        const std::string id = item.id();
        if (std::find(before.begin(), before.end(), id) != before.end()) continue;
        const std::size_t at = run_.resumedUploads.size();
        ResumedUpload& upload = run_.resumedUploads.emplace_back();
        upload.take = id;
        upload.isChecking = true;
        // A staging may hold hundreds of megabytes, each fragment read and checked: never on
        // the main thread. Progress is posted as it goes (once per percent), the checked take
        // comes back to the main thread, which makes its uploader.
        checking_->async([this, item, at, onMain, check = checkStaging, stop = stopChecks_] {
            std::size_t shown = 0;
            auto checked = check(item, [&](std::size_t done, std::size_t total) {
                if (stop->load()) return false;
                const std::size_t share = total == 0 ? 100 : done * 100 / total;
                if (done == 0 || share != shown) {
                    shown = share;
                    onMain([this, at, done, total] { resumedChecking(at, done, total); });
                }
                return true;
            });
            if (!checked.ok() && stop->load()) return;
            onMain([this, at, checked = std::move(checked)] { startResumed(at, checked); });
        });
        started.push_back(item);
    }
    changed();
    return started;
}

void RecordingController::resumedChecking(std::size_t at, std::size_t checked, std::size_t total)
{
    if (at >= run_.resumedUploads.size() || !run_.resumedUploads[at].isChecking) return;
    ResumedUpload& upload = run_.resumedUploads[at];
    upload.checkedFragments = std::int64_t(checked);
    upload.stagedFragments = std::int64_t(total);
    changed();
}

void RecordingController::startResumed(std::size_t at, const Result<CMAFUploadRecovery::CheckedTake>& checked)
{
    if (at >= run_.resumedUploads.size()) return;
    run_.resumedUploads[at].isChecking = false;
    const std::string id = run_.resumedUploads[at].take;
    Result<void> resumed = checked.ok() ? Result<void>() : Result<void>(checked.error());
    const auto onMain = whileAlive(alive_);
    auto recovery = std::make_unique<CMAFUploadRecovery>();
    if (checked.ok()) {
        const CMAFRecoveryItem& item = checked->item;
        recovery->onHealth = [this, onMain, at](const RecordingHealth& h) { onMain([this, at, h] { resumedReported(at, h); }); };
        // Its local copy is said as a finished take's.
        recovery->onLocalCopyReady = [this, onMain](const std::filesystem::path& file) {
            logLocalCopy(file, std::nullopt);
            onMain([this, file] { localCopyReported(file, std::nullopt); });
        };
        recovery->onLocalCopyFailed = [this, onMain](const std::string& text) {
            logLocalCopy(std::nullopt, text);
            onMain([this, text] { localCopyReported(std::nullopt, text); });
        };
        // Ids are plain names (the recovery lists no other): fit for a log line as they are.
        resumed = recovery->resume(*checked, item.apiBase, item.slug, [id](const std::string& status) {
            log::line("[RecordingController] recovery " + id + ": " + status);
        });
    }
    if (!resumed.ok()) {
        log::line("[RecordingController] recovery " + id + " failed: " + resumed.error().message);
        run_.resumedUploads[at].failure = resumed.error().message;
    } else {
        recoveries_.push_back(std::move(recovery));
    }
    changed();
}

std::vector<std::string> RecordingController::resumedTakes() const
{
    std::vector<std::string> ids;
    for (const ResumedUpload& upload : run_.resumedUploads) ids.push_back(upload.take);
    return ids;
}

void RecordingController::resumedReported(std::size_t at, const RecordingHealth& h)
{
    if (at >= run_.resumedUploads.size()) return;
    ResumedUpload& upload = run_.resumedUploads[at];
    const ResumedUpload before = upload;
    upload.uploadedChunks = h.confirmed;
    upload.recordedChunks = h.confirmed + h.pending;
    upload.isIncomplete = upload.isIncomplete || h.incomplete;
    upload.isSealed = h.emissionComplete && h.allConfirmed;
    upload.isRetrying = h.retrying > 0;
    if (upload == before) return;
    log::line("[RecordingController] resumed " + upload.take + ": " + std::to_string(upload.uploadedChunks) +
              " of " + std::to_string(upload.recordedChunks) + " chunks uploaded" +
              (upload.isSealed ? (upload.isIncomplete ? ", sealed incomplete" : ", sealed") : ""));
    changed();
}

void RecordingController::localCopyReported(std::optional<std::filesystem::path> path, std::optional<std::string> error)
{
    run_.localCopyPath = path ? std::optional<std::string>(path->string()) : std::nullopt;
    run_.localCopyError = std::move(error);
    changed();
}

} // namespace velmora
