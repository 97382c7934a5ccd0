// After a camera swap, keeps the old camera's sound out of the stream: sound is dropped
// until the new camera's first picture arrives, then every sound buffer timed before that
// picture is dropped too; the first one timed at or after it opens the gate again.
//
// Three states: open, waiting for the picture, waiting for the sound to catch up. Thread-safe
// (`swapGateLock`); the video path and the audio path run on different threads.
#pragma once

#include "mediatypes/MediaTime.h"

#include <mutex>
#include <optional>

namespace velmora {

class CameraSwapGate {
public:
    /// A camera swap happened: wait for the new camera's first picture.
    void close();
    /// Opens the gate (start and stop of a stream).
    void open();
    /// A picture reached the encoder side: the first after close() is returned (its time is
    /// what the sound must catch up with); otherwise none.
    std::optional<MediaTime> notePicture(MediaTime presentationTime);
    /// Whether a sound buffer timed `presentationTime` may go on.
    bool admitsAudio(MediaTime presentationTime);

    bool awaitingFirstPostSwapVideo() const;
    std::optional<MediaTime> postSwapVideoPTS() const;

private:
    mutable std::mutex mutex_; // guards the two members below
    bool awaitingFirstPostSwapVideo_ = false;
    std::optional<MediaTime> postSwapVideoPTS_;
};

} // namespace velmora
