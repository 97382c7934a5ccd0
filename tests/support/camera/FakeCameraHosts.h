// Stand-ins for the layers that publish the camera's streams: a producer queue the sink
// drains, and an outlet that records what the source sends. Thread-safe.
#pragma once

#include "camera-extension/service/CameraStreamHost.h"

#include <deque>
#include <mutex>

namespace velmora::test {

class FakeSinkHost final : public SinkStreamHost {
public:
    std::vector<CameraClientRef> streamingClients() override
    {
        std::lock_guard lock(mutex);
        return clients;
    }
    // Answers at once on the caller's thread, even with nothing queued: the completion then gets a
    // default-made ConsumedBuffer instead of waiting for a push().
    void consumeSampleBuffer(const CameraClientRef&, std::function<void(ConsumedBuffer)> completion) override
    {
        ConsumedBuffer next;
        {
            std::lock_guard lock(mutex);
            // Counts requests that find the queue empty as well, so the count can exceed the
            // number of buffers pushed.
            ++requests;
            if (!queue.empty()) {
                next = std::move(queue.front());
                queue.pop_front();
            }
        }
        // Runs after the lock is released, because a completion that asks for the next buffer or
        // calls push() would otherwise lock the same non-recursive mutex again.
        completion(std::move(next));
    }
    void notifyScheduledOutputChanged(std::uint64_t sequenceNumber, std::uint64_t hostTime) override
    {
        std::lock_guard lock(mutex);
        scheduledOutputs.emplace_back(sequenceNumber, hostTime);
    }

    void push(ConsumedBuffer consumed)
    {
        std::lock_guard lock(mutex);
        queue.push_back(std::move(consumed));
    }
    int requestCount()
    {
        std::lock_guard lock(mutex);
        return requests;
    }
    std::size_t outputCount()
    {
        std::lock_guard lock(mutex);
        return scheduledOutputs.size();
    }

    // The fields are open to tests, for instance to set the streaming clients; code that touches
    // them directly while another thread uses the host must hold this mutex.
    std::mutex mutex;
    std::vector<CameraClientRef> clients;
    std::deque<ConsumedBuffer> queue;
    int requests = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> scheduledOutputs;
};

class FakeSourceHost final : public SourceStreamHost {
public:
    struct Sent {
        SampleBufferRef buffer;
        std::uint64_t hostTime = 0;
    };

    // Reports no streaming clients, whatever has been sent; sendSampleBuffer() records frames
    // regardless.
    std::vector<CameraClientRef> streamingClients() override { return {}; }
    void sendSampleBuffer(const SampleBufferRef& buffer, std::uint64_t hostTime) override
    {
        std::lock_guard lock(mutex);
        sent.push_back({buffer, hostTime});
    }
    void notifyPropertiesChanged(const StreamPropertyValues& values) override
    {
        std::lock_guard lock(mutex);
        notifications.push_back(values);
    }

    // Returns a copy made under the lock, so a test can walk through it while more frames arrive;
    // frames sent later do not appear in it.
    std::vector<Sent> sentFrames()
    {
        std::lock_guard lock(mutex);
        return sent;
    }
    std::vector<StreamPropertyValues> propertyNotifications()
    {
        std::lock_guard lock(mutex);
        return notifications;
    }

    std::mutex mutex;
    std::vector<Sent> sent;
    std::vector<StreamPropertyValues> notifications;
};

} // namespace velmora::test
