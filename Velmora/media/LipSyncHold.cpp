/*
 * Queues sound and releases it from the front whenever a picture is noted or a buffer is appended.
 * Both paths take the lock and then share one flush, which calls the sink with the lock still
 * held. A sink must therefore not call back into the same hold, or it would deadlock.
 */
#include "Velmora/media/LipSyncHold.h"

#include "base/Format.h"

#include <chrono>

namespace velmora {

LipSyncHold::LipSyncHold(std::string logPrefix) : logPrefix_(std::move(logPrefix)) {}

void LipSyncHold::noteVideo(MediaTime presentationTime, const Sink& sink)
{
    if (!presentationTime.isValid()) return;
    std::lock_guard lock(mutex_);
    latestVideoCapturePTS_ = presentationTime;
    flushHeldAudio(sink);
}

void LipSyncHold::appendAudio(TransportAudioFrame frame, const Sink& sink)
{
    std::lock_guard lock(mutex_);
    // Makes room before the append, so the queue never exceeds its bound; the dropped buffer never
    // reaches the sink.
    if (heldAudio_.size() >= maximumHeldFrames) {
        heldAudio_.pop_front();
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        if (const auto n = overflowLog_.tick(now))
            log::line(strprintf("%s lip sync: hold full, discarded %llu oldest sound buffers", logPrefix_.c_str(),
                                static_cast<unsigned long long>(n)));
    }
    heldAudio_.push_back(std::move(frame));
    flushHeldAudio(sink);
}

void LipSyncHold::flushHeldAudio(const Sink& sink)
{
    if (heldAudio_.empty()) return;
    // Read before the loop, which may empty the queue; the log check after it still needs this
    // time.
    const MediaTime newest = heldAudio_.back().presentationTime;
    while (!heldAudio_.empty()) {
        const MediaTime t = heldAudio_.front().presentationTime;
        const bool pictureCaughtUp = latestVideoCapturePTS_ && t <= *latestVideoCapturePTS_;
        const bool heldTooLong = (newest - t).seconds() > maximumHoldSeconds;
        // Stops at the first buffer that must wait, which keeps the order. With the newest picture
        // at 10.0 s, sound at 9.9 and 10.0 leaves and 10.1 stays. With no picture, sound at 0.0
        // leaves once the newest is past 6.0.
        if (!pictureCaughtUp && !heldTooLong) break;
        TransportAudioFrame frame = std::move(heldAudio_.front());
        heldAudio_.pop_front();
        if (sink) sink(frame);
    }
    if (!loggedAudioHold_ && latestVideoCapturePTS_) {
        const double ahead = (newest - *latestVideoCapturePTS_).seconds();
        if (ahead > 0.5) {
            loggedAudioHold_ = true;
            log::line(strprintf("%s lip sync: holding sound %d ms for the stabilized video", logPrefix_.c_str(),
                                static_cast<int>(ahead * 1000)));
        }
    }
}

void LipSyncHold::reset()
{
    std::lock_guard lock(mutex_);
    heldAudio_.clear();
    latestVideoCapturePTS_.reset();
    // Lets the hold line be logged once more after a reset.
    loggedAudioHold_ = false;
}

std::optional<MediaTime> LipSyncHold::latestVideoCapturePTS() const
{
    std::lock_guard lock(mutex_);
    return latestVideoCapturePTS_;
}

std::size_t LipSyncHold::heldCount() const
{
    std::lock_guard lock(mutex_);
    return heldAudio_.size();
}

} // namespace velmora
