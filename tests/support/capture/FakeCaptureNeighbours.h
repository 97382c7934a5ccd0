// Stand-ins for what the capture fan-out feeds: the contribution, the LAN output, the local
// recorder, the recording sink and the privacy filter. Each records what it was given.
// Thread-safe: appends arrive on the capture queue, tests read on the main thread.
#pragma once

#include "Velmora/capture/CameraPrivacyFilter.h"
#include "Velmora/capture/CaptureContribution.h"
#include "Velmora/capture/CaptureLANOutput.h"
#include "Velmora/capture/CaptureRecorder.h"
#include "Velmora/capture/CaptureRecordingSink.h"

#include <mutex>
#include <vector>

namespace velmora::testing {

/// One buffer as a neighbour saw it.
struct Seen {
    // Kept as handed in, null included: note() does not look at it.
    SampleBufferRef buffer;
    // Stays false for video and for the recording sink's audio, whose append calls carry no mute
    // flag.
    bool muted = false;
};

/// Appends under the fake's lock.
inline void note(std::mutex& mutex, std::vector<Seen>& into, const SampleBufferRef& buffer, bool muted = false)
{
    // Takes the lock itself, so a caller that already holds this mutex would deadlock.
    std::lock_guard lock(mutex);
    // Muted audio is kept with its flag, not dropped, so a test can tell "sent as muted" from "not
    // sent".
    into.push_back({buffer, muted});
}

// Plays the stream's sender without encoding or connecting. A test sets startError, deferStarts or
// heldFirstPackets beforehand to choose how a start behaves, then reads the counters and buffers.
class FakeContribution final : public CaptureContribution {
public:
    Result<void> start(const SRTConfig& config, CaptureVideoOrientation orientation, CaptureDevicePosition) override
    {
        std::lock_guard lock(mutex);
        // Counts attempts, so a start that fails below is counted too.
        ++starts;
        // A failed start returns before touching `running`, lastConfig or lastOrientation, which
        // keep their earlier values.
        if (startError) return *startError;
        running = true;
        lastConfig = config;
        lastOrientation = orientation;
        return {};
    }
    Result<void> reconfigure(const SRTConfig& config, std::function<Result<void>()> change) override
    {
        {
            // The inner scope releases the lock before change() runs; the mutex is not recursive,
            // so a change that called back into this fake would otherwise deadlock.
            std::lock_guard lock(mutex);
            lastConfig = config;
        }
        // An empty `change` counts as success. When change() fails, its error is returned but
        // lastConfig already holds the new config.
        return change ? change() : Result<void>{};
    }
    /// With deferStarts set, a start waits in `deferred` until finishDeferredStart() runs it
    /// (a slow encoder or connect); else it starts and reports at once.
    void startAsync(const SRTConfig& config, CaptureVideoOrientation orientation, CaptureDevicePosition position,
                    std::function<void(Result<void>)> done) override
    {
        {
            std::lock_guard lock(mutex);
            if (deferStarts) {
                // The config is captured by value because the caller's reference may be gone when
                // the test runs this. `this` is a plain pointer, so the fake must outlive the
                // waiting starts.
                deferred.push_back([this, config, orientation, position, done = std::move(done)] {
                    Result<void> result = start(config, orientation, position);
                    done(result);
                });
                return;
            }
        }
        // Reached with the lock released, because start() takes it again. `done` runs on the
        // calling thread before startAsync() returns.
        done(start(config, orientation, position));
    }
    /// Runs the oldest deferred start and reports it, as the real one does on the main queue.
    void finishDeferredStart()
    {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex);
            // At least one start must be waiting: front() on an empty vector is undefined.
            next = std::move(deferred.front());
            deferred.erase(deferred.begin());
        }
        // Runs after the lock is released, since the stored call goes through start(), which
        // locks. Its `done` may therefore queue another start.
        next();
    }
    void stop() override
    {
        std::lock_guard lock(mutex);
        ++stops;
        // Starts waiting in `deferred` stay there, and onStopped is not called.
        running = false;
    }
    void updateVideoState(CaptureVideoOrientation, CaptureDevicePosition position, std::optional<std::string> id) override
    {
        std::lock_guard lock(mutex);
        // The orientation is not recorded, only the position and the camera id.
        videoStates.push_back({position, id});
    }
    void appendVideo(const SampleBufferRef& b) override { note(mutex, video, b); }
    void appendAudio(const SampleBufferRef& b, bool muted) override { note(mutex, audio, b, muted); }
    void setOnStopped(std::function<void()> f) override
    {
        std::lock_guard lock(mutex);
        onStopped = std::move(f);
    }
    /// The first packet of the first `heldFirstPackets` starts never goes out.
    bool hasSentFirstPacket() override
    {
        std::lock_guard lock(mutex);
        // With heldFirstPackets = 1, the first start gives 1 > 1, false, and the second gives 2 >
        // 1, true. Failed starts raise the count as well.
        return running && starts > heldFirstPackets;
    }
    /// Gives up as the real one does: onStopped on the main queue.
    std::function<void()> stoppedCallback()
    {
        std::lock_guard lock(mutex);
        // Hands back a copy and calls nothing. The test invokes it without the lock held, so the
        // callback may call stop() here. It is empty until setOnStopped() has been given one.
        return onStopped;
    }

    std::mutex mutex;
    int starts = 0;
    int stops = 0;
    bool running = false;
    std::optional<Error> startError;
    bool deferStarts = false;
    int heldFirstPackets = 0;
    std::vector<std::function<void()>> deferred;
    SRTConfig lastConfig;
    CaptureVideoOrientation lastOrientation = CaptureVideoOrientation::portrait;
    std::vector<std::pair<CaptureDevicePosition, std::optional<std::string>>> videoStates;
    std::vector<Seen> video;
    std::vector<Seen> audio;
    std::function<void()> onStopped;
};

// No method here sets `running` to true or changes `current`: the test writes both to pose as an
// output in a given state.
class FakeLANOutput final : public CaptureLANOutput {
public:
    bool isRunning() const override
    {
        std::lock_guard lock(mutex);
        return running;
    }
    VelmoraAVState state() const override
    {
        std::lock_guard lock(mutex);
        return current;
    }
    void stop() override
    {
        std::lock_guard lock(mutex);
        ++stops;
        // Only the flag drops; `current` is left alone and onStateChange is not called.
        running = false;
    }
    void setOnStateChange(std::function<void(VelmoraAVState)> f) override
    {
        std::lock_guard lock(mutex);
        onStateChange = std::move(f);
    }
    void appendVideo(const PixelBufferRef& image, MediaTime pts) override
    {
        std::lock_guard lock(mutex);
        // This output gets a bare image and its time instead of a sample buffer, so note() does
        // not fit and the pair is stored directly.
        video.push_back({image, pts});
    }
    void appendAudio(const SampleBufferRef& b, bool muted) override { note(mutex, audio, b, muted); }

    // Mutable so that the const isRunning() and state() can lock it.
    mutable std::mutex mutex;
    bool running = false;
    int stops = 0;
    VelmoraAVState current;
    std::function<void(VelmoraAVState)> onStateChange;
    std::vector<std::pair<PixelBufferRef, MediaTime>> video;
    std::vector<Seen> audio;
};

// Moves by itself no further than `preparing`. To go on, the test sets `current` and calls onStart
// or onFinish.
class FakeRecorder final : public CaptureRecorder {
public:
    explicit FakeRecorder(Configuration c) : configuration(std::move(c)) {}
    RecorderState state() const override
    {
        std::lock_guard lock(mutex);
        return current;
    }
    Result<void> prepare(CaptureVideoOrientation orientation) override
    {
        std::lock_guard lock(mutex);
        // On failure the state and preparedOrientation stay as they were, so a first failed
        // prepare leaves the recorder idle.
        if (prepareError) return *prepareError;
        current = RecorderState::preparing;
        preparedOrientation = orientation;
        return {};
    }
    void stop() override
    {
        std::lock_guard lock(mutex);
        // Counts the request only: `current` does not change and onFinish waits for the test to
        // call it.
        ++stops;
    }
    void appendVideo(const SampleBufferRef& b) override { note(mutex, video, b); }
    void appendAudio(const SampleBufferRef& b, bool muted) override { note(mutex, audio, b, muted); }
    void setOnStart(std::function<void()> f) override { onStart = std::move(f); }
    void setOnFinish(std::function<void(Result<std::filesystem::path>)> f) override { onFinish = std::move(f); }

    Configuration configuration;
    mutable std::mutex mutex;
    RecorderState current = RecorderState::idle;
    std::optional<Error> prepareError;
    // Empty until a prepare succeeds.
    std::optional<CaptureVideoOrientation> preparedOrientation;
    int stops = 0;
    std::vector<Seen> video;
    std::vector<Seen> audio;
    std::function<void()> onStart;
    std::function<void(Result<std::filesystem::path>)> onFinish;
};

class FakeRecordingSink final : public CaptureRecordingSink {
public:
    void appendVideo(const SampleBufferRef& b) override { note(mutex, video, b); }
    void appendAudio(const SampleBufferRef& b) override { note(mutex, audio, b); }
    std::mutex mutex;
    std::vector<Seen> video;
    std::vector<Seen> audio;
};

/// Answers every frame with one fixed "black" buffer carrying the frame's timing.
class FakePrivacy final : public CameraPrivacyFilter {
public:
    SampleBufferRef privacyFrame(const SampleBufferRef& frame) override
    {
        // A null frame, or one without an image such as audio, gets null back.
        if (!frame || !frame->imageBuffer()) return nullptr;
        // Only the picture is replaced; keeping the timing lets the result take the frame's place
        // in the stream.
        return SampleBuffer::makeImage(black, frame->timing());
    }
    // Made once and reused for each answer, so the result is 16 x 16 whatever the size of the
    // incoming frame.
    PixelBufferRef black = PixelBuffer::create(16, 16, PixelFormat::nv12VideoRange);
};

} // namespace velmora::testing
