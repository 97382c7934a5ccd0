#include "VelmoraRecording/RecordingCoordinator.h"

#include "VelmoraRecording/CMAFRecorder.h"

namespace velmora {

void RecordingCoordinator::begin(std::shared_ptr<CMAFRecorder> recorder, RecordingIdentity identity)
{
    std::weak_ptr<RecordingCoordinator> weak = weak_from_this();
    recorder->onFirstSegment = [weak] {
        if (auto self = weak.lock(); self && self->onFirstSegment) self->onFirstSegment();
    };
    recorder->onInitConfirmed = [weak] {
        if (auto self = weak.lock(); self && self->onInitConfirmed) self->onInitConfirmed();
    };
    recorder->onHealth = [weak](const RecordingHealth& h) {
        if (auto self = weak.lock(); self && self->onHealth) self->onHealth(h);
    };
    recorder->onError = [weak](const std::string& text) {
        if (auto self = weak.lock(); self && self->onError) self->onError(text);
    };
    std::lock_guard lock(lock_);
    recorder_ = std::move(recorder);
    currentIdentity_ = std::move(identity);
    running_ = true;
}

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
