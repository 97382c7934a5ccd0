// The camera service's sink in memory: the formats it offers, the format chosen, whether it
// runs, its queue, what was handed to it, and the layout of the buffers it lends.
#pragma once

#include "Velmora/avfeed/CameraSinkConnection.h"

#include <mutex>

namespace velmora::test {

// Every connection made from one Shared works on the same state, so a test can set a refusal or
// read a count before, during or after the life of a sink. The counts add up over all sinks of
// that state until the test clears them.
class FakeCameraSink final : public CameraSinkConnection {
public:
    // A set refusal is copied out, not used up: each later call fails the same way until the test
    // resets the optional.
    struct Shared {
        std::mutex mutex;
        CameraFormatList formats = *makeCameraFormatList();
        std::vector<int> selectedFormats;
        std::optional<Error> refuseFormat;
        std::optional<Error> refuseStart;
        std::optional<Error> refuseConnect;
        std::optional<Error> refuseEnqueue;
        int starts = 0;
        int stops = 0;
        // Set by the test alone: enqueue leaves it as it is, so the queue looks empty however many
        // frames were handed over.
        int queued = 0;
        int capacity = 3;
        std::vector<SampleBufferRef> enqueued;
        std::optional<PixelFormat> lent;        // the layout of the buffers it lends now
        std::optional<Error> refuseDraws;       // an older service
        std::vector<PixelFormat> drawsRequests; // what the producer said it draws too
        int buffersMade = 0;
    };

    explicit FakeCameraSink(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    const CameraFormatList& formats() const override { return shared_->formats; }
    // The refusal comes first, so selectedFormats holds accepted indices only. The index is not
    // checked against the formats.
    Result<void> setActiveFormatIndex(int index) override
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->refuseFormat) return *shared_->refuseFormat;
        shared_->selectedFormats.push_back(index);
        return {};
    }
    Result<void> start() override
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->refuseStart) return *shared_->refuseStart;
        ++shared_->starts;
        return {};
    }
    // Has no refusal and counts each call, even one without a start before it.
    Result<void> stop() override
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->stops;
        return {};
    }
    int queuedFrames() const override
    {
        std::lock_guard lock(shared_->mutex);
        return shared_->queued;
    }
    int queueCapacity() const override { return shared_->capacity; }
    Result<void> enqueue(const SampleBufferRef& sample) override
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->refuseEnqueue) return *shared_->refuseEnqueue;
        shared_->enqueued.push_back(sample);
        return {};
    }

    Result<void> drawsAlso(PixelFormat format) override
    {
        std::lock_guard lock(shared_->mutex);
        // Recorded before the refusal is looked at, unlike a refused format or frame, so a test
        // can see that an older service was asked too.
        shared_->drawsRequests.push_back(format);
        if (shared_->refuseDraws) return *shared_->refuseDraws;
        return {};
    }
    std::optional<PixelFormat> lentPixelFormat() const override
    {
        std::lock_guard lock(shared_->mutex);
        return shared_->lent;
    }
    // Makes the layout asked for, whatever `lent` says, and counts the request before the buffer
    // is created.
    PixelBufferRef makePixelBuffer(int width, int height, PixelFormat format) override
    {
        std::lock_guard lock(shared_->mutex);
        ++shared_->buffersMade;
        return PixelBuffer::create(width, height, format);
    }

    // The connector takes any destination. A refused attempt makes no sink, and once refuseConnect
    // is reset the next attempt connects.
    static CameraSinkConnector connector(std::shared_ptr<Shared> shared)
    {
        return [shared](VelmoraCameraDestination) -> Result<std::shared_ptr<CameraSinkConnection>> {
            {
                std::lock_guard lock(shared->mutex);
                if (shared->refuseConnect) return *shared->refuseConnect;
            }
            return std::shared_ptr<CameraSinkConnection>(std::make_shared<FakeCameraSink>(shared));
        };
    }

private:
    std::shared_ptr<Shared> shared_;
};

} // namespace velmora::test
