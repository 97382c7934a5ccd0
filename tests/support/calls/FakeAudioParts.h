// Stand-ins for the audio output and the route monitor, for talkback tests without a
// sound server: the test decides how much the "device" has played and when the route changes.
#pragma once

#include "Velmora/calls/TalkbackReceiver.h"
#include "Velmora/platform/AudioPlayerNode.h"
#include "Velmora/platform/AudioRoute.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace velmora::test {

class FakePlayerNode final : public AudioPlayerNode {
public:
    struct Shared {
        std::atomic<bool> started{false};
        std::atomic<bool> playing{false};
        std::atomic<std::int64_t> scheduled{0};
        std::atomic<int> schedules{0};
        std::atomic<bool> failStart{false};
        /// Frames scheduled when play() was called (-1: not yet).
        std::atomic<std::int64_t> scheduledAtPlay{-1};
        /// Frames played, as a function of frames scheduled so far (none played by default).
        std::function<std::int64_t(std::int64_t)> consumed = [](std::int64_t) { return 0; };
        /// While set, start() (or stop()) holds the thread calling it, as a frozen sound server
        /// would, until the future is made ready; one that is not ready within 30 s sets
        /// `gateTimedOut` and goes on. Set them before handing the node over.
        std::shared_future<void> startGate;
        std::shared_future<void> stopGate;
        std::atomic<bool> gateTimedOut{false};
        std::atomic<int> startsEntered{0};
        std::atomic<int> stopsEntered{0};

        void pass(const std::shared_future<void>& gate)
        {
            if (gate.valid() && gate.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
                gateTimedOut = true;
        }
    };

    explicit FakePlayerNode(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    Result<void> start() override
    {
        ++shared_->startsEntered;
        shared_->pass(shared_->startGate);
        if (shared_->failStart) return Error{"FakeAudio", 7, "The output is gone."};
        shared_->started = true;
        return {};
    }
    void play() override
    {
        if (!shared_->playing) shared_->scheduledAtPlay = shared_->scheduled.load();
        shared_->playing = true;
    }
    bool schedule(const float* samples, int frames) override
    {
        std::lock_guard lock(mutex_);
        played_.insert(played_.end(), samples, samples + frames);
        shared_->scheduled += frames;
        ++shared_->schedules;
        return true;
    }
    std::int64_t consumedFrames() const override { return shared_->consumed(shared_->scheduled); }
    void stop() override
    {
        ++shared_->stopsEntered;
        shared_->pass(shared_->stopGate);
        shared_->started = false;
        shared_->playing = false;
    }

private:
    std::shared_ptr<Shared> shared_;
    std::mutex mutex_;
    std::vector<float> played_;
};

class FakeRouteMonitor final : public AudioRouteMonitor {
public:
    struct Shared {
        std::mutex mutex;
        std::function<void()> onChange; // copied from the monitor while it runs
        AudioRouteFacts facts;
        void change()
        {
            std::function<void()> f;
            {
                std::lock_guard lock(mutex);
                f = onChange;
            }
            if (f) f();
        }
    };

    explicit FakeRouteMonitor(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    ~FakeRouteMonitor() override { stop(); }
    std::optional<AudioRouteFacts> current() override
    {
        std::lock_guard lock(shared_->mutex);
        return shared_->facts;
    }
    bool start() override
    {
        std::lock_guard lock(shared_->mutex);
        shared_->onChange = onChange;
        return true;
    }
    void stop() override
    {
        std::lock_guard lock(shared_->mutex);
        shared_->onChange = nullptr;
    }

private:
    std::shared_ptr<Shared> shared_;
};

/// A talkback turn's receiver for `path` that plays into the stand-in output and route; its
/// SRT reader aims at a port on loopback where nothing listens.
inline std::shared_ptr<TalkbackReceiver> fakeTalkbackReceiver(const std::string& path,
                                                               std::shared_ptr<FakePlayerNode::Shared> node,
                                                               std::shared_ptr<FakeRouteMonitor::Shared> route)
{
    TalkbackReceiver::Parts parts;
    parts.host = "127.0.0.1";
    parts.port = 9;
    parts.node = std::make_unique<FakePlayerNode>(std::move(node));
    parts.route = std::make_unique<FakeRouteMonitor>(std::move(route));
    return TalkbackReceiver::create(path, std::move(parts));
}

} // namespace velmora::test
