// Opening the ring: a sealed, owner-only memfd of the ring's size, published at the ring path
// as a link to its creator's descriptor; nothing else is mapped.
#include "audio-helper/AudioRingMapping.h"

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/FileMode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

TEST(AudioRingMappingTest, CreatesASealedOwnerOnlyRingOfTheRingSizeThatCannotBeCut) {
    test::TemporaryDirectory folder;
    const auto path = folder / "ring.bin";
    // With the mask at zero, mode 0600 can come only from open() itself and not from the
    // environment. The mask belongs to the whole process, so it is put back before a failed
    // assertion can leave the test.
    const mode_t oldMask = ::umask(0);
    auto ring = AudioRingMapping::open(path);
    ::umask(oldMask);
    ASSERT_TRUE(ring) << ring.error().message;
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(test::ringMode(path), 0600u);
    // The size is read through the link, so it is that of the memfd behind it.
    EXPECT_EQ(std::filesystem::file_size(path), AudioRingHeader::fileBytes);
    EXPECT_EQ(::fcntl(ring->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_TRUE(ring->isPublishedAt(path));

    // Neither through the path nor through a descriptor of its own can anyone cut it short.
    EXPECT_NE(::truncate(path.c_str(), 0), 0);
    const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    // This descriptor is open for writing, so it is the seals and not the access mode that refuse
    // the cut. Pages cut away under a live mapping would fault on the next access, hence the fixed
    // size.
    EXPECT_NE(::ftruncate(other, 4096), 0);
    EXPECT_NE(::fcntl(other, F_ADD_SEALS, F_SEAL_WRITE), 0) << "the seals are sealed too";
    ::close(other);
    EXPECT_EQ(std::filesystem::file_size(path), AudioRingHeader::fileBytes);
    // The last slot is reachable: a mapping past the end would fault here.
    ring->slot(AudioRingHeader::capacity - 1)[7] = std::byte{1};
}

TEST(AudioRingMappingTest, OthersJoinTheRingItsCreatorPublishedAndAWorldWritableOneIsMadeOwnerOnly) {
    test::TemporaryDirectory folder;
    const auto path = folder / "ring.bin";
    auto first = AudioRingMapping::open(path);
    ASSERT_TRUE(first);
    // 1234 marks this ring: reading it back after the second open() shows that the mode was
    // repaired without making a new ring or clearing the header.
    first->header().writeIndex = 1234;
    ::chmod(path.c_str(), 0666);
    auto again = AudioRingMapping::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(test::ringMode(path), 0600u);
    EXPECT_EQ(again->header().writeIndex, 1234u);
    auto reader = AudioRingMapping::openPublished(path);
    ASSERT_TRUE(reader);
    reader->header().readIndex = 99;
    EXPECT_EQ(first->header().readIndex, 99u) << "one ring, three mappings";
    const int descriptor = AudioRingMapping::openDescriptor(path, O_RDONLY);
    ASSERT_GE(descriptor, 0);
    ::close(descriptor);

    // Its creator gone, the path leads nowhere; the next writer publishes a fresh ring, and
    // the parties still holding the old one can tell.
    first = AudioRingMapping();
    // The link names a descriptor of the first mapping, which the assignment above has let go. The
    // memory lives on through the other two mappings, so `again` still works but can no longer be
    // reached by the path; isPublishedAt() is how its holder finds out.
    EXPECT_FALSE(AudioRingMapping::openPublished(path));
    EXPECT_FALSE(again->isPublishedAt(path));
    auto next = AudioRingMapping::open(path);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->isPublishedAt(path));
    EXPECT_EQ(next->header().writeIndex, 0u);
}

TEST(AudioRingMappingTest, WritersStartingTogetherAllEndUpOnThePublishedRing) {
    // The helper and the app may both find no ring and make one at the same moment: whoever
    // loses must not keep writing a ring that nobody reads.
    test::TemporaryDirectory folder;
    const auto path = folder / "ring.bin";
    constexpr int rounds = 40, writers = 6;
    for (int round = 0; round < rounds; ++round) {
        std::filesystem::remove(path);
        // The results outlive the threads on purpose. The published link needs its creator's
        // descriptor open during the checks below; a mapping dropped at the end of its thread
        // would leave the link dangling. Each thread fills its own element, so no lock is needed.
        std::vector<std::optional<Result<AudioRingMapping>>> rings(writers);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                // Each thread reports in and then spins until all six have done so, which brings
                // the open() calls close together. With a staggered start the first would publish
                // and the rest merely join, and the race would go untested.
                ++ready;
                while (ready < writers) std::this_thread::yield();
                rings[w] = AudioRingMapping::open(path);
            });
        }
        for (auto& thread : threads) thread.join();
        for (int w = 0; w < writers; ++w) {
            auto& ring = *rings[w];
            ASSERT_TRUE(ring) << ring.error().message;
            ASSERT_TRUE(ring->isPublishedAt(path)) << "round " << round << ": writer " << w << " kept a ring of its own";
        }
    }
}

TEST(AudioRingMappingTest, WhatIsNoSealedRingIsNeverMappedNorTouchedButReplacedByAWriter) {
    test::TemporaryDirectory folder;
    const auto victim = folder / "victim.txt";
    { std::ofstream(victim) << "precious"; }
    ::chmod(victim.c_str(), 0644);
    const int victimFd = ::open(victim.c_str(), O_RDWR | O_CLOEXEC);
    const int unsealed = ::memfd_create("unsealed", MFD_CLOEXEC);
    // With the ring's exact size, this memfd cannot be turned down for its length; the missing
    // seals have to give it away.
    ASSERT_EQ(::ftruncate(unsealed, off_t(AudioRingHeader::fileBytes)), 0);
    const auto self = "/proc/" + std::to_string(::getpid()) + "/fd/";
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> plant;
    } cases[] = {
        {"a plain file of the ring's size (older versions)",
         [](const auto& p) { std::ofstream(p) << "x"; std::filesystem::resize_file(p, AudioRingHeader::fileBytes); }},
        {"a short plain file", [](const auto& p) { std::ofstream(p) << "abc"; }},
        {"a link to another file", [&](const auto& p) { std::filesystem::create_symlink(victim, p); }},
        {"a descriptor link to a plain file",
         [&](const auto& p) { std::filesystem::create_symlink(self + std::to_string(victimFd), p); }},
        {"a descriptor link to an unsealed memfd",
         [&](const auto& p) { std::filesystem::create_symlink(self + std::to_string(unsealed), p); }},
        {"a link whose process has gone", [](const auto& p) { std::filesystem::create_symlink("/proc/999999999/fd/3", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = folder / "ring.bin";
        // Takes away the link left by the previous case, not what it points to, so the victim file
        // survives from case to case.
        std::filesystem::remove(path);
        c.plant(path);
        EXPECT_FALSE(AudioRingMapping::openPublished(path));
        EXPECT_LT(AudioRingMapping::openDescriptor(path, O_RDONLY), 0);
        auto ring = AudioRingMapping::open(path);
        ASSERT_TRUE(ring) << ring.error().message;
        EXPECT_TRUE(ring->isPublishedAt(path));
        // "precious" is 8 bytes. Two of the cases lead to this file, and a writer that resized or
        // repaired through the link would show up here as a changed size or as mode 0600.
        EXPECT_EQ(std::filesystem::file_size(victim), 8u) << "the link's target was truncated or grown";
        EXPECT_EQ(test::fileMode(victim), 0644u) << "the link's target had its mode changed";
    }
    ::close(victimFd);
    ::close(unsealed);

    EXPECT_FALSE(AudioRingMapping::open(folder.path())) << "a folder is no ring";
}

TEST(AudioRingMappingTest, DefaultPathIsInThePrivateRuntimeFolder) {
    test::TemporaryDirectory runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto path = AudioRingMapping::defaultPath();
    // The variable is restored before the assertions, since a failing ASSERT returns at once and
    // would leave later tests with a deleted folder. The value was copied into a string because
    // setenv() may invalidate the pointer from getenv().
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, runtime.path() / "velmora-av" / "audio-ring.bin");
    EXPECT_EQ(test::fileMode(runtime.path() / "velmora-av"), 0700u);
}

} // namespace
} // namespace velmora
