/*
 * Keeps the state of a pretend audio output in a mutex-guarded record shared with the test, which
 * can also delay or fail a start through it.
 */
#include "tests/support/FakeAudioPlaybackEngine.h"

namespace velmora::test {

Result<void> FakeAudioPlaybackEngine::start(double, int channels)
{
    std::unique_lock lock(record_->mutex);
    ++record_->startsEntered;
    // Waiting releases the mutex, so the test can read the record and clear holdStarts meanwhile.
    record_->changed.wait(lock, [&] { return !record_->holdStarts; });
    if (record_->failStartWith) {
        Error e = *record_->failStartWith;
        // Cleared once used, so a retry can succeed.
        record_->failStartWith.reset();
        return e;
    }
    channels_ = channels;
    ++record_->starts;
    record_->running = true;
    return {};
}

void FakeAudioPlaybackEngine::stop()
{
    std::lock_guard lock(record_->mutex);
    ++record_->stops;
    record_->running = false;
}

void FakeAudioPlaybackEngine::setVolume(float volume)
{
    std::lock_guard lock(record_->mutex);
    record_->volume = volume;
}

bool FakeAudioPlaybackEngine::schedule(const std::int16_t* samples, std::int64_t frames)
{
    std::lock_guard lock(record_->mutex);
    if (!record_->running) return false;
    record_->scheduledFrames.push_back(frames);
    // Samples are interleaved: 480 frames in two channels copy 960 values.
    record_->samples.insert(record_->samples.end(), samples, samples + frames * channels_);
    return true;
}

} // namespace velmora::test
