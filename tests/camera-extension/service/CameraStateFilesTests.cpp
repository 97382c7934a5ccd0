#include "camera-extension/service/CameraStateFiles.h"

#include "camera-extension/service/KIVOProbeExtensionMetrics.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/camera/ReadTextFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

namespace velmora {
namespace {

std::string readFile(const std::filesystem::path& path) { return test::readTextFile(path); }

// Each atomic replacement is a new file: its inode number tells a rewrite from none.
ino_t inodeOf(const std::filesystem::path& path)
{
    struct stat info{};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Points XDG_RUNTIME_DIR at a fresh folder for the test's lifetime.
class PrivateRuntime {
public:
    PrivateRuntime()
    {
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
        setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    }
    ~PrivateRuntime()
    {
        if (saved_) setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
    }
    std::filesystem::path stateFolder() const { return folder_.path() / "velmora-av" / "io.velmora.av.state"; }

private:
    test::TemporaryDirectory folder_;
    std::optional<std::string> saved_;
};

TEST(CameraStateFiles, RewritesAFileOnlyWhenItsTextChanges)
{
    test::TemporaryDirectory folder;
    CameraStateFiles files(folder.path());
    const auto path = folder.path() / "bridge_extension_status";
    files.set("bridge_extension_status", "waiting");
    files.flush();
    ASSERT_EQ(readFile(path), "waiting");
    const auto first = inodeOf(path);
    // Held open, the first file keeps its inode number from going to a replacement.
    std::ifstream hold(path);
    files.set("bridge_extension_status", "waiting");
    files.flush();
    EXPECT_EQ(inodeOf(path), first) << "an unchanged text was written again";
    files.set("bridge_extension_status", "received 30");
    files.flush();
    EXPECT_EQ(readFile(path), "received 30");
    EXPECT_NE(inodeOf(path), first);
}

// A record of what each file holds kept per metrics object would skip a text that object
// wrote before, although the other stream's metrics wrote the key since.
TEST(CameraStateFiles, TheLastWriteOfAKeyWinsAcrossTheMetricsThatShareIt)
{
    test::TemporaryDirectory folder;
    auto files = std::make_shared<CameraStateFiles>(folder.path());
    KIVOProbeExtensionMetrics sink("bridge", files);
    KIVOProbeExtensionMetrics source("bridge", files);
    sink.setStatus("sink stopped");
    sink.flush();
    source.setStatus("source stopped");
    source.flush();
    sink.setStatus("sink stopped");
    sink.flush();
    EXPECT_EQ(readFile(folder.path() / "bridge_extension_status"), "sink stopped");
}

TEST(CameraStateFiles, AFolderRemovedAfterItWasCheckedIsMadeAgainForTheNextChange)
{
    PrivateRuntime runtime;
    CameraStateFiles files;
    files.set("bridge_frames_received", "1");
    files.flush();
    ASSERT_EQ(readFile(runtime.stateFolder() / "bridge_frames_received"), "1");
    std::filesystem::remove_all(runtime.stateFolder());
    files.set("bridge_frames_received", "2");
    files.flush();
    EXPECT_EQ(readFile(runtime.stateFolder() / "bridge_frames_received"), "2");
    struct stat info{};
    ASSERT_EQ(::stat(runtime.stateFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A write that failed is not remembered as written: the same text goes out once it can.
TEST(CameraStateFiles, ATextThatCouldNotBeWrittenIsWrittenWhenTheFolderIsBack)
{
    PrivateRuntime runtime;
    CameraStateFiles files;
    files.set("bridge_extension_status", "waiting");
    files.flush();
    std::filesystem::remove_all(runtime.stateFolder());
    // A plain file where the folder belongs: the folder cannot be made.
    std::ofstream(runtime.stateFolder()) << "x";
    files.set("bridge_extension_status", "sink stopped");
    files.flush();
    std::filesystem::remove(runtime.stateFolder());
    files.set("bridge_extension_status", "sink stopped");
    files.flush();
    EXPECT_EQ(readFile(runtime.stateFolder() / "bridge_extension_status"), "sink stopped");
}

} // namespace
} // namespace velmora
