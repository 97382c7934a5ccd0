// Staging a file when the disk refuses to sync it: the failure is told, nothing is left
// under the name or as a temporary, and no descriptor stays open. This binary answers
// fdatasync() itself (its own definition wins over the C library's) so a sync can fail on
// demand; otherwise it syncs as the system does.
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "tests/VelmoraRecording/ScriptedTransport.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/FileMode.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/syscall.h>
#include <sys/stat.h>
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

thread_local bool countSyncs = false; // set on a thread whose syncs are counted
std::atomic<int> countedSyncs{0};

extern "C" int fdatasync(int fd)
{
    if (countSyncs) ++countedSyncs;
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

// A take's staging holds the user's pictures and sound as work files of the app's: they were
// 0644 in 0755 folders under the videos folder, readable by anyone on the machine. The staging
// folder is 0700 (an earlier one narrowed too) and what is staged 0600, whatever the umask; a
// link in a staged file's temporary place is never written through.
TEST(CMAFStagingLayout, StagedFilesAndTheirFolderAreTheOwnersAlone)
{
    test::TemporaryDirectory dir;
    const mode_t saved = ::umask(022);
    const auto staging = dir / "north" / "cam-1" / "cmaf-staging";
    cmaf::makeStagingFolder(staging);
    EXPECT_FALSE(cmaf::writeAtomically(staging, "video_00000_2000.m4s", "bytes"));
    std::filesystem::create_directories(dir / "older" / "cmaf-staging");
    std::filesystem::permissions(dir / "older" / "cmaf-staging", std::filesystem::perms(0755));
    cmaf::makeStagingFolder(dir / "older" / "cmaf-staging");
    ::umask(saved);
    EXPECT_EQ(test::fileMode(staging), 0700u);
    EXPECT_EQ(test::fileMode(staging / "video_00000_2000.m4s"), 0600u);
    EXPECT_EQ(test::fileMode(dir / "older" / "cmaf-staging"), 0700u);
}

// A take starts on the GUI thread: its recovery record was written and synced to disk there,
// holding the window for a disk sync. It is written on the recorder's own queue, still ahead
// of every fragment.
TEST(CMAFStagingLayout, ATakesStartDoesNotSyncTheDiskOnTheCallersThread)
{
    test::TemporaryDirectory dir;
    ::setenv("VELMORA_RECORDINGS_ROOT", dir.path().c_str(), 1);
    CMAFRecorder::Options options;
    options.slug = "north";
    options.participantId = "Cam_S-1";
    options.profile = test::studioProfile();
    options.transport = std::make_shared<test::ScriptedTransport>();
    countedSyncs = 0;
    countSyncs = true;
    auto recorder = CMAFRecorder::create(options);
    countSyncs = false;
    ASSERT_TRUE(recorder.ok()) << recorder.error().message;
    EXPECT_EQ(countedSyncs.load(), 0) << "the caller's thread waited for a disk sync";
    (*recorder)->drain();
    EXPECT_TRUE(std::filesystem::exists(dir / "north" / "Cam_S-1" / "cmaf-staging" / "recovery.json"));
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}
