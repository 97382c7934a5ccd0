// Finishes the work of studio takes that outlives their recording controller: the end of a
// take still being staged (its encoder flushed, its tail and end marker synced to disk), the
// local copy still being written, the recorders let go; also the look-up, at start-up, of the
// takes an earlier run left interrupted. The controller hands it over as it goes, so the main
// thread never waits on a disk; the work runs on a thread of the finisher's
// own, in the order handed. The process waits for it only at its very end, once its windows
// are gone (waitUntilFinished()), so nothing written is lost at exit.
//
// Threads: hand() and waitUntilFinished() from any thread but the finisher's own.
#pragma once

#include "base/UniqueTask.h"

#include <chrono>
#include <memory>

namespace velmora {

class RecordingFinisher {
public:
    /// The process's one finisher; it lives until the process ends.
    static RecordingFinisher& shared();

    RecordingFinisher();
    ~RecordingFinisher();
    RecordingFinisher(const RecordingFinisher&) = delete;
    RecordingFinisher& operator=(const RecordingFinisher&) = delete;

    /// Runs `work` on the finisher's thread, after everything handed before it.
    void hand(UniqueTask work);
    /// Waits until everything handed so far has run, at most `limit`; true when it has.
    bool waitUntilFinished(std::chrono::milliseconds limit);
    /// Work handed and not yet finished.
    std::size_t unfinished() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velmora
