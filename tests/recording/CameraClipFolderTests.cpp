// The folder camera clips are recorded into: on disk in the user's cache (never the runtime
// folder, which is memory), private, and told apart from a live run's when a run dies.
#include "Velmora/capture/CameraClipFolder.h"

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/FileMode.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

TEST(CameraClipFolder, ClipsGoToAPrivateFolderInTheCacheNeverTheRuntimeFolder)
{
    test::TemporaryDirectory runtime, cache;
    test::ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path().string());
    environment.set("XDG_CACHE_HOME", cache.path().string());
    const auto root = CameraClipFolder::root();
    EXPECT_EQ(root, cache.path() / "velmora" / "camera-clips");
    int lock = -1;
    auto folder = CameraClipFolder::claim(root, lock);
    ASSERT_TRUE(folder) << folder.error().message;
    EXPECT_EQ(folder->parent_path(), root);
    for (const auto& made : {cache.path() / "velmora", root, *folder}) EXPECT_EQ(test::fileMode(made), 0700u) << made;
    EXPECT_TRUE(std::filesystem::is_empty(runtime.path()));
    CameraClipFolder::release(*folder, lock);
    EXPECT_FALSE(std::filesystem::exists(*folder)) << "an empty run folder goes with its run";
}

// A run killed mid-recording leaves its folder to the next start; a live run's is never listed,
// nor is a folder a normal end left empty; a run that ended with a clip unanswered leaves it.
TEST(CameraClipFolder, AbandonedFoldersAreThoseOfRunsThatDiedOrLeftAClip)
{
    test::TemporaryDirectory cache;
    const auto root = cache / "camera-clips";
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int lock = -1;
        auto folder = CameraClipFolder::claim(root, lock);
        if (!folder) _exit(3);
        std::ofstream(*folder / "kivo-camera-1.mp4") << "fragments";
        const std::string path = folder->string();
        (void)::write(pipeEnds[1], path.data(), path.size());
        ::raise(SIGKILL);
        _exit(4);
    }
    ::close(pipeEnds[1]);
    char buffer[4096];
    const auto n = ::read(pipeEnds[0], buffer, sizeof buffer);
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    ASSERT_GT(n, 0);
    const std::filesystem::path killed(std::string(buffer, std::size_t(n)));

    int liveLock = -1;
    auto live = CameraClipFolder::claim(root, liveLock);
    ASSERT_TRUE(live) << live.error().message;
    std::ofstream(*live / "kivo-camera-2.mp4") << "recording";
    int endedLock = -1;
    auto ended = CameraClipFolder::claim(root, endedLock);
    ASSERT_TRUE(ended);
    CameraClipFolder::release(*ended, endedLock);
    int leftLock = -1;
    auto left = CameraClipFolder::claim(root, leftLock);
    ASSERT_TRUE(left);
    std::ofstream(*left / "kivo-camera-3.mp4") << "never saved";
    CameraClipFolder::release(*left, leftLock);
    // Another user's or a planted link is never taken for one.
    std::filesystem::create_directory_symlink(cache.path(), root / "run-planted");

    std::vector<std::filesystem::path> expected{killed, *left};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(CameraClipFolder::abandoned(root), expected);
    CameraClipFolder::release(*live, liveLock);
}

TEST(CameraClipFolder, ALinkInPlaceOfTheRootIsRefused)
{
    test::TemporaryDirectory cache, elsewhere;
    std::filesystem::create_directory(cache / "velmora");
    std::filesystem::create_directory_symlink(elsewhere.path(), cache / "velmora" / "camera-clips");
    int lock = -1;
    auto folder = CameraClipFolder::claim(cache / "velmora" / "camera-clips", lock);
    EXPECT_FALSE(folder);
    EXPECT_LT(lock, 0);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

} // namespace
} // namespace velmora
