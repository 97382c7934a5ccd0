// Staging a file when the disk refuses to sync it: the failure is told, nothing is left
// under the name or as a temporary, and no descriptor stays open. This binary answers
// fdatasync() itself (its own definition wins over the C library's) so a sync can fail on
// demand; otherwise it syncs as the system does.
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::atomic<int> failSyncWith{0};

std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

} // namespace

extern "C" int fdatasync(int fd)
{
    if (const int error = failSyncWith.load()) {
        errno = error;
        return -1;
    }
    return int(::syscall(SYS_fdatasync, fd));
}

using namespace velmora;

TEST(CMAFStagingLayout, AFailedSyncIsToldAndLeavesNoFileAndNoOpenDescriptor)
{
    test::TemporaryDirectory dir;
    ASSERT_FALSE(cmaf::writeAtomically(dir.path(), "video_init.mp4", "whole"));
    const auto before = openDescriptors();
    failSyncWith = EIO;
    for (int attempt = 0; attempt < 20; ++attempt) {
        const auto failure = cmaf::writeAtomically(dir.path(), "video_00000_2000.m4s", "bytes");
        ASSERT_TRUE(failure);
        EXPECT_EQ(*failure, std::strerror(EIO));
    }
    failSyncWith = 0;
    EXPECT_EQ(openDescriptors(), before);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"video_init.mp4"});
    EXPECT_FALSE(cmaf::writeAtomically(dir.path(), "video_00000_2000.m4s", "bytes"));
}
