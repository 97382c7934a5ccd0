#include "VelmoraRecording/RecordingFinisher.h"

#include "base/DispatchQueue.h"
#include "base/UnfinishedWork.h"

namespace velmora {

struct RecordingFinisher::State {
    UnfinishedWork work;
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
    state_->queue.async([ticket = state_->work.begin(), work = std::move(work)]() mutable {
        work();
        work = {}; // what it held goes before it counts as finished
        ticket.reset();
    });
}

bool RecordingFinisher::waitUntilFinished(std::chrono::milliseconds limit)
{
    return state_->work.waitUntilFinished(limit);
}

std::size_t RecordingFinisher::unfinished() const
{
    return state_->work.unfinished();
}

} // namespace velmora
