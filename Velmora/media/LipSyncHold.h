// Holds converted sound back until the picture captured at the same moment has reached the
// contribution, so that sound never runs ahead of the picture.
//
// The contribution's video path notes each picture's time, its audio path appends each
// converted buffer; both release what the newest picture allows, oldest first, into the
// given sink (the audio encoder), under the hold's lock so released sound stays in capture
// order. Without pictures sound leaves once the held span exceeds six seconds. Thread-safe.
#pragma once

#include "Velmora/media/MediaFrames.h"
#include "base/Log.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class LipSyncHold {
public:
    using Sink = std::function<void(const TransportAudioFrame&)>;

    /// Sound held this long behind the newest held sound leaves without waiting for a picture.
    static constexpr double maximumHoldSeconds = 6.0;
    /// A safety bound on held buffers (timestamps that never advance would otherwise grow it).
    static constexpr std::size_t maximumHeldFrames = 2000;

    /// `logPrefix` starts the hold line ("[SRTContribution]").
    explicit LipSyncHold(std::string logPrefix);

    /// Stores the newest picture's time (`latestVideoCapturePTS`) and releases what it allows.
    void noteVideo(MediaTime presentationTime, const Sink& sink);
    /// Appends one converted buffer and releases what may go.
    void appendAudio(TransportAudioFrame frame, const Sink& sink);
    /// Discards held sound and forgets the picture time (`resetLipSync`).
    void reset();

    std::optional<MediaTime> latestVideoCapturePTS() const;
    std::size_t heldCount() const;

private:
    void flushHeldAudio(const Sink& sink); // with mutex_ held

    const std::string logPrefix_;
    mutable std::mutex mutex_; // `lipSyncLock`: guards every member below
    std::optional<MediaTime> latestVideoCapturePTS_;
    std::deque<TransportAudioFrame> heldAudio_;
    bool loggedAudioHold_ = false;
    log::RateLimiter overflowLog_;
};

} // namespace velmora
