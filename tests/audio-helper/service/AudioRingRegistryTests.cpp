// The helper's ring objects: slots, configuration, the packet rules the helper adds, repair.
#include "audio-helper/service/AudioRingRegistry.h"

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/FileMode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <sys/stat.h>
#include <vector>

namespace velmora {
namespace {

// Drives the helper's ring registry directly and checks the result through a second mapping or
// descriptor of the same ring file, as another process would see it. The registry hands out a ring
// for slot 0, and the tests pass a connection number with each call that writes. A successful
// configure makes that connection the ring's writer, backed by a lock on the file, until the
// registry releases it. Other tests break the header, take the ring's creator away or block the
// path, to show how the ring recovers or refuses.
struct RegistryFixture : ::testing::Test {
    test::TemporaryDirectory folder;
    std::filesystem::path path = folder / "ring.bin";
};

TEST_F(RegistryFixture, OnlySlotZeroExists) {
    AudioRingRegistry registry({path});
    EXPECT_NE(registry.ring(0), nullptr);
    // The extreme values guard against a slot being narrowed or used as an index before its range
    // is checked.
    for (std::int64_t slot : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{5}, INT64_MIN, INT64_MAX}) EXPECT_EQ(registry.ring(slot), nullptr) << slot;
}

TEST_F(RegistryFixture, ConfigureAcceptsOnlyTheFixedFormatAndRestoresZeroedFields) {
    AudioRingRegistry registry({path});
    auto& ring = *registry.ring(0);
    // What the module leaves when it rebuilds a header itself: magic and version only.
    auto peer = AudioRingMapping::open(path);
    ASSERT_TRUE(peer);
    peer->header().sampleRate = 0;
    peer->header().channelCount = 0;
    peer->header().capacityFrames = 0;
    // An arbitrary mark that shows whether configuring disturbs the position of the stream.
    peer->header().writeIndex = 77;

    EXPECT_FALSE(ring.configure(1, 44100.0, 2));
    EXPECT_FALSE(ring.configure(1, 48000.0, 1));
    EXPECT_EQ(peer->header().sampleRate, 0.0) << "a refused configuration touches nothing";
    EXPECT_TRUE(ring.configure(1, 48000.0, 2));
    EXPECT_EQ(peer->header().sampleRate, 48000.0);
    EXPECT_EQ(peer->header().channelCount, 2u);
    // 24000 frames at 48000 per second is half a second of sound.
    EXPECT_EQ(peer->header().capacityFrames, 24000u);
    EXPECT_EQ(peer->header().writeIndex, 77u) << "indices stay";
}

TEST_F(RegistryFixture, ShortOrEmptyPacketsAreIgnoredWithoutCounting) {
    AudioRingRegistry registry({path});
    auto& ring = *registry.ring(0);
    std::vector<std::byte> packet(10 * 8);
    // Claims 11 frames while the 80 bytes hold only 10; the packet is dropped whole, not cut to
    // the 10 that are there.
    ring.writePacket(1, packet, 11);
    ring.writePacket(1, packet, 0);
    EXPECT_EQ(ring.readStats().writtenSamples, 0u);
    EXPECT_EQ(ring.readStats().overrunCount, 0u);
    ring.writePacket(1, packet, 10);
    ring.writePacket(1, packet, 10); // the same packet again is simply written again
    // Two accepted packets of 10 frames in 2 channels make 40 samples.
    EXPECT_EQ(ring.readStats().writtenSamples, 40u);
}

TEST_F(RegistryFixture, EveryOperationRebuildsAHeaderAPeerBroke) {
    AudioRingRegistry registry({path});
    auto peer = AudioRingMapping::open(path);
    ASSERT_TRUE(peer);
    peer->header().magic = 0;
    // A leftover value that would show up in the statistics if the header were only re-marked and
    // not cleared.
    peer->header().writtenSamples = 99;
    EXPECT_EQ(registry.ring(0)->readStats().writtenSamples, 0u);
    // The peer maps the same file, so it sees the repair without opening the ring again.
    EXPECT_TRUE(peer->header().isValid());
}

// The helper wrote a ring for anyone who asked: two connections, or a connection and the
// app's direct writer, fed one ring at once. One writer per ring, by the ring file's lock.
TEST_F(RegistryFixture, OneWriterPerRingUntilItLetsGo) {
    AudioRingRegistry registry({path});
    auto& ring = *registry.ring(0);
    std::vector<std::byte> packet(8 * 10);
    ASSERT_TRUE(ring.configure(1, 48000.0, 2));
    // The format is valid, so the refusal comes only from connection 1 holding the ring.
    EXPECT_FALSE(ring.configure(2, 48000.0, 2)) << "a second connection may not write the ring";
    ring.writePacket(2, packet, 10);
    ring.resetCounters(2);
    ring.writePacket(1, packet, 10);
    EXPECT_EQ(ring.readStats().writtenSamples, 20u) << "only the holder's ten stereo frames are written";
    // The app's own writer takes the same lock and is refused while the helper holds it.
    const int direct = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(direct, 0);
    // A file lock belongs to the open file, not the process, so this separate descriptor conflicts
    // even within one program. The non-blocking flag makes it fail at once instead of hanging the
    // test.
    EXPECT_NE(::flock(direct, LOCK_EX | LOCK_NB), 0);

    // What the end of connection 1 does: every ring it held is let go.
    registry.releaseAll(1);
    ASSERT_EQ(::flock(direct, LOCK_EX | LOCK_NB), 0) << "the lock stayed after the connection ended";
    EXPECT_FALSE(ring.configure(2, 48000.0, 2)) << "the direct writer holds the ring now";
    ::close(direct);
    // Closing the direct writer's descriptor dropped its lock, so the same request now succeeds.
    EXPECT_TRUE(ring.configure(2, 48000.0, 2));
}

TEST_F(RegistryFixture, WhenTheRingsCreatorGoesTheHelperPublishesOneAndWritesWhatReadersFind) {
    auto creator = AudioRingMapping::open(path); // the app's writer came first
    ASSERT_TRUE(creator);
    AudioRingRegistry registry({path});
    auto& ring = *registry.ring(0);
    ASSERT_TRUE(ring.configure(1, 48000.0, 2));
    std::vector<std::byte> packet(8 * 480);
    ring.writePacket(1, packet, 480);
    // Read through the creator's own mapping, so the count proves that both share one ring.
    EXPECT_EQ(ringLoad(creator->header().writeIndex), 480u) << "the helper did not join the creator's ring";

    // Assigning an empty mapping destroys the old one, and with it the creator's hold on the
    // published ring.
    creator = AudioRingMapping(); // the app quits: the path leads nowhere
    // No new configure is needed: this write itself makes the helper notice the loss and publish a
    // ring.
    ring.writePacket(1, packet, 480);
    // Looks up an existing ring only. The plain open would make one if none were there and so hide
    // a failure.
    auto reader = AudioRingMapping::openPublished(path);
    ASSERT_TRUE(reader) << "nobody published a ring after its creator went";
    // Measured instead of assumed, so the check depends only on the next write: the index must
    // grow by exactly 480.
    const auto before = ringLoad(reader->header().writeIndex);
    ring.writePacket(1, packet, 480);
    EXPECT_EQ(ringLoad(reader->header().writeIndex), before + 480) << "the helper writes a ring no reader finds";
    auto other = AudioRingMapping::open(path);
    ASSERT_TRUE(other);
    // The lock has to follow the helper to the new ring, or a second writer could take it.
    EXPECT_NE(::flock(other->fd(), LOCK_EX | LOCK_NB), 0) << "the helper no longer holds the new ring";
}

TEST_F(RegistryFixture, UnusableRingAnswersZerosAndFalse) {
    std::filesystem::create_directory(path); // no ring can be published where a folder is
    AudioRingRegistry registry({path});
    auto& ring = *registry.ring(0);
    // The slot still yields a ring object, so callers test the mapping and not just the pointer;
    // each operation below has to cope without one.
    EXPECT_FALSE(ring.isMapped());
    EXPECT_FALSE(ring.configure(1, 48000.0, 2));
    std::vector<std::byte> packet(8);
    ring.writePacket(1, packet, 1);
    ring.resetCounters(1);
    EXPECT_EQ(ring.readStats().writtenSamples, 0u);
    EXPECT_FALSE(ring.repairPermissions());
    EXPECT_TRUE(std::filesystem::is_empty(path)) << "the folder was touched";
}

TEST_F(RegistryFixture, RepairMakesFileAndFolderOwnerOnlyAgain) {
    const auto privateFolder = folder / "velmora-av";
    std::filesystem::create_directory(privateFolder);
    const auto ringPath = privateFolder / "audio-ring.bin";
    // Constructing the registry creates the ring file, so the mode changes below have something to
    // act on.
    AudioRingRegistry registry({ringPath});
    ::chmod(ringPath.c_str(), 0666);
    ::chmod(privateFolder.c_str(), 0777);
    // Repair covers the folder as well as the file, undoing both of the wide modes set above.
    EXPECT_TRUE(registry.ring(0)->repairPermissions());
    EXPECT_EQ(test::ringMode(ringPath), 0600u);
    EXPECT_EQ(test::fileMode(privateFolder), 0700u);
}

} // namespace
} // namespace velmora
