/*
 * Checks that samples reach an output's handler only between a stream's start and its stop. The
 * fixture registers one handler for pictures and sound on a single dispatch queue, and the test
 * thread plays the capture thread by passing samples straight to the stream's outputs. The handler
 * records each sample on that queue, and the tests compare the recorded addresses after waiting
 * for the queue to empty. One test walks through the states in order; the other stops the stream
 * while samples still wait behind a blocked queue.
 */
#include "Velmora/platform/ScreenStreamOutputs.h"

#include "Velmora/platform/ScreenSample.h"
#include "base/DispatchQueue.h"
#include "tests/support/HeldGate.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace velmora {
namespace {

// A backend's stream reduced to its outputs: the test is its capture thread.
class GatedStream : public ScreenStream {
public:
    Result<void> addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue) override
    {
        return outputs.add(type, std::move(handler), queue);
    }
    void startCapture(Completion completion) override
    {
        // Outputs open only when begin succeeds; a start after a shut gets an error here, which is
        // handed to the completion before this call returns.
        auto begun = outputs.begin();
        if (begun.ok()) outputs.open();
        completion(begun.ok() ? std::nullopt : std::optional<Error>(begun.error()));
    }
    void stopCapture(Completion completion) override
    {
        outputs.shut();
        completion(std::nullopt);
    }

    ScreenStreamOutputs outputs{"Test", "[GatedStream]"};
};

class ScreenStreamOutputsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both types share one handler and one queue, so a sample that slips through as either
        // type shows up in the same list.
        for (auto type : {ScreenStreamOutputType::screen, ScreenStreamOutputType::audio}) {
            ASSERT_TRUE(stream->addStreamOutput(type, [this](ScreenStream&, const SampleBufferRef& sample,
                                                             ScreenStreamOutputType) {
                std::lock_guard lock(mutex);
                seen.push_back(sample);
            }, queue).ok());
        }
    }
    void deliver(const SampleBufferRef& sample, ScreenStreamOutputType type)
    {
        stream->outputs.deliver(*stream, sample, type);
    }
    // The samples the handler got, by address.
    std::vector<const SampleBuffer*> handled()
    {
        // The empty block runs after everything queued earlier, so pending handler calls have
        // finished by then. The lock must come after it: the handler takes the same mutex on the
        // queue, and holding it here would deadlock.
        queue.sync([] {});
        std::lock_guard lock(mutex);
        std::vector<const SampleBuffer*> out;
        for (const auto& sample : seen) out.push_back(sample.get());
        return out;
    }
    static SampleBufferRef picture()
    {
        return makeScreenSample(PixelBuffer::create(16, 16, PixelFormat::bgra), ScreenFrameStatus::complete,
                                MediaTime(1, 60));
    }

    DispatchQueue queue{"test.screen.outputs"};
    std::shared_ptr<GatedStream> stream = std::make_shared<GatedStream>();
    std::mutex mutex; // guards seen
    std::vector<SampleBufferRef> seen;
};

// Samples pass only while the stream runs: not before its start, not after its stop.
TEST_F(ScreenStreamOutputsTest, SamplesPassOnlyWhileTheStreamRuns)
{
    const auto early = picture(), running = picture(), late = picture();
    deliver(early, ScreenStreamOutputType::screen);
    stream->startCapture([](std::optional<Error> error) { EXPECT_FALSE(error); });
    deliver(running, ScreenStreamOutputType::screen);
    EXPECT_EQ(handled(), std::vector<const SampleBuffer*>{running.get()});
    // Called directly rather than through stopCapture, which discards the result telling whether
    // this call did the closing.
    EXPECT_TRUE(stream->outputs.shut()) << "it was open";
    deliver(late, ScreenStreamOutputType::screen);
    EXPECT_EQ(handled().size(), 1u);
    EXPECT_FALSE(stream->outputs.shut()) << "shut already";
    stream->startCapture([](std::optional<Error> error) { EXPECT_TRUE(error) << "a stopped stream started again"; });
    deliver(late, ScreenStreamOutputType::screen);
    EXPECT_EQ(handled().size(), 1u);
}

// A stop while the output's queue is busy returns at once, and what the stream had posted
// there before the stop never reaches the handler, pictures and sound alike.
TEST_F(ScreenStreamOutputsTest, WhatIsStillQueuedAtTheStopNeverReachesTheHandler)
{
    stream->startCapture([](std::optional<Error>) {});
    const auto first = picture();
    deliver(first, ScreenStreamOutputType::screen);
    ASSERT_EQ(handled(), std::vector<const SampleBuffer*>{first.get()});

    test::HeldGate gate;
    queue.async(gate.task());
    // The queue must really be occupied before the stop, or the gate still being held afterwards
    // would prove nothing.
    gate.waitUntilHeld();
    deliver(picture(), ScreenStreamOutputType::screen);
    deliver(picture(), ScreenStreamOutputType::audio);
    stream->stopCapture([](std::optional<Error>) {});
    EXPECT_TRUE(gate.held()) << "the stop waited for the output's queue";
    // Release comes before handled(), whose sync would otherwise wait behind the gate forever.
    gate.release();
    EXPECT_EQ(handled(), std::vector<const SampleBuffer*>{first.get()}) << "a sample reached the handler after the stop";
}

} // namespace
} // namespace velmora
