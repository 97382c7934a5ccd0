#include "VelmoraRecording/RecordingFinisher.h"

#include "base/DispatchQueue.h"

#include <condition_variable>
#include <mutex>

namespace velmora {

struct RecordingFinisher::State {
    mutable std::mutex mutex;
    std::condition_variable finished;
    std::size_t unfinished = 0; // guarded by mutex
    DispatchQueue queue{"io.velmora.recording.finisher"};
};

RecordingFinisher& RecordingFinisher::shared()
{
    // Never destroyed: work handed at the very end would otherwise meet a finisher already
    // gone; the process waits for it with waitUntilFinished() instead.
    static RecordingFinisher* finisher = new RecordingFinisher;
    return *finisher;
}

RecordingFinisher::RecordingFinisher() : state_(std::make_shared<State>()) {}

// The queue's end runs whatever is still handed.
RecordingFinisher::~RecordingFinisher() = default;

void RecordingFinisher::hand(UniqueTask work)
{
    {
        std::lock_guard lock(state_->mutex);
        ++state_->unfinished;
    }
    state_->queue.async([state = state_.get(), work = std::move(work)]() mutable {
        work();
        work = {}; // what it held goes before it counts as finished
        std::lock_guard lock(state->mutex);
        --state->unfinished;
        state->finished.notify_all();
    });
}

bool RecordingFinisher::waitUntilFinished(std::chrono::milliseconds limit)
{
    std::unique_lock lock(state_->mutex);
    return state_->finished.wait_for(lock, limit, [&] { return state_->unfinished == 0; });
}

std::size_t RecordingFinisher::unfinished() const
{
    std::lock_guard lock(state_->mutex);
    return state_->unfinished;
}

} // namespace velmora
