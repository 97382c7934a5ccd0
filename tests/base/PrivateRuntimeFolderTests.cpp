/*
 * Checks that the runtime folder is created for its owner alone under XDG_RUNTIME_DIR, that links,
 * files and other users' folders are refused in its place, and that a Unix socket tells which
 * process and user hold its other end. The folder tests work inside a temporary directory. Those
 * that go through the environment set the variable first, since velmoraAVRuntimeFolder() has to
 * follow the value in force when it is called.
 */
#include "base/PeerCredentials.h"
#include "base/PrivateRuntimeFolder.h"

#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/FileMode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

// Sets XDG_RUNTIME_DIR for one test and puts the old value back.
class RuntimeDirOverride {
public:
    explicit RuntimeDirOverride(const char* value) {
        // Copied into a string because the pointer from getenv may not survive the setenv below.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
        if (value) ::setenv("XDG_RUNTIME_DIR", value, 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeDirOverride() {
        if (old_) ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else ::unsetenv("XDG_RUNTIME_DIR");
    }

private:
    // Empty when the variable was unset, which the destructor restores as unset and not as an
    // empty value.
    std::optional<std::string> old_;
};

TEST(PrivateRuntimeFolder, IsCreatedPrivateAndWiderModesAreTightened) {
    TemporaryDirectory dir;
    // Declared after the directory, so the variable is put back before the directory goes.
    RuntimeDirOverride runtime(dir.path().c_str());
    auto folder = velmoraAVRuntimeFolder();
    ASSERT_TRUE(folder.ok()) << folder.error().message;
    EXPECT_EQ(*folder, dir.path() / "velmora-av");
    EXPECT_EQ(test::fileMode(*folder), 0700u);

    // The folder now exists with a wider mode, so the second call has to tighten it and not just
    // accept it.
    ASSERT_EQ(::chmod(folder->c_str(), 0777), 0);
    auto again = velmoraAVRuntimeFolder();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(test::fileMode(*again), 0700u);
}

TEST(PrivateRuntimeFolder, RefusesWhatIsNotAPlainFolderOfOurs) {
    TemporaryDirectory dir;
    // A link planted where the folder goes, pointing at a folder elsewhere.
    fs::create_directory(dir / "elsewhere");
    ::chmod((dir / "elsewhere").c_str(), 0755);
    // The target is a real folder of this user, so a check that followed the link would accept it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    std::ofstream(dir / "file") << "x";
    std::vector<const char*> names{"linked", "file"};
    // Another user's folder can only be made by root (as CI runs).
    fs::create_directory(dir / "theirs");
    // Listed only once the chown has worked; until then the folder is still this user's own and no
    // case for refusal.
    if (::geteuid() == 0 && ::chown((dir / "theirs").c_str(), 65534, 65534) == 0) names.push_back("theirs");

    for (const char* name : names) {
        auto result = ensurePrivateFolder(dir / name);
        EXPECT_FALSE(result.ok()) << name;
        if (!result.ok()) {
            EXPECT_EQ(result.error().domain, "VelmoraRuntimeFolder");
        }
    }
    EXPECT_EQ(test::fileMode(dir / "elsewhere"), 0755u) << "the link's target must not be touched";
}

TEST(PrivateRuntimeFolder, NeedsAnAbsoluteRuntimeDirectory) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // compile.
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/run"}) {
        RuntimeDirOverride runtime(value);
        EXPECT_FALSE(velmoraAVRuntimeFolder().ok()) << (value ? value : "(unset)");
    }
}

TEST(PeerCredentials, NameThisProcessAtTheOtherEndOfASocketPair) {
    int fds[2];
    // Both ends belong to this process, so the peer's ids can be compared with its own.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto peer = peerCredentials(fds[0]);
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(peer->uid, ::geteuid());
    EXPECT_TRUE(peerIsSameUser(fds[0]));
    ::close(fds[0]);
    ::close(fds[1]);
    EXPECT_FALSE(peerCredentials(-1).has_value());
    EXPECT_FALSE(peerIsSameUser(-1));
}

} // namespace
} // namespace velmora
