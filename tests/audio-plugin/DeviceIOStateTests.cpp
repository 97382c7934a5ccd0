// The reader of the audio ring: priming, the replay cache, restart detection, underruns, the
// re-sync after a racing reset, and the device's time stamps. Driven against a real ring file
// written by the writer rules, without PipeWire.
#include "audio-plugin/DeviceIOState.h"

#include "audio-helper/AudioRingWriter.h"
#include "audio-plugin/PluginRing.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/SystemCallCounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>
#include <vector>

namespace velmora {
namespace {

/// Frame k of the test feed: left = k + 1, right = -(k + 1), so silence (0) is never a feed frame.
std::vector<std::byte> feed(std::uint64_t first, std::uint32_t count) {
    std::vector<std::byte> bytes(std::size_t{count} * 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        const float pair[2] = {static_cast<float>(first + i + 1), -static_cast<float>(first + i + 1)};
        std::memcpy(bytes.data() + std::size_t{i} * 8, pair, 8);
    }
    return bytes;
}

class ReaderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto published = AudioRingMapping::open(folder / "audio-ring.bin"); // as a writer publishes it
        ASSERT_TRUE(published) << published.error().message;
        writer = std::move(*published);
        auto opened = PluginRing::openRing(folder / "audio-ring.bin");
        ASSERT_TRUE(opened) << opened.error().message;
        ring = std::move(*opened);
        state.attachRing(ring.bytes());
    }
    /// Writes the next `count` feed frames through the writer rules.
    void write(std::uint32_t count) {
        const auto bytes = feed(fed, count);
        ASSERT_TRUE(AudioRingWriter::write(ring, bytes.data(), count));
        fed += count;
    }
    /// One read cycle; the left samples it delivered.
    std::vector<float> cycle(std::uint32_t frames, std::optional<double> sampleTime) {
        std::vector<std::byte> out(std::size_t{frames} * 8, std::byte{0x7F});
        state.readInput(out.data(), frames, sampleTime);
        std::vector<float> left(frames);
        for (std::uint32_t i = 0; i < frames; ++i) std::memcpy(&left[i], out.data() + std::size_t{i} * 8, 4);
        return left;
    }
    static std::vector<float> run(float first, std::size_t count) {
        std::vector<float> values(count);
        for (std::size_t i = 0; i < count; ++i) values[i] = first + static_cast<float>(i);
        return values;
    }
    AudioRingHeader& header() { return ring.header(); }

    test::TemporaryDirectory folder;
    AudioRingMapping writer; // the ring's creator, which keeps it published
    AudioRingMapping ring;
    DeviceIOState state;
    std::uint64_t fed = 0;
};

TEST_F(ReaderFixture, StartSkipsWhatWasBufferedAndPrimesUntil960FramesBeyondTheCycle) {
    write(5000);
    state.startIO(1000);
    EXPECT_EQ(header().readIndex, 5000u);
    EXPECT_EQ(header().skippedFrames, 5000u) << "what the start passed over is counted";
    write(960 + 512 - 1);
    EXPECT_EQ(cycle(512, 0.0), std::vector<float>(512, 0.0f));
    EXPECT_EQ(header().readIndex, 5000u) << "priming leaves the read index alone";
    write(1);
    EXPECT_EQ(cycle(512, 512.0), run(5001.0f, 512)) << "960 beyond the cycle buffered: plays from the first new frame";
    EXPECT_FALSE(state.isPriming());
    EXPECT_EQ(header().readIndex, 5512u);
}

// The module attaches the ring on its main loop, at its own pace, so a recorder can start the
// node before the ring is there: what the writer put in the ring meanwhile is skipped as the
// start would have skipped it, not played as new sound.
TEST_F(ReaderFixture, ARingAttachedAfterTheStartIsSkippedAsTheStartWouldHave) {
    state.attachRing(nullptr);
    state.startIO(1000);
    write(5000);
    state.attachRing(ring.bytes());
    EXPECT_EQ(cycle(512, 0.0), std::vector<float>(512, 0.0f));
    EXPECT_EQ(header().readIndex, 5000u) << "what the ring held when it came is skipped";
    EXPECT_EQ(header().skippedFrames, 5000u);
    write(960 + 512);
    EXPECT_EQ(cycle(512, 512.0), run(5001.0f, 512)) << "plays from the first frame written after it came";
}

TEST_F(ReaderFixture, NestedStartsAndStopsOnlyCount) {
    write(100);
    state.startIO(1000);
    const auto seed = state.zeroTimeStamp(1000).seed;
    write(2000);
    EXPECT_EQ(cycle(64, 0.0), run(101.0f, 64));
    state.startIO(5000);
    EXPECT_EQ(state.anchorHostTime(), 1000u) << "a second start resets nothing";
    EXPECT_EQ(state.zeroTimeStamp(1000).seed, seed);
    EXPECT_EQ(cycle(64, 64.0), run(165.0f, 64));
    state.stopIO();
    EXPECT_TRUE(state.isRunning());
    state.stopIO();
    EXPECT_FALSE(state.isRunning());
    state.stopIO();
    EXPECT_FALSE(state.isRunning()) << "never below zero";
    state.startIO(9000);
    EXPECT_EQ(state.zeroTimeStamp(9000).seed, seed + 1) << "a new first start re-anchors the timeline";
}

TEST_F(ReaderFixture, ReplayedSampleTimesGetTheSameFramesAndConsumeOnce) {
    state.startIO(1);
    write(3000);
    cycle(4, 16384.0); // primes past 964 and plays
    const auto first = cycle(4, 16388.0);
    const auto readAfterFirst = header().readIndex;
    EXPECT_EQ(cycle(4, 16388.0), first);
    EXPECT_EQ(header().readIndex, readAfterFirst) << "a replay does not read the ring";
    // Sample times 16386..16389: two cached from the first cycle, then the first two of the 16388 cycle.
    const auto overlap = cycle(4, 16386.0);
    EXPECT_EQ(overlap[0], cycle(4, 16384.0)[2]);
    EXPECT_EQ(overlap[2], first[0]);
    EXPECT_EQ(overlap[3], first[1]);
}

TEST_F(ReaderFixture, LateSampleTimesNoLongerCachedAreSilentAndConsumeNothing) {
    state.startIO(1);
    write(5000);
    cycle(960, 0.0);
    cycle(40000, 960.0); // pushes sample times 0.. out of the 32768-slot cache
    const auto readBefore = header().readIndex;
    EXPECT_EQ(cycle(16, 100.0), std::vector<float>(16, 0.0f));
    EXPECT_EQ(header().readIndex, readBefore);
    EXPECT_EQ(header().lateFrames, 16u) << "the silence served late is counted";
    EXPECT_EQ(header().skippedFrames, 0u);
}

TEST_F(ReaderFixture, UnderrunCountsOncePerCycleOnlyWhileAWriterIsActive) {
    state.startIO(1);
    EXPECT_EQ(cycle(4, std::nullopt), std::vector<float>(4, 0.0f));
    EXPECT_EQ(header().underrunCount, 0u) << "no writer yet: silence is no underrun";
    write(2);
    const auto got = cycle(4, std::nullopt);
    EXPECT_EQ(got, (std::vector<float>{1.0f, 2.0f, 0.0f, 0.0f}));
    EXPECT_EQ(header().underrunCount, 1u);
}

TEST_F(ReaderFixture, WriterRestartPrimesAgain) {
    state.startIO(1);
    write(2002);
    cycle(1000, 0.0);
    EXPECT_FALSE(state.isPriming());
    EXPECT_EQ(header().writtenSamples, 4004u);
    // The app restarts its writer: a reset, then 5 new frames (writtenSamples 4004 -> 10).
    AudioRingWriter::resetCounters(ring);
    fed = 0;
    write(5);
    EXPECT_EQ(cycle(8, 1000.0), std::vector<float>(8, 0.0f));
    EXPECT_TRUE(state.isPriming());
    write(963);
    EXPECT_EQ(cycle(8, 1008.0), run(1.0f, 8)) << "the new writer's first frame follows the fresh priming";
}

TEST_F(ReaderFixture, ResetThatRacedTheReaderDoesNotSilenceTheMicrophone) {
    state.startIO(1);
    write(20000);
    cycle(15000, 0.0);
    // The writer resets and starts again while a cycle is under way; that cycle then stores its
    // older, higher read index back over the reset.
    AudioRingWriter::resetCounters(ring);
    fed = 0;
    write(2000);
    ringStore(header().readIndex, 15000);
    ASSERT_GT(header().readIndex, header().writeIndex);
    cycle(512, 15000.0); // sees the read index ahead of the write index: re-syncs and primes
    EXPECT_LE(header().readIndex, header().writeIndex) << "the reader followed the writer";
    EXPECT_EQ(header().skippedFrames, 2000u) << "the new writer's frames it passed over are counted";
    write(964);
    EXPECT_EQ(cycle(4, 15512.0), run(2001.0f, 4)) << "plays the new writer's frames, not silence until 15000";
}

// The fault: a start's skip that a writer's reset raced (the reset landing between the reader's
// two loads, or a racing cycle's older index left ahead of the new writer's) moved the read
// index to the new writer's frames and counted none of them. Each path that skips at a start
// counts every frame the new writer put in since its reset.
TEST_F(ReaderFixture, ASkipThatAResetRacedCountsTheNewWritersFrames) {
    struct Case {
        const char* name;
        bool attachAfterStart; // the ring comes after the start: the first cycle skips
    };
    for (const Case& c : {Case{"a start", false}, Case{"a ring attached after the start", true}}) {
        SCOPED_TRACE(c.name);
        AudioRingWriter::resetCounters(ring);
        fed = 0;
        state.stopIO();
        state.startIO(1);
        write(20000);
        cycle(15000, std::nullopt);
        state.stopIO();
        AudioRingWriter::resetCounters(ring);
        fed = 0;
        write(2000);
        ringStore(header().readIndex, 15000); // as the racing reader leaves it
        if (c.attachAfterStart) {
            state.attachRing(nullptr);
            state.startIO(2);
            state.attachRing(ring.bytes());
            cycle(16, 0.0);
        } else {
            state.startIO(2);
        }
        EXPECT_EQ(header().readIndex, 2000u) << "the skip follows the writer";
        EXPECT_EQ(header().skippedFrames, 2000u) << "the new writer's frames it passed over are counted";
    }
}

TEST_F(ReaderFixture, CycleWithoutSampleTimeReadsStraightFromTheRing) {
    state.startIO(1);
    write(10);
    EXPECT_EQ(cycle(4, std::nullopt), run(1.0f, 4)) << "no priming without a sample time";
    EXPECT_EQ(cycle(4, std::numeric_limits<double>::quiet_NaN()), run(5.0f, 4));
}

TEST_F(ReaderFixture, CyclesMakeNoSystemCallWithOrWithoutARing) {
    const long probe = test::countSystemCalls([] { ::getppid(); });
    if (probe < 0) GTEST_SKIP() << "seccomp filters are not available here";
    ASSERT_EQ(probe, 1) << "the counter does not count";
    state.startIO(1);
    write(4000);
    std::vector<std::byte> out(1024 * 8);
    std::int64_t t = 0;
    const auto cycles = [&] {
        for (int i = 0; i < 200; ++i, t += 1024) {
            state.readInput(out.data(), 1024, static_cast<double>(t)); // priming, playing, underrunning
        }
    };
    EXPECT_EQ(test::countSystemCalls(cycles), 0);
    // While the ring is missing the cycle delivers silence; opening it is someone else's work.
    state.attachRing(nullptr);
    EXPECT_EQ(test::countSystemCalls(cycles), 0);
}

TEST(DeviceIOStateTest, MissingRingDeliversSilence) {
    DeviceIOState state;
    state.startIO(1);
    std::vector<std::byte> out(64 * 8, std::byte{0x7F});
    state.readInput(out.data(), 64, 0.0);
    EXPECT_EQ(out, std::vector<std::byte>(64 * 8, std::byte{0}));
}

TEST(DeviceIOStateTest, ZeroTimeStampsAdvanceInWholePeriodsFromTheAnchor) {
    DeviceIOState state(500.0); // a 24 MHz host clock
    const auto before = state.zeroTimeStamp(123456);
    EXPECT_EQ(before.sampleTime, 0.0);
    EXPECT_EQ(before.hostTime, 0u);
    EXPECT_EQ(before.seed, 1u);
    const std::uint64_t anchor = 1'000'000;
    state.startIO(anchor);
    const auto later = state.zeroTimeStamp(anchor + static_cast<std::uint64_t>(2.5 * 16384 * 500));
    EXPECT_EQ(later.sampleTime, 32768.0);
    EXPECT_EQ(later.hostTime, anchor + 32768u * 500u);
    EXPECT_EQ(later.seed, 2u);
    EXPECT_EQ(state.zeroTimeStamp(anchor - 1).sampleTime, 0.0) << "an anchor in the future";
}

TEST(PluginRingTest, ForeignHeaderIsWipedAndGetsOnlyMagicAndVersion) {
    test::TemporaryDirectory folder;
    auto writer = AudioRingMapping::open(folder / "ring.bin");
    ASSERT_TRUE(writer);
    std::memset(writer->bytes(), 0x33, AudioRingHeader::fileBytes);
    EXPECT_FALSE(PluginRing::openRing(folder / "none.bin")) << "the module makes no ring of its own";
    auto ring = PluginRing::openRing(folder / "ring.bin");
    ASSERT_TRUE(ring);
    EXPECT_TRUE(ring->header().isValid());
    EXPECT_EQ(ring->header().sampleRate, 0.0);
    EXPECT_EQ(ring->header().capacityFrames, 0u);
    EXPECT_EQ(ring->bytes()[AudioRingHeader::fileBytes - 1], std::byte{0});
}

} // namespace
} // namespace velmora
