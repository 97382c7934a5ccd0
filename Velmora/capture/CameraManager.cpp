/*
 * Runs one capture session with a camera and, where possible, a microphone, and keeps the state
 * shown to the user in step with it. Starting, stopping and switching work on the session queue
 * and post their outcome to the main queue, where the fields are updated. Two guards cover that
 * return: a weak reference to alive_ tells whether the manager still exists, and a run ticket
 * tells whether a stop has come since the start. A new session is published in captureSession_
 * only after it was started, and switches wait in line and run one at a time.
 */
#include "Velmora/capture/CameraManager.h"

#include "Velmora/capture/MicrophoneDeviceOption.h"
#include "Velmora/capture/CameraDeviceCatalog.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
/// The nominal rate the camera runs at once `selection` is locked (what lockFrameRate yields).
int lockedFPS(const FormatSelection& selection)
{
    // Works from the rounded duration, not from actualFPS, so the profile shown at once agrees
    // with the rate locked later. At 49.9996 the duration is 1000/50000 s, which gives 50 and so
    // 60, while actualFPS itself would give 30.
    return formatselection::nominalFPS(1.0 / formatselection::lockDuration(selection.selectedRange, selection.actualFPS).seconds());
}
} // namespace
namespace {

constexpr CaptureProfile defaultProfile{1920, 1080, 30};

int positionRank(CaptureDevicePosition p)
{
    switch (p) {
    case CaptureDevicePosition::front: return 0;
    case CaptureDevicePosition::back: return 1;
    default: return 2;
    }
}

} // namespace

CameraManager::CameraManager(std::shared_ptr<CaptureDeviceProvider> provider, UserDefaults& defaults,
                             std::shared_ptr<CaptureAuthorization> authorization)
    : provider_(std::move(provider)), defaults_(defaults), authorization_(std::move(authorization))
{
}

CameraManager::~CameraManager()
{
    *alive_ = false;
    // The stop is waited for, so a published session is no longer running when the members are
    // destroyed. The block holds its own reference to the session.
    if (auto session = captureSession_) sessionQueue_.sync([session] { session->stopRunning(); });
}

void CameraManager::changed()
{
    if (onChange_) onChange_();
}

int CameraManager::deviceTypeRank(CaptureDeviceType type)
{
    switch (type) {
    case CaptureDeviceType::builtInWideAngleCamera: return 0;
    case CaptureDeviceType::externalCamera: return 1;
    case CaptureDeviceType::deskViewCamera: return 2;
    default: return 10;
    }
}

// Orders by position, then device type, then name. The sort is stable, so cameras equal in all
// three keep the catalog's order.
std::vector<CaptureDeviceRef> CameraManager::sortedCameras() const
{
    auto devices = CameraDeviceCatalog::videoDevices(*provider_);
    std::stable_sort(devices.begin(), devices.end(), [](const CaptureDeviceRef& a, const CaptureDeviceRef& b) {
        int pa = positionRank(a->position()), pb = positionRank(b->position());
        if (pa != pb) return pa < pb;
        int ta = deviceTypeRank(a->deviceType()), tb = deviceTypeRank(b->deviceType());
        if (ta != tb) return ta < tb;
        return a->localizedName() < b->localizedName();
    });
    return devices;
}

// A given id yields that one camera or nothing, never a substitute; falling back is left to the
// caller. Without an id the first back camera leads and the rest keep their sorted order: front A,
// back B, back C becomes B, A, C.
std::vector<CaptureDeviceRef> CameraManager::cameraCandidates(const std::optional<std::string>& cameraID) const
{
    auto sorted = sortedCameras();
    if (cameraID) {
        for (auto& device : sorted) {
            if (device->uniqueID() == *cameraID) return {device};
        }
        return {};
    }
    if (sorted.empty()) return {};
    auto primary = std::find_if(sorted.begin(), sorted.end(),
                                [](const CaptureDeviceRef& d) { return d->position() == CaptureDevicePosition::back; });
    CaptureDeviceRef first = primary != sorted.end() ? *primary : sorted.front();
    std::vector<CaptureDeviceRef> result{first};
    for (auto& device : sorted) {
        if (device->uniqueID() != first->uniqueID()) result.push_back(device);
    }
    return result;
}

std::optional<CameraManager::CaptureSelection> CameraManager::selectCapture(const std::optional<std::string>& cameraID,
                                                                            std::optional<CaptureProfile> profile) const
{
    auto p = profile.value_or(defaultProfile);
    // The first candidate with a usable format wins, even if its size is far from the request;
    // later cameras are tried only when an earlier one has no usable format at all.
    for (auto& device : cameraCandidates(cameraID)) {
        if (auto s = selectFormat(*device, p.width, p.height, p.fps)) {
            return CaptureSelection{device, s->format, s->profile, s->selectedRange, s->actualFPS};
        }
    }
    return std::nullopt;
}

std::vector<CaptureDeviceRef> CameraManager::sortedMicrophones() const
{
    auto defaultID = provider_->defaultAudioDeviceID();
    auto devices = MicrophoneDeviceOption::audioDevices(*provider_);
    std::stable_sort(devices.begin(), devices.end(), [&](const CaptureDeviceRef& a, const CaptureDeviceRef& b) {
        // The system's default microphone sorts first, which makes it the fallback that
        // microphone() takes from the front of the list.
        bool da = defaultID && a->uniqueID() == *defaultID;
        bool db = defaultID && b->uniqueID() == *defaultID;
        if (da != db) return da;
        return labelOrderedAscending(a->localizedName(), b->localizedName());
    });
    return devices;
}

// An id that is not connected falls back to the first microphone instead of failing, and the
// result is null when there is none. beginMicrophoneSwitch searches the list itself because it
// must not accept such a substitute.
CaptureDeviceRef CameraManager::microphone(const std::optional<std::string>& preferredID) const
{
    auto sorted = sortedMicrophones();
    if (preferredID) {
        for (auto& device : sorted) {
            if (device->uniqueID() == *preferredID) return device;
        }
    }
    return sorted.empty() ? nullptr : sorted.front();
}

void CameraManager::refreshDeviceCapabilities()
{
    hasTorch_ = activeDevice_ && activeDevice_->hasTorch();
    hasFlash_ = activeDevice_ && activeDevice_->hasFlash();
    isTorchActive_ = activeDevice_ && activeDevice_->isTorchActive();
}

// Takes one of four paths: join a start under way, begin a new one, report success for a running
// session, or restart a published session that is not running. The preferred ids matter only when
// a new start begins; a joining caller gets the devices of the first one. In each path `done` is
// called later from the main queue, not from inside this call.
void CameraManager::ensureSessionRunning(std::optional<std::string> preferredCameraID,
                                         std::optional<std::string> preferredMicrophoneID, Completion done)
{
    if (!captureSession_) {
        // A start under way that no stop has ended since: this one waits for it.
        if (startWaiters_) {
            startWaiters_->push_back(std::move(done));
            return;
        }
        // The list is shared between this field and the start that serves it. After a stop drops
        // the field, the old start can still answer its own waiters, while the next call begins a
        // fresh list.
        startWaiters_ = std::make_shared<std::vector<Completion>>(1, std::move(done));
        startSession(std::move(preferredCameraID), std::move(preferredMicrophoneID), sessionRuns_.ticket(),
                     startWaiters_);
        return;
    }
    if (captureSession_->isRunning()) {
        MainQueue::post([done] { done({}); });
        return;
    }
    auto session = captureSession_;
    std::weak_ptr<bool> alive = alive_;
    // The ticket is taken now, before the work is queued, so a stop made at any time until the
    // outcome is handled makes it stale.
    sessionQueue_.async([this, alive, session, run = sessionRuns_.ticket(), done] {
        session->startRunning();
        MainQueue::post([this, alive, run, done] {
            // A stop queued behind this start has stopped the session again.
            if (alive.expired() || !sessionRuns_.isCurrent(run)) return done(stoppedWhileStarting());
            done({});
        });
    });
}

Error CameraManager::stoppedWhileStarting()
{
    return Error{"VelmoraCapture", -999, "The camera was stopped while starting."};
}

// Builds and configures the session on the calling thread, then starts it on the session queue and
// publishes it on the main queue. Until then the session lives only in the local references, and
// startWaiters_ is the sign that a start is under way.
void CameraManager::startSession(std::optional<std::string> cameraID, std::optional<std::string> microphoneID,
                                 RunGeneration::Ticket run, std::shared_ptr<std::vector<Completion>> waiters)
{
    // The list is read when the outcome is known, so callers that joined after the start began are
    // answered too.
    auto finish = [waiters](Result<void> result) {
        for (auto& waiter : *waiters) waiter(result);
    };
    std::weak_ptr<bool> alive = alive_;
    auto fail = [this, alive, run, finish](Error error) {
        MainQueue::post([this, alive, run, finish, error] {
            // Only the current run may clear the field. After start, stop, start, a late failure
            // of the first start would otherwise drop the second one's waiters. Clearing comes
            // before answering, so a waiter that asks for a new start begins a new list instead of
            // growing the one being walked.
            if (!alive.expired() && sessionRuns_.isCurrent(run)) startWaiters_.reset();
            finish(error);
        });
    };
    // An id passed by the caller wins over the stored preference; the stored one is read only when
    // none was passed.
    if (!cameraID) cameraID = defaults_.stringForKey(preferredCameraKey);
    if (!microphoneID) microphoneID = defaults_.stringForKey(preferredMicrophoneKey);

    auto session = CaptureSession::make(provider_);
    auto selection = selectCapture(cameraID, std::nullopt);
    // A wanted camera that is gone or has no usable format does not block the start: the search is
    // repeated over all cameras. Without a wanted id the first search already covered them all.
    if (!selection && cameraID) selection = selectCapture(std::nullopt, std::nullopt);
    if (!selection) {
        // The camera list is read again to tell the two failures apart: no camera at all, or
        // cameras of which none has a usable format.
        fail(CameraError::make(sortedCameras().empty() ? CameraError::Case::noCameraDevice
                                                       : CameraError::Case::noCompatibleCameraDevice));
        return;
    }
    auto input = CaptureDeviceInput::make(*provider_, selection->device);
    if (!input) {
        fail(input.error());
        return;
    }
    session->beginConfiguration();
    if (session->canAddInput(*input)) session->addInput(*input);
    audioInput_.reset();
    currentMicrophoneID_.reset();
    // The microphone is optional. If none is found, it cannot be opened or the session refuses it,
    // the start goes on without sound and currentMicrophoneID_ stays empty.
    if (auto mic = microphone(microphoneID)) {
        auto micInput = CaptureDeviceInput::make(*provider_, mic);
        if (micInput && session->canAddInput(*micInput)) {
            session->addInput(*micInput);
            audioInput_ = *micInput;
            currentMicrophoneID_ = mic->uniqueID();
        }
    }
    session->commitConfiguration();
    // A refused lock ends the start before the session has run, so there is nothing to stop on
    // this path.
    auto locked = lockFrameRate(*selection->device, selection->format, selection->frameRateRange, selection->actualFPS);
    if (!locked) {
        fail(locked.error());
        return;
    }

    auto device = selection->device;
    auto deviceInput = *input;
    auto profile = selection->profile;
    sessionQueue_.async([this, alive, run, session, device, deviceInput, profile, finish] {
        session->startRunning();
        MainQueue::post([this, alive, run, session, device, deviceInput, profile, finish] {
            if (alive.expired()) {
                // The manager went away while starting: nobody owns this session any more.
                session->stopRunning();
                return;
            }
            if (!sessionRuns_.isCurrent(run)) {
                // Stopped while starting: the stop found no session to stop, so this one is
                // stopped here, on the session queue like every stop, and never published.
                log::line("[CameraManager] start ended by a stop; stopping camera=" + device->localizedName());
                sessionQueue_.async([session] { session->stopRunning(); });
                return finish(stoppedWhileStarting());
            }
            // From here captureSession_ takes over from startWaiters_ as the sign that a session
            // exists. Both change in the same main-queue block, so a call to ensureSessionRunning
            // there finds one or the other and does not start a second session.
            startWaiters_.reset();
            captureSession_ = session;
            activeDevice_ = device;
            activeInput_ = deviceInput;
            currentCameraID_ = device->uniqueID();
            currentPosition_ = device->position();
            currentCaptureProfile_ = profile;
            startupErrorMessage_.reset();
            refreshDeviceCapabilities();
            log::line("[CameraManager] started camera=" + device->localizedName() + " " + std::to_string(profile.width) +
                      "x" + std::to_string(profile.height) + "@" + std::to_string(profile.fps));
            // Observers are told before the waiters, so a waiter's callback finds the new state
            // already announced.
            changed();
            finish({});
        });
    });
}

// Clears the shown state at once, while the session itself stops later on the session queue.
// Waiters of a start under way are not answered here; that start finds its ticket stale and gives
// them the stoppedWhileStarting error, or its own failure.
void CameraManager::stopSession()
{
    // Also when no session is published yet: a start under way is ended with this stop.
    sessionRuns_.advance();
    startWaiters_.reset();
    // The block keeps its own reference, so the session outlives the reset below until it has
    // stopped.
    if (auto session = captureSession_) sessionQueue_.async([session] { session->stopRunning(); });
    captureSession_.reset();
    activeDevice_.reset();
    activeInput_.reset();
    audioInput_.reset();
    currentCameraID_.reset();
    currentMicrophoneID_.reset();
    currentCaptureProfile_.reset();
    isTorchActive_ = false;
    hasTorch_ = false;
    hasFlash_ = false;
    changed();
}

// The message stays until the next successful start clears it; stopSession leaves it in place.
void CameraManager::reportStartupFailure(const Error& error)
{
    startupErrorMessage_ = error.localizedDescription();
    log::line("[CameraManager] startup failed: " + error.localizedDescription());
    changed();
}

std::optional<FormatSelection> CameraManager::selectFormat(const CaptureDevice& device, std::int32_t width,
                                                           std::int32_t height, int fps, std::optional<bool> hlg) const
{
    return formatselection::selectFormat(device.formats(), width, height, fps, hlg.value_or(captureHLGEnabled_));
}

// Pins the camera to one rate by giving the minimum and maximum frame duration the same value, and
// returns the rate that duration gives. For 30 in a range of 15 to 60, the duration is 1000/30000
// s and the result 30. Callers pass a range that belongs to `format`.
Result<double> CameraManager::lockFrameRate(CaptureDevice& device, const CaptureDeviceFormat& format,
                                            const FrameRateRange& range, double rate)
{
    if (auto locked = device.lockForConfiguration(); !locked) return locked.error();
    // The format goes first because the durations set below come from one of its ranges. An
    // already active format is not set again.
    if (device.activeFormat() != format) device.setActiveFormat(format);
    device.setActiveColorSpaceSRGB();
    MediaTime duration = formatselection::lockDuration(range, rate);
    device.setActiveVideoMinFrameDuration(duration);
    device.setActiveVideoMaxFrameDuration(duration);
    double lockedRate = 1.0 / duration.seconds();
    log::line(strprintf("[CameraManager] locked frame rate to %.2ffps", lockedRate));
    device.unlockForConfiguration();
    return lockedRate;
}

// An error returned here means nothing was changed or queued, and `done` is not called. Otherwise
// the new profile is shown at once, and `done` later reports whether the camera took it.
Result<void> CameraManager::setFrameRate(std::int32_t fps, Completion done)
{
    if (!activeDevice_) return CameraError::make(CameraError::Case::noSession).error();
    // Keep the size the camera runs at; only the rate is to change.
    int width = 1920, height = 1080;
    if (currentCaptureProfile_) {
        width = currentCaptureProfile_->width;
        height = currentCaptureProfile_->height;
    } else if (auto active = activeDevice_->activeFormat()) {
        width = active->width;
        height = active->height;
    }
    auto verdict = selectFormat(*activeDevice_, width, height, fps);
    if (!verdict) return CameraError::unsupportedFrameRate(fps).error();
    const std::optional<CaptureProfile> before = currentCaptureProfile_;
    // The size comes from the chosen format, not from the request, since the selection may settle
    // on another size to reach the rate.
    currentCaptureProfile_ = CaptureProfile{verdict->format.width, verdict->format.height, lockedFPS(*verdict)};
    changed();

    const FormatSelection chosen = *verdict;
    configureDevice(
        activeDevice_,
        [device = activeDevice_, chosen, fps]() -> Result<void> {
            auto locked = lockFrameRate(*device, chosen.format, chosen.selectedRange, chosen.actualFPS);
            if (!locked) return locked.error();
            auto active = device->activeFormat();
            std::string ranges;
            if (active) {
                for (const auto& r : active->videoSupportedFrameRateRanges) {
                    if (!ranges.empty()) ranges += ",";
                    // The cast drops the fraction, so a range edge of 29.97 is logged as 29.
                    ranges += std::to_string(static_cast<long>(r.minFrameRate)) + "-" +
                              std::to_string(static_cast<long>(r.maxFrameRate));
                }
            }
            // The durations are read back from the device, so the log shows what it really holds.
            // An invalid duration is logged as 0.0, which also avoids dividing by it.
            auto minDur = device->activeVideoMinFrameDuration();
            auto maxDur = device->activeVideoMaxFrameDuration();
            log::line(strprintf("[CameraManager] setFrameRate(%d) -> activeFormat=%dx%d supports=[%s] activeMinDur=%.1ffps activeMaxDur=%.1ffps",
                                fps, active ? active->width : 0, active ? active->height : 0, ranges.c_str(),
                                minDur.isValid() ? 1.0 / minDur.seconds() : 0.0, maxDur.isValid() ? 1.0 / maxDur.seconds() : 0.0));
            return {};
        },
        [this, before] { currentCaptureProfile_ = before; }, std::move(done));
    return {};
}

Result<void> CameraManager::applyCaptureProfile(int width, int height, int fps, std::optional<bool> hlg, Completion done)
{
    bool hdr = hlg.value_or(captureHLGEnabled_);
    if (!activeDevice_) return CameraError::make(CameraError::Case::noSession).error();
    auto verdict = selectFormat(*activeDevice_, width, height, fps, hdr);
    // Tested before the verdict, which is always empty for HLG, so the caller gets the specific
    // HDR error rather than the one for a missing format.
    if (hdr) return CameraError::make(CameraError::Case::hdrUnavailable).error();
    // Size must match exactly, but the rate need not. If no format of the camera holds 60, a
    // request for 1080p at 60 can settle on 1080p at 30, and the profile then says 30. If only
    // 720p holds 60, selectFormat returns 720p and the request is refused here.
    if (!verdict || verdict->format.width != width || verdict->format.height != height) {
        return CameraError::make(CameraError::Case::noCompatibleCameraDevice).error();
    }
    const std::optional<CaptureProfile> before = currentCaptureProfile_;
    const bool hdrBefore = captureHLGEnabled_;
    captureHLGEnabled_ = hdr;
    currentCaptureProfile_ = CaptureProfile{width, height, lockedFPS(*verdict)};
    log::line("[CameraManager] capture profile -> " + std::to_string(width) + "x" + std::to_string(height) + "@" +
              std::to_string(currentCaptureProfile_->fps));
    changed();

    const FormatSelection chosen = *verdict;
    configureDevice(
        activeDevice_,
        [device = activeDevice_, chosen]() -> Result<void> {
            auto locked = lockFrameRate(*device, chosen.format, chosen.selectedRange, chosen.actualFPS);
            if (!locked) return locked.error();
            return {};
        },
        [this, before, hdrBefore] {
            currentCaptureProfile_ = before;
            captureHLGEnabled_ = hdrBefore;
        },
        std::move(done));
    return {};
}

// Runs `configure` on the session queue and reports on the main queue. Callers have already shown
// the new value, so `undo` must put back every field they changed. If the manager is gone by then,
// neither `undo` nor `done` is called.
void CameraManager::configureDevice(const CaptureDeviceRef& device, std::function<Result<void>()> configure,
                                    std::function<void()> undo, Completion done)
{
    std::weak_ptr<bool> alive = alive_;
    sessionQueue_.async([this, alive, device, configure = std::move(configure), undo = std::move(undo),
                         done = std::move(done)] {
        const Result<void> result = configure();
        MainQueue::post([this, alive, device, result, undo, done] {
            if (alive.expired()) return;
            if (!result) {
                log::line("[CameraManager] the camera refused the change: " + result.error().message);
                // After a camera switch or a stop the fields describe another camera or none, so
                // the old values must not be written back. `done` still hears the failure.
                if (activeDevice_ == device) {
                    undo();
                    changed();
                }
            }
            if (done) done(result);
        });
    });
}

// Known answers are posted too, so `done` runs on the main queue after this call has returned,
// whether or not the user had to be asked.
void CameraManager::requestAccessIfNeeded(CaptureMediaType mediaType, std::function<void(bool)> done)
{
    switch (authorization_->status(mediaType)) {
    case CaptureAuthorization::Status::authorized: MainQueue::post([done] { done(true); }); return;
    case CaptureAuthorization::Status::denied:
    case CaptureAuthorization::Status::restricted: MainQueue::post([done] { done(false); }); return;
    case CaptureAuthorization::Status::notDetermined: break;
    }
    // The desktop answers on a thread of its own; the answer comes back on the main queue once.
    authorization_->requestAccess(mediaType, [done](bool granted) { MainQueue::post([done, granted] { done(granted); }); });
}

// Asks for the camera first and for the microphone only once the camera is granted, so a refused
// camera ends with a single question.
void CameraManager::requestPermissions(Completion done)
{
    std::weak_ptr<bool> alive = alive_;
    requestAccessIfNeeded(CaptureMediaType::video, [this, alive, done](bool camera) {
        if (!camera) {
            done(CameraError::make(CameraError::Case::cameraAccessDenied).error());
            return;
        }
        if (alive.expired()) return;
        requestAccessIfNeeded(CaptureMediaType::audio, [done](bool microphone) {
            if (!microphone) {
                done(CameraError::make(CameraError::Case::microphoneAccessDenied).error());
                return;
            }
            done({});
        });
    });
}

// Must run inside an open configuration, as configured() provides. The old input leaves first, so
// canAddInput judges the new one without it; a null old input means there was nothing to replace.
bool CameraManager::swapInput(CaptureSession& session, const CaptureDeviceInputRef& oldInput,
                              const CaptureDeviceInputRef& newInput)
{
    if (oldInput) session.removeInput(oldInput);
    if (session.canAddInput(newInput)) {
        session.addInput(newInput);
        return true;
    }
    // Refused: put the old device back so the session keeps running as it was.
    if (oldInput && session.canAddInput(oldInput)) session.addInput(oldInput);
    return false;
}

namespace {

// Runs `change` inside one configuration of `session`, committed however it returns.
template <class Change>
auto configured(CaptureSession& session, Change change)
{
    session.beginConfiguration();
    struct Commit {
        CaptureSession& s;
        ~Commit() { s.commitConfiguration(); }
    } commit{session};
    // The result is built before `commit` is destroyed, so the commit follows the last change but
    // comes before the caller sees the result.
    return change();
}

} // namespace

void CameraManager::switchCamera(const std::string& id, Completion done)
{
    runSwitch([this, id](Completion finish) { beginCameraSwitch(id, std::move(finish)); }, std::move(done));
}

void CameraManager::switchMicrophone(const std::string& id, Completion done)
{
    runSwitch([this, id](Completion finish) { beginMicrophoneSwitch(id, std::move(finish)); }, std::move(done));
}

// Covers both the switch being carried out, which has already left the queue, and those still
// waiting.
bool CameraManager::isSwitching() const { return switchRunning_ || !switches_.empty(); }

// Camera and microphone switches share one queue, so each begins with the inputs the one before it
// left behind.
void CameraManager::runSwitch(std::function<void(Completion)> work, Completion done)
{
    switches_.push_back({std::move(work), std::move(done)});
    if (!switchRunning_) startNextSwitch();
}

void CameraManager::startNextSwitch()
{
    if (switches_.empty()) return;
    // Set before the work begins, because the work may finish inside the call, as when the chosen
    // camera is already in use.
    switchRunning_ = true;
    PendingSwitch next = std::move(switches_.front());
    switches_.pop_front();
    std::weak_ptr<bool> alive = alive_;
    // Always run from the main queue, so a caller sees its switch return before it completes.
    next.work([this, alive, done = std::move(next.done)](Result<void> result) {
        // The work may finish on either queue; posting here brings each outcome back to the main
        // queue, so the begin functions can call `finish` from wherever they are.
        MainQueue::post([this, alive, done, result] {
            if (alive.expired()) return;
            switchRunning_ = false;
            if (done) done(result);
            // `done` may have destroyed the manager, so alive is tested again before any field. It
            // may also have asked for another switch, which then started at once because the flag
            // was already cleared; starting one more here would run two together.
            if (!alive.expired() && !switchRunning_) startNextSwitch();
        });
    });
}

void CameraManager::beginCameraSwitch(const std::string& id, Completion finish)
{
    if (currentCameraID_ && *currentCameraID_ == id) return finish({});
    if (!captureSession_) {
        // With no session the choice is still stored, so the next start without an explicit id
        // uses it, although this switch reports an error.
        defaults_.set(preferredCameraKey, id);
        return finish(CameraError::make(CameraError::Case::noSession).error());
    }
    auto session = captureSession_;
    auto oldInput = activeInput_;
    // The new camera is asked for the size and rate in use, and selectCapture takes the nearest it
    // offers.
    const CaptureProfile profile = currentCaptureProfile_.value_or(defaultProfile);
    std::weak_ptr<bool> alive = alive_;
    // Listing the devices and opening the new one ask the daemon, and the streams close and
    // reopen: all on the session queue (which reads only provider_ here); the main queue
    // only hears the outcome.
    sessionQueue_.async([this, alive, session, oldInput, profile, id, finish] {
        // Passing the id limits the search to that camera, so a missing one is reported and not
        // replaced, unlike at a start.
        auto selection = selectCapture(id, profile);
        if (!selection) return finish(CameraError::unavailableCamera(id).error());
        auto input = CaptureDeviceInput::make(*provider_, selection->device);
        if (!input) return finish(input.error());
        const CaptureSelection chosen = *selection;
        const CaptureDeviceInputRef newInput = *input;
        Result<double> swapped = configured(*session, [&]() -> Result<double> {
            // The new camera is locked before the inputs are touched, so a refusal leaves the old
            // camera in the session.
            auto locked = lockFrameRate(*chosen.device, chosen.format, chosen.frameRateRange, chosen.actualFPS);
            if (!locked) return locked.error();
            if (!swapInput(*session, oldInput, newInput)) return CameraError::unavailableCamera(id).error();
            return *locked;
        });
        MainQueue::post([this, alive, session, newInput, chosen, swapped, finish] {
            if (alive.expired()) return;
            if (!swapped) return finish(swapped.error());
            // A session stopped or replaced meanwhile is no longer what the manager shows.
            if (captureSession_ != session) return finish(CameraError::make(CameraError::Case::noSession).error());
            activeDevice_ = chosen.device;
            activeInput_ = newInput;
            currentCameraID_ = chosen.device->uniqueID();
            currentPosition_ = chosen.device->position();
            // The rate comes from what lockFrameRate returned: a fixed range of 1001/30000 s gives
            // about 29.97 and is shown as 30.
            currentCaptureProfile_ = CaptureProfile{chosen.profile.width, chosen.profile.height,
                                                    formatselection::nominalFPS(*swapped)};
            refreshDeviceCapabilities();
            log::line("[CameraManager] switched to camera=" + chosen.device->localizedName());
            // Stored only after the switch succeeded, so a refused camera does not become the
            // preference for the next start.
            defaults_.set(preferredCameraKey, chosen.device->uniqueID());
            changed();
            finish({});
        });
    });
}

void CameraManager::beginMicrophoneSwitch(const std::string& id, Completion finish)
{
    if (currentMicrophoneID_ && *currentMicrophoneID_ == id) return finish({});
    if (!captureSession_) return finish(CameraError::make(CameraError::Case::noSession).error());
    auto session = captureSession_;
    auto oldInput = audioInput_;
    std::weak_ptr<bool> alive = alive_;
    sessionQueue_.async([this, alive, session, oldInput, id, finish] {
        CaptureDeviceRef mic;
        for (auto& device : sortedMicrophones()) {
            if (device->uniqueID() == id) {
                mic = device;
                break;
            }
        }
        if (!mic) return finish(CameraError::unavailableMicrophone(id).error());
        auto input = CaptureDeviceInput::make(*provider_, mic);
        if (!input) return finish(input.error());
        const CaptureDeviceInputRef newInput = *input;
        // If the new microphone is refused, swapInput tries to put the old one back, and the
        // fields still name the old one because they change only on success.
        Result<void> swapped = configured(*session, [&]() -> Result<void> {
            if (!swapInput(*session, oldInput, newInput)) return CameraError::unavailableMicrophone(id).error();
            return {};
        });
        MainQueue::post([this, alive, session, newInput, mic, swapped, finish] {
            if (alive.expired()) return;
            if (!swapped) return finish(swapped.error());
            if (captureSession_ != session) return finish(CameraError::make(CameraError::Case::noSession).error());
            audioInput_ = newInput;
            currentMicrophoneID_ = mic->uniqueID();
            log::line("[CameraManager] switched to microphone=" + mic->localizedName());
            defaults_.set(preferredMicrophoneKey, mic->uniqueID());
            changed();
            finish({});
        });
    });
}

// Returns false when focusing is not possible now, and an error only when the camera refuses the
// configuration lock. Unlike the other device changes it runs directly on the calling thread.
Result<bool> CameraManager::focus(double x, double y)
{
    if (!activeDevice_ || !captureSession_ || !captureSession_->isRunning()) return false;
    if (!activeDevice_->isFocusPointOfInterestSupported()) return false;
    FocusMode mode = activeDevice_->isFocusModeSupported(FocusMode::continuousAutoFocus) ? FocusMode::continuousAutoFocus
                                                                                          : FocusMode::autoFocus;
    // Needed for the fallback: autoFocus was chosen only because the continuous mode is missing,
    // and has not been tested itself.
    if (!activeDevice_->isFocusModeSupported(mode)) return false;
    if (auto locked = activeDevice_->lockForConfiguration(); !locked) return locked.error();
    // Coordinates outside the picture are moved to its edge, so 1.2 becomes 1.0.
    activeDevice_->setFocusPointOfInterest(std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0));
    activeDevice_->setFocusMode(mode);
    activeDevice_->unlockForConfiguration();
    return true;
}

// Shows the new torch state before the camera has answered and takes it back if the lock is
// refused. A camera without a torch, or no camera, is reported at once without calling `done`.
Result<void> CameraManager::setTorch(bool on, Completion done)
{
    if (!activeDevice_ || !activeDevice_->hasTorch()) return CameraError::make(CameraError::Case::torchUnavailable).error();
    const bool before = isTorchActive_;
    isTorchActive_ = on;
    changed();
    configureDevice(
        activeDevice_,
        [device = activeDevice_, on]() -> Result<void> {
            if (auto locked = device->lockForConfiguration(); !locked) return locked.error();
            device->setTorchMode(on ? TorchMode::on : TorchMode::off);
            device->unlockForConfiguration();
            return {};
        },
        [this, before] { isTorchActive_ = before; }, std::move(done));
    return {};
}

} // namespace velmora
