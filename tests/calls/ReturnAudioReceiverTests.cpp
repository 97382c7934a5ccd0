// One open-voice line's playback: conversion to 48 kHz mono, the 250 ms bound on what waits,
// silencing that flushes, nothing played after stop, the peak level of each block, and the
// converter built once per input format rather than per buffer.
#include "Velmora/calls/ReturnAudioReceiver.h"

#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/StartedLinePlayer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora {
namespace {

// These tests feed generated PCM buffers to a receiver that plays into a fake node, and judge it
// by how many frames reach that node. The fixture keeps a shared handle on the node's state, so
// tests can read it, make its start fail or set how much it has played after the receiver owns the
// node. Work runs on the receiver's queue, so a helper sends a buffer, waits for the queue and
// returns the growth in scheduled frames. Most tests must start the receiver first, because audio
// sent earlier is dropped.
PCMBuffer tone(int frames, double rate, int channels = 1, float peak = 0.25f)
{
    auto buffer = PCMBuffer::make({SampleFormat::f32, true, channels, rate}, frames);
    auto* samples = reinterpret_cast<float*>(buffer.data.data());
    // Samples are interleaved: with two channels, frame 3 of channel 1 lands at index 3 * 2 + 1 =
    // 7. Every channel carries the same wave.
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            samples[i * channels + c] = float(peak * std::sin(2.0 * M_PI * 440.0 * i / rate));
    return buffer;
}

class ReturnAudioReceiverTest : public ::testing::Test {
public:
    void SetUp() override
    {
        receiver = ReturnAudioReceiver::create(std::make_unique<test::FakePlayerNode>(node));
        receiver->onLevel = [this](float level) {
            // The level callback and the test body both touch the list, so each takes the mutex.
            std::lock_guard lock(mutex);
            levels.push_back(level);
        };
    }
    std::int64_t scheduledAfter(const PCMBuffer& buffer)
    {
        // The count is read before sending and again after the wait; without the wait the second
        // read could come before the block was handled. A result of 0 means the whole block was
        // dropped.
        const auto before = node->scheduled.load();
        receiver->receive(buffer);
        receiver->pendingFrames(); // waits for the queue
        return node->scheduled.load() - before;
    }

    std::shared_ptr<test::FakePlayerNode::Shared> node = std::make_shared<test::FakePlayerNode::Shared>();
    std::shared_ptr<ReturnAudioReceiver> receiver;
    std::mutex mutex;
    std::vector<float> levels;
};

TEST_F(ReturnAudioReceiverTest, ConvertsAnyRateToFortyEightKilohertzMono)
{
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 480);
    // 10 ms at 16 kHz: the resampler's first output is about 480 frames (its filter delay).
    std::int64_t total = 0;
    // Each stereo buffer of 160 frames at 16 kHz lasts 10 ms, or 480 frames at 48 kHz, so ten
    // should give 4800. Only the sum is checked, with 120 frames (2.5 ms) of slack, because single
    // outputs vary with the filter delay.
    for (int i = 0; i < 10; ++i) total += scheduledAfter(tone(160, 16000, 2));
    EXPECT_NEAR(double(total), 4800.0, 120.0);
    EXPECT_EQ(receiver->convertersBuilt(), 2) << "one converter per input format, not per buffer";
}

TEST_F(ReturnAudioReceiverTest, RefusesNewAudioWhileAQuarterSecondWaits)
{
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    // 250 ms at 48 kHz is 12000 frames. These 59 blocks of 200 leave 11800 waiting, just under the
    // bound.
    for (int i = 0; i < 11800 / 200; ++i) ASSERT_EQ(scheduledAfter(tone(200, 48000)), 200);
    ASSERT_EQ(receiver->pendingFrames(), 11800);
    // 11800 + 480 = 12280 would pass the bound, so the block is refused whole rather than cut to
    // fit.
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 0);
    EXPECT_EQ(receiver->droppedBlocks(), 1);
    // 11800 + 200 is exactly 12000 and is accepted: the bound itself is allowed.
    EXPECT_EQ(scheduledAfter(tone(200, 48000)), 200);
    // Once the output has played some, room opens again.
    node->consumed = [](std::int64_t scheduled) { return scheduled - 1000; };
    // With all but 1000 of the scheduled frames played, 1000 + 480 fits easily.
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 480);
}

TEST_F(ReturnAudioReceiverTest, SilencingFlushesAndDropsUntilUnsilenced)
{
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    for (int i = 0; i < 10; ++i) scheduledAfter(tone(500, 48000));
    ASSERT_EQ(receiver->pendingFrames(), 5000);
    receiver->setSilenced(true);
    EXPECT_EQ(receiver->pendingFrames(), 0);
    EXPECT_TRUE(node->playing) << "the node plays on, empty";
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 0);
    receiver->setSilenced(false);
    // Exactly 480 frames arrive, so neither the flushed audio nor the block sent while silenced
    // comes back.
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 480);
}

TEST_F(ReturnAudioReceiverTest, NothingPlaysBeforeStartOrAfterStop)
{
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 0);
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    receiver->stop();
    // The node's state is read only after the queue has handled the stop.
    receiver->pendingFrames(); // waits for the queue
    EXPECT_FALSE(node->started);
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 0);
    // The start reports success although the node stays stopped, so a good result alone does not
    // prove that audio is playing.
    EXPECT_TRUE(test::startAndWait(*receiver).ok());
    EXPECT_FALSE(node->started) << "a stopped receiver is not restarted";
}

TEST_F(ReturnAudioReceiverTest, StartFailureIsTheOutputsError)
{
    node->failStart = true;
    auto started = test::startAndWait(*receiver);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().domain, "FakeAudio");
    // A failed start leaves the receiver dropping audio, just as before any start.
    EXPECT_EQ(scheduledAfter(tone(480, 48000)), 0);
}

TEST_F(ReturnAudioReceiverTest, ReportsThePeakOfEachScheduledBlock)
{
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    auto buffer = PCMBuffer::make({SampleFormat::f32, true, 1, 48000}, 480);
    auto* samples = reinterpret_cast<float*>(buffer.data.data());
    // The loudest sample is negative, so the expected 0.5 shows that the peak is taken by
    // magnitude; a plain maximum would report 0.25.
    samples[100] = -0.5f;
    samples[200] = 0.25f;
    scheduledAfter(buffer);
    scheduledAfter(PCMBuffer::make({SampleFormat::f32, true, 1, 48000}, 0)); // empty: ignored
    std::lock_guard lock(mutex);
    // One level for two buffers: the empty one reports nothing, not a level of zero.
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_NEAR(levels[0], 0.5f, 1e-4f);
}

TEST_F(ReturnAudioReceiverTest, MalformedBuffersAreDropped)
{
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    auto noChannels = tone(480, 48000);
    noChannels.format.channels = 0;
    auto noRate = tone(480, 48000);
    noRate.format.sampleRate = 0;
    auto shortData = tone(480, 48000);
    // The frame count still says 480 while the data is cut short, so the receiver has to compare
    // the two before reading samples.
    shortData.data.resize(100);
    for (const auto& b : {noChannels, noRate, shortData}) EXPECT_EQ(scheduledAfter(b), 0);
}

} // namespace
} // namespace velmora
