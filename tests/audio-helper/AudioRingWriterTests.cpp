// The writer rules of the audio ring: what a packet does to the indices, counters and slots.
#include "audio-helper/AudioRingWriter.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace velmora {
namespace {

constexpr std::uint64_t capacity = AudioRingHeader::capacity;

/// Frames whose left sample is `first + i` and right sample its negative.
std::vector<std::byte> frames(std::uint32_t count, float first = 1.0f) {
    // A frame is two 32-bit floats, left then right, so the copy below steps 8 bytes at a time;
    // frameBytes has to match that.
    std::vector<std::byte> bytes(count * AudioRingHeader::frameBytes);
    for (std::uint32_t i = 0; i < count; ++i) {
        const float pair[2] = {first + static_cast<float>(i), -(first + static_cast<float>(i))};
        std::memcpy(bytes.data() + i * 8, pair, 8);
    }
    return bytes;
}

float leftAt(const AudioRingMapping& ring, std::size_t slot) {
    float value = 0;
    std::memcpy(&value, ring.slot(slot), 4);
    return value;
}

class AudioRingWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = AudioRingMapping::open(folder / "ring.bin");
        ASSERT_TRUE(opened) << opened.error().message;
        ring = std::move(*opened);
        // The return value is ignored because either answer will do: the header is valid
        // afterwards, whether it had to be rebuilt or not.
        AudioRingWriter::validateHeader(ring, AudioRingWriter::OnInvalidHeader::wipeFile);
    }
    // The indices count frames without wrapping: the fill is write minus read, and the slot is the
    // index modulo the capacity. Tests set them directly to reach a fill level without writing
    // that much audio first.
    void setIndices(std::uint64_t write, std::uint64_t read) {
        ring.header().writeIndex = write;
        ring.header().readIndex = read;
    }

    // Declared before the ring, so it is destroyed after it: the mapping is released before its
    // folder goes.
    test::TemporaryDirectory folder;
    AudioRingMapping ring;
};

// A burst written at start-up (or after a stall) stayed in the ring for good, since sound
// then arrives as fast as the reader takes it: the microphone lagged the picture by up to
// half a second. With the app's limit the ring never holds more than 0.15 s.
TEST_F(AudioRingWriterTest, TheLatencyLimitDropsWhatWouldLeaveTooMuchInTheRing) {
    const auto packet = frames(960);
    constexpr auto limit = AudioRingWriter::latencyLimitFrames;
    // A burst of half a second at once: only what fits under the limit goes in.
    int written = 0;
    for (int i = 0; i < 25; ++i) written += AudioRingWriter::write(ring, packet.data(), 960, limit) ? 1 : 0;
    // Packets go in whole or not at all, so the division rounds down. At 0.15 s, 7200 frames,
    // seven packets (6720 frames) fit; an eighth would make 7680. The other 18 count as one
    // overrun each.
    EXPECT_EQ(written, int(limit / 960));
    EXPECT_LE(ring.header().writeIndex - ring.header().readIndex, limit);
    EXPECT_EQ(ring.header().overrunCount, std::uint64_t(25 - written));
    // Then the stream goes on at the reader's pace: the level stays under the limit.
    for (int i = 0; i < 200; ++i) {
        // The test plays the reader here. Taking one packet brings a level of 6720 down to 5760,
        // and the write that follows brings it back to 6720, so no packet is dropped.
        ring.header().readIndex = ring.header().readIndex + 960;
        ASSERT_TRUE(AudioRingWriter::write(ring, packet.data(), 960, limit)) << i;
        ASSERT_LE(ring.header().writeIndex - ring.header().readIndex, limit) << i;
    }
    // Without a limit the same burst would have stayed a third of a second deep.
    setIndices(0, 0);
    // 25 packets of 960 are 24000 frames, exactly the capacity, so without a limit the space test
    // lets the whole burst in.
    for (int i = 0; i < 25; ++i) AudioRingWriter::write(ring, packet.data(), 960);
    EXPECT_GT(ring.header().writeIndex - ring.header().readIndex, 2 * limit);
}

TEST_F(AudioRingWriterTest, SpaceTestTakesOrDropsWholePackets) {
    struct Case {
        const char* name;
        std::uint64_t writeIndex, readIndex;
        std::uint32_t frameCount;
        bool written;
    };
    // Free space is the capacity less the fill: with 1000 frames buffered, 23000 fit and 23001 do
    // not. A packet above the capacity is first cut to 24000, so it needs an empty ring. With the
    // read index ahead, write minus read would wrap to a huge unsigned number, so the writer skips
    // the test.
    const Case cases[] = {
        {"empty ring takes a full ring", 0, 0, 24000, true},
        {"one frame buffered drops a full ring", 1, 0, 24000, false},
        {"exactly the free space", 1000, 0, 23000, true},
        {"one frame more than the free space", 1000, 0, 23001, false},
        {"above capacity into an empty ring writes 24000", 500, 500, 30000, true},
        {"above capacity into a ring with one frame", 501, 500, 30000, false},
        {"read index ahead of write index: no space test", 10, 5000, 24000, true},
        {"fill beyond capacity means no space", 30000, 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one ring, so the counters must start from zero each time. The reset
        // clears the indices as well and therefore has to come before setIndices().
        AudioRingWriter::resetCounters(ring);
        setIndices(c.writeIndex, c.readIndex);
        const auto packet = frames(c.frameCount);
        EXPECT_EQ(AudioRingWriter::write(ring, packet.data(), c.frameCount), c.written);
        // 30000 frames are stored as 24000, which adds 24000 to the write index and 48000 to
        // writtenSamples, as that counts both channels. A dropped packet adds one overrun,
        // whatever its length.
        const std::uint64_t stored = std::min<std::uint64_t>(c.frameCount, capacity);
        EXPECT_EQ(ring.header().writeIndex, c.written ? c.writeIndex + stored : c.writeIndex);
        EXPECT_EQ(ring.header().writtenSamples, c.written ? stored * 2 : 0u);
        EXPECT_EQ(ring.header().overrunCount, c.written ? 0u : 1u);
        EXPECT_EQ(ring.header().readIndex, c.readIndex) << "a writer never stores the read index";
    }
}

TEST_F(AudioRingWriterTest, CopyWrapsAtTheLastSlot) {
    // Ten slots are left before the end, 23990 to 23999, so the other ten frames go to slots 0 to
    // 9. The write index itself does not wrap: it ends at 24010.
    setIndices(23990, 23990);
    const auto packet = frames(20, 100.0f);
    ASSERT_TRUE(AudioRingWriter::write(ring, packet.data(), 20));
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(leftAt(ring, 23990 + i), 100.0f + static_cast<float>(i));
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(leftAt(ring, i), 110.0f + static_cast<float>(i));
    EXPECT_EQ(ring.header().writeIndex, 24010u);
    EXPECT_EQ(ring.header().writtenSamples, 40u);
}

TEST_F(AudioRingWriterTest, InvalidHeaderIsRebuiltWholeAndValidOneIsLeftAlone) {
    struct Case {
        const char* name;
        std::uint32_t magic, version;
        bool rebuilt;
    };
    const Case cases[] = {
        {"wrong magic", 0x12345678, 2, true},
        {"old version", AudioRingHeader::magicValue, 1, true},
        {"valid", AudioRingHeader::magicValue, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern makes untouched bytes recognisable. It also fills the other header fields,
        // so the valid case shows that a matching magic and version are enough for the header to
        // be accepted.
        std::memset(ring.bytes(), 0x5A, AudioRingHeader::fileBytes);
        ring.header().magic = c.magic;
        ring.header().version = c.version;
        EXPECT_EQ(AudioRingWriter::validateHeader(ring, AudioRingWriter::OnInvalidHeader::wipeFile), c.rebuilt);
        if (c.rebuilt) {
            EXPECT_TRUE(ring.header().isValid());
            EXPECT_EQ(ring.header().sampleRate, 48000.0);
            EXPECT_EQ(ring.header().channelCount, 2u);
            EXPECT_EQ(ring.header().capacityFrames, 24000u);
            // Wiping covers everything from the counters to the end of the file, audio included.
            for (std::size_t i = AudioRingHeader::countersOffset; i < AudioRingHeader::fileBytes; ++i) {
                ASSERT_EQ(ring.bytes()[i], std::byte{0}) << "byte " << i;
            }
        } else {
            EXPECT_EQ(ring.bytes()[4096], std::byte{0x5A});
        }
    }
}

TEST_F(AudioRingWriterTest, ResetZeroesIndicesAndCountersButKeepsAudio) {
    const auto packet = frames(100, 7.0f);
    ASSERT_TRUE(AudioRingWriter::write(ring, packet.data(), 100));
    // Nonzero values in the fields, so that the zeros found below must come from the reset.
    ring.header().readIndex = 40;
    ring.header().underrunCount = 3;
    ring.header().overrunCount = 4;
    ring.header().skippedFrames = 5;
    ring.header().lateFrames = 6;
    AudioRingWriter::resetCounters(ring);
    for (std::size_t i = AudioRingHeader::countersOffset; i < AudioRingHeader::countersOffset + AudioRingHeader::countersBytes; ++i) EXPECT_EQ(ring.bytes()[i], std::byte{0}) << "byte " << i;
    EXPECT_EQ(leftAt(ring, 0), 7.0f);
    EXPECT_EQ(leftAt(ring, 99), 106.0f);
}

TEST_F(AudioRingWriterTest, AppWriterKeepsDataWhenRebuildingTheHeader) {
    const auto packet = frames(4, 9.0f);
    ASSERT_TRUE(AudioRingWriter::write(ring, packet.data(), 4));
    ring.header().version = 1;
    // Unlike wipeFile, keepData leaves the slots alone: the write index returns to 0 while the old
    // first sample is still in slot 0.
    ASSERT_TRUE(AudioRingWriter::validateHeader(ring, AudioRingWriter::OnInvalidHeader::keepData));
    EXPECT_TRUE(ring.header().isValid());
    EXPECT_EQ(ring.header().writeIndex, 0u);
    EXPECT_EQ(leftAt(ring, 0), 9.0f);
}

} // namespace
} // namespace velmora
