/*
 * Passes capture buffers to one recorder at a time and sorts recorder callbacks by take number.
 * begin() draws the number, wires the recorder's callbacks to the coordinator's own, and only then
 * makes it the target of appendVideo() and appendAudio(); end() clears that target and returns the
 * recorder. A stopped recorder can therefore keep reporting for as long as the coordinator lives.
 * The coordinator's callbacks are read without lock_, so they must be set before the first
 * begin().
 */
#include "VelmoraRecording/RecordingCoordinator.h"

#include "VelmoraRecording/CMAFRecorder.h"

namespace velmora {

std::uint64_t RecordingCoordinator::begin(std::shared_ptr<CMAFRecorder> recorder, RecordingIdentity identity)
{
    std::uint64_t take = 0;
    {
        std::lock_guard lock(lock_);
        take = ++latest_;
    }
    // Weak, because recorder_ and the recorder's callbacks would otherwise keep each other alive.
    // The coordinator must be owned by a shared_ptr, or this stays empty and every callback below
    // is dropped.
    std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
    recorder->onFirstSegment = [weak, take] {
        if (auto self = weak.lock(); self && self->isLatest(take) && self->onFirstSegment) self->onFirstSegment();
    };
    recorder->onInitConfirmed = [weak, take] {
        if (auto self = weak.lock(); self && self->isLatest(take) && self->onInitConfirmed) self->onInitConfirmed();
    };
    // If take 1 still uploads when begin() returns 2, its reports go to onEarlierTakeHealth with
    // number 1.
    recorder->onHealth = [weak, take](const RecordingHealth& h) {
        auto self = weak.lock();
        if (!self) return;
        if (self->isLatest(take)) {
            if (self->onHealth) self->onHealth(take, h);
        } else if (self->onEarlierTakeHealth) {
            self->onEarlierTakeHealth(take, h);
        }
    };
    // An earlier take's errors show in its health (incomplete); the screen speaks for the latest.
    recorder->onError = [weak, take](const std::string& text) {
        if (auto self = weak.lock(); self && self->isLatest(take) && self->onError) self->onError(text);
    };
    recorder->onLocalCopyReady = [weak, take](const std::filesystem::path& file) {
        if (auto self = weak.lock(); self && self->onLocalCopyReady) self->onLocalCopyReady(take, file);
    };
    recorder->onLocalCopyFailed = [weak, take](const std::string& text) {
        if (auto self = weak.lock(); self && self->onLocalCopyFailed) self->onLocalCopyFailed(take, text);
    };
    std::lock_guard lock(lock_);
    recorder_ = std::move(recorder);
    currentIdentity_ = std::move(identity);
    running_ = true;
    return take;
}

// Releases lock_ before the caller runs a callback, so that callback may call back into the
// coordinator without deadlock.
bool RecordingCoordinator::isLatest(std::uint64_t take) const
{
    std::lock_guard lock(lock_);
    return take == latest_;
}

// Leaves latest_ alone, so the stopped take still counts as the latest until the next begin().
// Returns null when no take ran.
std::shared_ptr<CMAFRecorder> RecordingCoordinator::end()
{
    std::lock_guard lock(lock_);
    running_ = false;
    currentIdentity_.reset();
    return std::exchange(recorder_, nullptr);
}

bool RecordingCoordinator::isRunning() const
{
    std::lock_guard lock(lock_);
    return running_;
}

std::optional<RecordingIdentity> RecordingCoordinator::currentIdentity() const
{
    std::lock_guard lock(lock_);
    return currentIdentity_;
}

void RecordingCoordinator::appendVideo(const SampleBufferRef& buffer)
{
    // The local copy keeps the recorder alive if end() runs meanwhile, so one last buffer may
    // still reach it after end() has returned.
    std::shared_ptr<CMAFRecorder> recorder;
    {
        std::lock_guard lock(lock_);
        if (running_) recorder = recorder_;
    }
    if (recorder) recorder->appendVideo(buffer);
}

void RecordingCoordinator::appendAudio(const SampleBufferRef& buffer)
{
    std::shared_ptr<CMAFRecorder> recorder;
    {
        std::lock_guard lock(lock_);
        if (running_) recorder = recorder_;
    }
    if (recorder) recorder->appendAudio(buffer);
}

} // namespace velmora
