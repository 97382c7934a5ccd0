#include "VelmoraRecording/RecordingFinisher.h"

#include "base/DispatchQueue.h"
#include "base/ProcessEnd.h"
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
    static RecordingFinisher* finisher = [] {
        auto* made = new RecordingFinisher;
        // Its worker ends with the process's, once its work has (the app waits for it first,
        // bounded): work still running then is left to the next start, which resumes it, rather
        // than hold the quit.
        processEnd::add("io.velmora.recording.finisher", [state = made->state_] {
            if (state->work.unfinished() == 0) state->queue.finish();
        });
        return made;
    }();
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
