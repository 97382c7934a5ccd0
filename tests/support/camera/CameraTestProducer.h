// A producer for the camera service's tests: feeds the sink through the client library at 30
// frames a second by its own clock, numbering frames from 1, on a thread of its own.
#pragma once

#include "camera-extension/client/VelmoraCameraSinkClient.h"
#include "tests/support/camera/CameraTestFrames.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::test {

// Feeds the sink at 30 frames a second by the producer's clock, numbering frames from 1;
// `paint` draws each (by default the frame number burned in).
class TestProducer {
public:
    using Paint = std::function<void(const PixelBuffer&, std::uint32_t)>;
    /// `drawLent`: says the producer draws NV12 too, and draws NV12 instead of `format` while
    /// the node lends NV12 buffers (its clients read NV12).
    TestProducer(std::shared_ptr<VelmoraCameraSinkClient> client, int width, int height, PixelFormat format,
                 Paint paint = paintCameraFrame, bool drawLent = false)
        : client_(std::move(client)), width_(width), height_(height), format_(format), paint_(std::move(paint)),
          drawLent_(drawLent)
    {
        if (drawLent_) (void)client_->drawsAlso(PixelFormat::nv12VideoRange);
        thread_ = std::thread([this] { run(); });
    }
    ~TestProducer() { stop(); }
    std::uint32_t lastSent() const { return lastSent_; }
    std::uint32_t sentCount() const { return sentCount_; }
    /// The time stamp (in 1/30 s) of the last frame handed over.
    std::int64_t lastTick() const { return lastTick_; }
    /// The time stamp of frame `number`.
    std::int64_t tickOf(std::uint32_t number) const
    {
        std::lock_guard lock(mutex_);
        auto it = ticks_.find(number);
        return it == ticks_.end() ? -1 : it->second;
    }
    /// Stops feeding; returns once the last frame is handed over.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    void run()
    {
        // Frame numbers count the frames handed over; time stamps are the tick (1/30 s from
        // the start) in which each frame is actually handed over, as a live camera stamps its
        // pictures: a producer the machine held up stamps the time it hands its frame over and
        // goes on from there, so a tick it missed shows in the stamps, not as a lost number,
        // and it never hands over a burst of frames stamped with ticks already past.
        const auto start = std::chrono::steady_clock::now();
        const auto period = std::chrono::nanoseconds(1'000'000'000 / 30);
        const auto tickAt = [&](std::chrono::steady_clock::time_point t) { return std::int64_t((t - start) / period) + 1; };
        std::uint32_t number = 1;
        std::int64_t tick = 0; // the last tick stamped
        for (auto next = start; !stop_;) {
            std::this_thread::sleep_until(next);
            // Whatever happens to this tick's frame, the next is drawn in the tick after now.
            next = start + tickAt(std::chrono::steady_clock::now()) * period;
            if (!client_->waitUntilQueueBelow(3, std::chrono::seconds(1))) continue;
            auto format = format_;
            if (drawLent_ && client_->lentPixelFormat() == PixelFormat::nv12VideoRange) format = PixelFormat::nv12VideoRange;
            auto picture = client_->makePixelBuffer(width_, height_, format);
            if (!picture) continue; // every buffer still out: this tick is skipped
            paint_(*picture, number);
            tick = std::max(tick + 1, tickAt(std::chrono::steady_clock::now()));
            auto sample = SampleBuffer::makeImage(picture, SampleTiming{MediaTime(1, 30), MediaTime(tick, 30), {}});
            if (client_->enqueue(sample, number)) {
                {
                    std::lock_guard lock(mutex_);
                    ticks_[number] = tick;
                }
                lastSent_ = number++;
                lastTick_ = tick;
                ++sentCount_;
            }
        }
    }

    std::shared_ptr<VelmoraCameraSinkClient> client_;
    int width_, height_;
    PixelFormat format_;
    Paint paint_;
    bool drawLent_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> lastSent_{0};
    std::atomic<std::uint32_t> sentCount_{0};
    std::atomic<std::int64_t> lastTick_{0};
    mutable std::mutex mutex_; // guards ticks_
    std::map<std::uint32_t, std::int64_t> ticks_;
    std::thread thread_;
};

} // namespace velmora::test
