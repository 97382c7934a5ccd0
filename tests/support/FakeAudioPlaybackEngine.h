// An AudioPlaybackEngine that plays nothing and records what it was asked to do.
#pragma once

#include "Velmora/platform/AudioPlaybackEngine.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace velmora::test {

class FakeAudioPlaybackEngine final : public AudioPlaybackEngine {
public:
    /// What the engine saw; shared so that a test can read it after handing the engine over.
    struct Record {
        std::mutex mutex; // guards every field
        int starts = 0;
        int stops = 0;
        bool running = false;
        float volume = 1.0f;
        std::vector<std::int64_t> scheduledFrames; // frames per scheduled buffer
        std::vector<std::int16_t> samples;         // everything scheduled, in order
        std::optional<Error> failStartWith;        // the next start() fails with this
        /// While set, start() waits (a sound server that is slow to answer) until cleared.
        bool holdStarts = false;
        int startsEntered = 0;              // start() calls begun, held or not
        std::condition_variable changed;    // notified when holdStarts is cleared
    };

    FakeAudioPlaybackEngine() : record_(std::make_shared<Record>()) {}
    const std::shared_ptr<Record>& record() const { return record_; }

    Result<void> start(double sampleRate, int channels) override;
    void stop() override;
    void setVolume(float volume) override;
    bool schedule(const std::int16_t* samples, std::int64_t frames) override;

private:
    std::shared_ptr<Record> record_;
    int channels_ = 2;
};

} // namespace velmora::test
