// When the sound of a given stream time leaves the virtual microphone: each packet written to
// the audio ring notes its stream time and the host time its first frame leaves (now plus the
// frames ahead of it in the ring); the offset between the two is the median of the last
// second's notes, so a packet whose level was read between two cycles of the reader, or was
// read while the writer still had frames on their way, does not move it.
//
// Decode-and-send uses it to release each picture when the sound of the same stream time
// leaves: the sound of a watched stream can arrive a good deal later than its pictures (an
// MPEG-TS muxer may gather five 20 ms Opus packets into one PES), which the ring's level alone
// cannot see.
//
// Threads: any; a mutex guards the notes.
#pragma once

#include "base/Mutex.h"

#include <deque>
#include <optional>

namespace velmora {

class AudioStreamClock {
public:
    /// How long a note counts towards the offset; with none this recent there is no offset.
    static constexpr double window = 1.0;
    static constexpr double freshness = 0.5;

    /// The sound of `streamSeconds` leaves at `leavesAt` (host seconds), noted at `now`.
    void note(double streamSeconds, double leavesAt, double now);
    /// Host seconds minus stream seconds of the sound leaving now; none without a recent note.
    std::optional<double> offset(double now) const;
    void reset();

private:
    struct Note {
        double offset = 0;
        double at = 0;
    };
    mutable Mutex mutex_;
    std::deque<Note> notes_ VELMORA_GUARDED_BY(mutex_); // oldest first, within the window
};

} // namespace velmora
