#include "camera-extension/service/CameraStateFiles.h"

#include "tests/support/clock/TestClock.h"
#include "camera-extension/service/CameraMetrics.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/camera/ReadTextFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

std::string readStateFile(const std::filesystem::path& path) { return test::readTextFile(path); }

// True once the writer's thread has put `text` in the file (a regular one: opening a pipe left
// in its place would wait for a writer).
bool becomes(const std::filesystem::path& path, const std::string& text)
{
    return test::waitUntil([&] { return std::filesystem::is_regular_file(path) && readStateFile(path) == text; });
}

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
    ASSERT_EQ(readStateFile(path), "waiting");
    const auto first = inodeOf(path);
    // Held open, the first file keeps its inode number from going to a replacement.
    std::ifstream hold(path);
    files.set("bridge_extension_status", "waiting");
    files.flush();
    EXPECT_EQ(inodeOf(path), first) << "an unchanged text was written again";
    files.set("bridge_extension_status", "received 30");
    files.flush();
    EXPECT_EQ(readStateFile(path), "received 30");
    EXPECT_NE(inodeOf(path), first);
}

// A record of what each file holds kept per metrics object would skip a text that object
// wrote before, although the other stream's metrics wrote the key since.
TEST(CameraStateFiles, TheLastWriteOfAKeyWinsAcrossTheMetricsThatShareIt)
{
    test::TemporaryDirectory folder;
    auto files = std::make_shared<CameraStateFiles>(folder.path());
    CameraMetrics sink("bridge", files);
    CameraMetrics source("bridge", files);
    sink.setStatus("sink stopped");
    sink.flush();
    source.setStatus("source stopped");
    source.flush();
    sink.setStatus("sink stopped");
    sink.flush();
    EXPECT_EQ(readStateFile(folder.path() / "bridge_extension_status"), "sink stopped");
}

TEST(CameraStateFiles, AFolderRemovedAfterItWasCheckedIsMadeAgainForTheNextChange)
{
    PrivateRuntime runtime;
    CameraStateFiles files;
    files.set("bridge_frames_received", "1");
    files.flush();
    ASSERT_EQ(readStateFile(runtime.stateFolder() / "bridge_frames_received"), "1");
    std::filesystem::remove_all(runtime.stateFolder());
    files.set("bridge_frames_received", "2");
    files.flush();
    EXPECT_EQ(readStateFile(runtime.stateFolder() / "bridge_frames_received"), "2");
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
    EXPECT_EQ(readStateFile(runtime.stateFolder() / "bridge_extension_status"), "sink stopped");
}

// The rounds on a test clock: nothing is written until the test moves it by a period.
class StateFileRounds : public ::testing::Test {
protected:
    static constexpr auto period = CameraStateFiles::writePeriod;
    test::TemporaryDirectory folder;
    TestClock clock;
    CameraStateFiles files{folder.path(), clock};

    std::filesystem::path file(const std::string& key) const { return folder.path() / key; }
};

// A change made while a round writes finds the writer awake and does not wake it: it must
// still go out with the next round, not wait for some later change.
TEST_F(StateFileRounds, ChangesMadeWhileARoundIsWrittenGoOutInTheNextRound)
{
    // The round's temporary file is a pipe holding less than the text: the writer stays inside
    // its write until the test reads.
    const auto pipe = folder.path() / ".bridge_extension_status.tmp";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const std::string longText(1 << 20, 'x');
    files.set("bridge_extension_status", longText);
    clock.advance(period);
    ASSERT_TRUE(test::waitUntil([&] {
        pollfd ready{reader, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    })) << "the round did not start writing";

    files.set("bridge_extension_status", "sink stopped");
    files.set("bridge_frames_received", "31");
    ::fcntl(reader, F_SETFL, 0);
    std::string drained;
    char chunk[65536];
    for (ssize_t n; (n = ::read(reader, chunk, sizeof(chunk))) > 0;) drained.append(chunk, std::size_t(n));
    ::close(reader);
    EXPECT_EQ(drained, longText);

    clock.advance(period);
    EXPECT_TRUE(becomes(file("bridge_extension_status"), "sink stopped"));
    EXPECT_TRUE(becomes(file("bridge_frames_received"), "31"));
}

// After a period without a change the writer sleeps with no deadline; the next change alone
// must wake it.
TEST_F(StateFileRounds, AChangeAfterTheWriterWentToSleepIsWrittenAPeriodLater)
{
    files.set("bridge_extension_status", "received 30");
    clock.advance(period);
    ASSERT_TRUE(becomes(file("bridge_extension_status"), "received 30"));
    clock.advance(period);      // the round that finds nothing: the writer goes to sleep
    clock.advance(10 * period); // and nothing wakes it meanwhile
    files.set("bridge_extension_status", "sink stopped");
    clock.advance(period);
    EXPECT_TRUE(becomes(file("bridge_extension_status"), "sink stopped"));
}

// The clock is never moved: only flush() can have written the files, each with its last text.
TEST_F(StateFileRounds, FlushWritesEverythingPendingWithoutWaitingForTheRound)
{
    files.set({{"bridge_frames_received", "1"}, {"bridge_last_frame_number", "7"}});
    files.set("bridge_extension_status", "received 1");
    files.set({{"bridge_frames_received", "2"}, {"bridge_last_frame_number", "8"}});
    files.flush();
    EXPECT_EQ(readStateFile(file("bridge_frames_received")), "2");
    EXPECT_EQ(readStateFile(file("bridge_last_frame_number")), "8");
    EXPECT_EQ(readStateFile(file("bridge_extension_status")), "received 1");
    files.flush(); // nothing pending: returns all the same
}

// The service's last status ("sink stopped") comes just before it ends: the files' end writes
// what is pending, also when it comes before the writer thread has even started.
TEST(CameraStateFiles, WhatIsPendingWhenTheFilesGoIsWritten)
{
    test::TemporaryDirectory folder;
    TestClock clock;
    for (int run = 0; run < 20; ++run) {
        const std::string text = "received " + std::to_string(run);
        {
            CameraStateFiles files(folder.path(), clock);
            files.set("bridge_extension_status", text);
        }
        ASSERT_EQ(readStateFile(folder.path() / "bridge_extension_status"), text);
    }
}

} // namespace
} // namespace velmora
