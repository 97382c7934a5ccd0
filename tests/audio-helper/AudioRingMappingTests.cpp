// Opening the ring file: owner-only, no links followed, the size checked before mapping.
#include "audio-helper/AudioRingMapping.h"

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/FileMode.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

TEST(AudioRingMappingTest, CreatesOwnerOnlyFileOfTheRingSize) {
    test::TemporaryDirectory folder;
    const auto path = folder / "ring.bin";
    const mode_t oldMask = ::umask(0);
    auto ring = AudioRingMapping::open(path);
    ::umask(oldMask);
    ASSERT_TRUE(ring) << ring.error().message;
    EXPECT_EQ(test::fileMode(path), 0600u);
    EXPECT_EQ(std::filesystem::file_size(path), AudioRingHeader::fileBytes);
    EXPECT_EQ(::fcntl(ring->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(AudioRingMappingTest, WorldWritableRingIsMadeOwnerOnlyAndKeepsItsContent) {
    test::TemporaryDirectory folder;
    const auto path = folder / "ring.bin";
    {
        auto first = AudioRingMapping::open(path);
        ASSERT_TRUE(first);
        first->header().writeIndex = 1234;
    }
    ::chmod(path.c_str(), 0666);
    auto again = AudioRingMapping::open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(test::fileMode(path), 0600u);
    EXPECT_EQ(again->header().writeIndex, 1234u);
}

TEST(AudioRingMappingTest, PlantedLinkIsRefusedAndItsTargetUntouched) {
    test::TemporaryDirectory folder;
    const auto victim = folder / "victim.txt";
    { std::ofstream(victim) << "precious"; }
    ::chmod(victim.c_str(), 0644);
    const auto path = folder / "ring.bin";
    std::filesystem::create_symlink(victim, path);
    auto ring = AudioRingMapping::open(path);
    EXPECT_FALSE(ring);
    EXPECT_EQ(std::filesystem::file_size(victim), 8u) << "the link's target was truncated or grown";
    EXPECT_EQ(test::fileMode(victim), 0644u) << "the link's target had its mode changed";
}

TEST(AudioRingMappingTest, ShortFileIsGrownAndLongOrOddFilesAreRefused) {
    test::TemporaryDirectory folder;
    const auto shortFile = folder / "short.bin";
    { std::ofstream(shortFile) << "abc"; }
    auto grown = AudioRingMapping::open(shortFile);
    ASSERT_TRUE(grown);
    EXPECT_EQ(std::filesystem::file_size(shortFile), AudioRingHeader::fileBytes);
    // The last slot is reachable: a mapping past the end would fault here.
    grown->slot(AudioRingHeader::capacity - 1)[7] = std::byte{1};

    const auto longFile = folder / "long.bin";
    { std::ofstream(longFile) << "x"; }
    std::filesystem::resize_file(longFile, AudioRingHeader::fileBytes + 1);
    EXPECT_FALSE(AudioRingMapping::open(longFile));
    EXPECT_EQ(std::filesystem::file_size(longFile), AudioRingHeader::fileBytes + 1) << "a foreign file was cut";

    EXPECT_FALSE(AudioRingMapping::open(folder.path())) << "a folder is no ring";
}

TEST(AudioRingMappingTest, DefaultPathIsInThePrivateRuntimeFolder) {
    test::TemporaryDirectory runtime;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    auto path = AudioRingMapping::defaultPath();
    if (old) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, runtime.path() / "velmora-av" / "audio-ring.bin");
    EXPECT_EQ(test::fileMode(runtime.path() / "velmora-av"), 0700u);
}

} // namespace
} // namespace velmora
