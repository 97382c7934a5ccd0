// Work folders and files of one user: private modes, and never written or read through a
// link another user planted.
#include "base/PrivateFiles.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/FileMode.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

// A work folder holds what a recording writes: on disk in the user's cache, never in the
// runtime folder (memory, capped at a tenth of it), which a long recording fills.
TEST(PrivateFiles, AWorkFolderIsPrivateAndInTheUsersCacheOnDisk)
{
    test::TemporaryDirectory runtime;
    test::TemporaryDirectory cache;
    test::ScopedEnvironment environment("XDG_RUNTIME_DIR", runtime.path().string());
    environment.set("XDG_CACHE_HOME", cache.path().string());
    auto first = makePrivateWorkFolder("cmaf-local-");
    auto second = makePrivateWorkFolder("cmaf-local-");
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(first->parent_path(), cache.path());
    EXPECT_EQ(first->filename().string().rfind("cmaf-local-", 0), 0u);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(test::fileMode(*first), 0700u);
}

TEST(PrivateFiles, AFileIsCreatedOwnerOnlyAndNeverThroughALink)
{
    test::TemporaryDirectory dir;
    const int fd = createPrivateFile(dir / "video.mp4");
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(test::fileMode(dir / "video.mp4"), 0600u);

    // A name taken by a link (here to a file the user may write) is refused; the target stays as it was.
    std::ofstream(dir / "victim") << "untouched";
    std::filesystem::create_symlink(dir / "victim", dir / "clip.mov.finishing");
    errno = 0;
    EXPECT_LT(createPrivateFile(dir / "clip.mov.finishing"), 0);
    EXPECT_EQ(errno, EEXIST);
    std::ifstream in(dir / "victim");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "untouched");
}

TEST(PrivateFiles, OnlyARegularFileIsOpenedForReading)
{
    test::TemporaryDirectory dir;
    std::ofstream(dir / "fragment.m4s") << "bytes";
    std::filesystem::create_symlink(dir / "fragment.m4s", dir / "link.m4s");
    ASSERT_EQ(::mkfifo((dir / "fifo.m4s").c_str(), 0600), 0);
    const int fd = openRegularFileNoFollow(dir / "fragment.m4s");
    EXPECT_GE(fd, 0);
    if (fd >= 0) ::close(fd);
    struct Row {
        const char* name;
        int error;
    };
    for (const Row& row : {Row{"link.m4s", ELOOP}, Row{"fifo.m4s", EINVAL}, Row{"gone.m4s", ENOENT}}) {
        SCOPED_TRACE(row.name);
        errno = 0;
        EXPECT_LT(openRegularFileNoFollow(dir / row.name), 0);
        EXPECT_EQ(errno, row.error);
    }
}

} // namespace
} // namespace velmora
