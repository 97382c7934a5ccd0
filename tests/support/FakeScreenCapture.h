// Stand-ins for the screen capture backend and the content-sharing picker: tests push
// frames and events by hand and see what the capture asked for.
#pragma once

#include "Velmora/platform/ScreenCaptureBackend.h"
#include "Velmora/platform/ScreenContentSharingPicker.h"
#include "base/DispatchQueue.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <vector>

namespace velmora::test {

class FakeScreenStream : public ScreenStream {
public:
    std::optional<Error> failAddOutput;
    /// When true, startCapture() completes at once with startError; otherwise the test calls complete().
    bool completeAtOnce = true;
    std::optional<Error> startError;
    ScreenContentFilter filter;
    ScreenStreamConfiguration configuration;
    ScreenCaptureBackend::DidStopWithError didStop;
    std::atomic<int> stopCalls{0};
    std::atomic<bool> started{false};

    Result<void> addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue) override
    {
        if (failAddOutput) return *failAddOutput;
        std::lock_guard lock(mutex_);
        outputs_[type] = {std::move(handler), queue.poster()};
        queue_ = &queue;
        return {};
    }
    void startCapture(Completion completion) override
    {
        started = true;
        if (completeAtOnce) {
            completion(startError);
        } else {
            std::lock_guard lock(mutex_);
            pendingStart_ = std::move(completion);
        }
    }
    void stopCapture(Completion completion) override
    {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        ++stopCalls;
        completion(std::nullopt);
    }

    /// The queue the outputs were added with (none before).
    DispatchQueue* outputQueue()
    {
        std::lock_guard lock(mutex_);
        return queue_;
    }
    /// Waits until the outputs' queue has run everything posted so far.
    void syncQueue()
    {
        DispatchQueue* q;
        {
            std::lock_guard lock(mutex_);
            q = queue_;
        }
        if (q) q->sync([] {});
    }
    /// Runs `work` on the calling thread while the outputs' queue is kept busy, so that what
    /// `work` posts to the queue runs only afterwards, all at once.
    void whileQueueHeld(const std::function<void()>& work)
    {
        DispatchQueue* q;
        {
            std::lock_guard lock(mutex_);
            q = queue_;
        }
        if (!q) return work();
        std::promise<void> entered, release;
        auto released = release.get_future().share();
        q->async([&entered, released] {
            entered.set_value();
            released.wait();
        });
        entered.get_future().wait();
        work();
        release.set_value();
        q->sync([] {});
    }
    /// Finishes a held start.
    void complete(std::optional<Error> error = std::nullopt)
    {
        Completion c;
        {
            std::lock_guard lock(mutex_);
            c = std::move(pendingStart_);
        }
        if (c) c(std::move(error));
    }
    /// Delivers a sample as a backend thread would: posted to the output's queue.
    void deliver(ScreenStreamOutputType type, SampleBufferRef sample) { post(type, std::move(sample), false); }
    /// Delivers even after stop: what a racing backend thread might still have in flight.
    void deliverLate(ScreenStreamOutputType type, SampleBufferRef sample) { post(type, std::move(sample), true); }

private:
    struct Output {
        OutputHandler handler;
        std::function<void(std::function<void()>)> post;
    };
    void post(ScreenStreamOutputType type, SampleBufferRef sample, bool evenWhenStopped)
    {
        std::lock_guard lock(mutex_);
        if (stopped_ && !evenWhenStopped) return;
        auto it = outputs_.find(type);
        if (it == outputs_.end()) return;
        it->second.post([weak = weak_from_this(), handler = it->second.handler, sample, type] {
            if (auto self = weak.lock()) handler(*self, sample, type);
        });
    }

    std::mutex mutex_;
    std::map<ScreenStreamOutputType, Output> outputs_;
    Completion pendingStart_;
    DispatchQueue* queue_ = nullptr;
    bool stopped_ = false;
};

class FakeScreenCaptureBackend : public ScreenCaptureBackend {
public:
    std::vector<ScreenContent> content;
    bool hdrSupported = true;
    std::optional<Error> failMakeStream;
    /// Applied to each new stream before it is handed out.
    std::function<void(FakeScreenStream&)> prepare;
    std::vector<std::shared_ptr<FakeScreenStream>> streams;

    Result<std::vector<ScreenContent>> shareableContent() override { return content; }
    PixelBufferRef thumbnail(const ScreenContent& c, int maxWidth, int maxHeight) override
    {
        auto b = PixelBuffer::create(std::min(maxWidth, 16), std::min(maxHeight, 8), PixelFormat::bgra);
        for (int y = 0; y < b->height(); ++y)
            for (int x = 0; x < b->width() * 4; ++x)
                b->plane(0).data[std::size_t(y) * b->plane(0).stride + x] = std::uint8_t(c.id * 40);
        return b;
    }
    bool supportsHDR() const override { return hdrSupported; }
    Result<std::shared_ptr<ScreenStream>> makeStream(const ScreenContentFilter& filter,
                                                     const ScreenStreamConfiguration& configuration,
                                                     DidStopWithError didStopWithError) override
    {
        if (failMakeStream) return *failMakeStream;
        auto s = std::make_shared<FakeScreenStream>();
        s->filter = filter;
        s->configuration = configuration;
        s->didStop = std::move(didStopWithError);
        if (prepare) prepare(*s);
        streams.push_back(s);
        return std::shared_ptr<ScreenStream>(s);
    }
};

class FakeScreenContentSharingPicker : public ScreenContentSharingPicker {
public:
    std::vector<std::weak_ptr<ScreenContentSharingPickerObserver>> observers;
    ScreenContentSharingPickerConfiguration configuration;
    bool active = false;
    int presentCount = 0;

    void addObserver(std::weak_ptr<ScreenContentSharingPickerObserver> observer) override
    {
        auto o = observer.lock();
        for (auto& w : observers)
            if (w.lock() == o) return;
        observers.push_back(observer);
    }
    void removeObserver(const ScreenContentSharingPickerObserver* observer) override
    {
        std::erase_if(observers, [&](auto& w) { return w.lock().get() == observer; });
    }
    void setDefaultConfiguration(const ScreenContentSharingPickerConfiguration& c) override { configuration = c; }
    void setActive(bool a) override { active = a; }
    bool isActive() const override { return active; }
    void present() override { ++presentCount; }

    // What the user does.
    void choose(const ScreenContent& content)
    {
        if (!active) return;
        for (auto& w : observers)
            if (auto o = w.lock()) o->contentSharingPickerDidUpdate({content});
    }
    void cancel()
    {
        if (!active) return;
        for (auto& w : observers)
            if (auto o = w.lock()) o->contentSharingPickerDidCancel();
    }
    void fail(const Error& e)
    {
        for (auto& w : observers)
            if (auto o = w.lock()) o->contentSharingPickerStartDidFail(e);
    }
};

} // namespace velmora::test
