// The call ring: what it keeps when it overflows, when a prebuffering reader is held back
// and how time stamps follow the samples.
#include "Velmora/calls/CallPCMBuffer.h"
#include "Velmora/calls/DuplexCallAudio.h"

#include <gtest/gtest.h>

#include <numeric>

namespace velmora {
namespace {

std::vector<float> ramp(int frames, float start = 0.0f)
{
    std::vector<float> v(static_cast<std::size_t>(frames));
    std::iota(v.begin(), v.end(), start);
    return v;
}

TEST(CallPCMBuffer, OversizedWriteKeepsTheNewestSamplesAndTheirTime)
{
    CallPCMBuffer ring(12000, 0);
    const auto block = ramp(20000);
    ring.write(block.data(), 20000, 10.0);
    std::vector<float> out(12000);
    const auto got = ring.read(out.data(), 12000);
    EXPECT_EQ(got.frames, 12000);
    EXPECT_DOUBLE_EQ(got.time, 10.0 + 8000.0 / 48000.0);
    EXPECT_EQ(out.front(), 8000.0f);
    EXPECT_EQ(out.back(), 19999.0f);
    EXPECT_EQ(ring.total(), 12000);
    EXPECT_EQ(ring.overflows(), 0);
}

TEST(CallPCMBuffer, OverflowEmptiesTheRingAndKeepsOnlyTheNewBlock)
{
    CallPCMBuffer ring(1000, 0);
    const auto old = ramp(700);
    const auto fresh = ramp(400, 5000.0f);
    ring.write(old.data(), 700, 1.0);
    ring.write(fresh.data(), 400, 2.0);
    EXPECT_EQ(ring.overflows(), 1);
    EXPECT_EQ(ring.queued(), 400);
    EXPECT_EQ(ring.total(), 1100);
    std::vector<float> out(1000, -1.0f);
    const auto got = ring.read(out.data(), 1000);
    EXPECT_EQ(got, (CallPCMBuffer::ReadResult{400, 2.0}));
    EXPECT_EQ(out[0], 5000.0f);
    EXPECT_EQ(out[399], 5399.0f);
    EXPECT_EQ(out[400], 0.0f); // the rest of a short read is silence
    EXPECT_EQ(ring.summary(), "queued=0 underruns=0 overflows=1");
}

// Samples that wrap around the end of the storage come out in order, and the time stamp
// advances by one 48000th of a second per sample read.
TEST(CallPCMBuffer, WrapsAroundAndAdvancesTime)
{
    CallPCMBuffer ring(100, 0);
    const auto a = ramp(80);
    std::vector<float> out(100);
    ring.write(a.data(), 80, 3.0);
    ASSERT_EQ(ring.read(out.data(), 60).frames, 60);
    const auto b = ramp(70, 80.0f);
    ring.write(b.data(), 70, 99.0); // appended: its own time is not used while samples are queued
    const auto got = ring.read(out.data(), 90);
    EXPECT_EQ(got.frames, 90);
    EXPECT_DOUBLE_EQ(got.time, 3.0 + 60.0 / 48000.0);
    for (int i = 0; i < 90; ++i) ASSERT_EQ(out[std::size_t(i)], float(60 + i)) << i;
}

// A prebuffering ring waits for max(request, prebuffer) samples, and after a short read it
// waits for a full prebuffer again; a ring without prebuffer serves short reads uncounted.
TEST(CallPCMBuffer, PrebufferHoldsReadsBackUntilFull)
{
    struct Case {
        const char* name;
        int queued;
        int request;
        int expectedFrames;
    };
    const Case cases[] = {
        {"below the prebuffer", 2879, 480, 0},
        {"exactly the prebuffer", 2880, 480, 480},
        {"large request needs itself", 3999, 4000, 0},
        {"large request served", 4000, 4000, 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallPCMBuffer ring(12000, 2880);
        const auto block = ramp(c.queued, 1.0f);
        ring.write(block.data(), c.queued, 0.0);
        std::vector<float> out(std::size_t(c.request), -1.0f);
        const auto got = ring.read(out.data(), c.request);
        EXPECT_EQ(got.frames, c.expectedFrames);
        if (c.expectedFrames == 0) {
            EXPECT_EQ(out.front(), 0.0f); // silence, not stale data
        }
        EXPECT_EQ(ring.underruns(), 0);
    }
}

TEST(CallPCMBuffer, ShortReadOnAPrebufferingRingCountsAnUnderrunAndWaitsAgain)
{
    CallPCMBuffer ring(12000, 2880);
    const auto block = ramp(3000);
    ring.write(block.data(), 3000, 0.0);
    std::vector<float> out(2000);
    EXPECT_EQ(ring.read(out.data(), 2000).frames, 2000);
    EXPECT_EQ(ring.read(out.data(), 2000).frames, 1000); // short: served, counted, unprimed
    EXPECT_EQ(ring.underruns(), 1);
    EXPECT_FALSE(ring.primed());
    ring.write(block.data(), 2000, 0.0);
    EXPECT_EQ(ring.read(out.data(), 480).frames, 0); // 2000 < 2880
    ring.write(block.data(), 880, 0.0);
    EXPECT_EQ(ring.read(out.data(), 480).frames, 480);

    CallPCMBuffer capture(12000, 0);
    capture.write(block.data(), 100, 0.0);
    EXPECT_EQ(capture.read(out.data(), 480).frames, 100);
    EXPECT_EQ(capture.underruns(), 0);
}

TEST(DuplexCallAudio, WriteRemoteDownMixesToMono)
{
    struct Case {
        const char* name;
        std::vector<std::int16_t> samples;
        int channels;
        int frames;
        float first;
    };
    const Case cases[] = {
        {"stereo", std::vector<std::int16_t>(960, 16384), 2, 480, 0.5f},
        {"stereo opposite", {16384, -16384, 8192, 8192}, 2, 2, 0.0f},
        {"no channels", std::vector<std::int16_t>(960, 1000), 0, 0, 0.0f},
        {"fewer samples than channels", {1, 2}, 3, 0, 0.0f},
        {"mono full scale", {-32768}, 1, 1, -1.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallPCMBuffer ring(12000, 0);
        DuplexCallAudio::writeRemote(c.samples, c.channels, ring);
        EXPECT_EQ(ring.queued(), c.frames);
        if (c.frames > 0) {
            std::vector<float> out(std::size_t(c.frames));
            ring.read(out.data(), c.frames);
            EXPECT_FLOAT_EQ(out[0], c.first);
        }
    }
}

TEST(CallPCMBufferDeathTest, InvalidSizesStopTheProcess)
{
    EXPECT_DEATH(CallPCMBuffer(0, 0), "");
    EXPECT_DEATH(CallPCMBuffer(10, -1), "");
    EXPECT_DEATH(CallPCMBuffer(10, 11), "");
}

} // namespace
} // namespace velmora
