// Clips an earlier run left behind: a recorder killed with SIGKILL mid-recording, in a child
// process standing in for the app. The next start finds the clip, makes it an ordinary movie,
// offers it once through the save panel with the recovered note, and removes an unreadable
// leftover only with a notice; nothing of a live run is touched.
#include "Velmora/capture/CameraClipFolder.h"
#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "Velmora/recording/CameraClipKeeper.h"
#include "Velmora/recording/CameraClipRecovery.h"
#include "Velmora/recording/LocalVideoRecorder.h"
#include "Velmora/recording/MediaLibrarySaver.h"
#include "base/MainQueue.h"
#include "tests/recording/RecorderFixtures.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr int recoveryFps = 30;

// A run that claims its clip folder, records `frames` pictures and sound, and is killed.
[[noreturn]] void recordClipAndDie(const std::filesystem::path& root, int frames)
{
    int lock = -1;
    auto folder = CameraClipFolder::claim(root, lock);
    if (!folder) _exit(3);
    auto recorder = LocalVideoRecorder::create(test::cameraConfiguration(*folder, "kivo-camera", recoveryFps),
                                               {LibavCompressionSession::factory(""), MovieWriter::libavFactory()});
    if (!recorder->prepare(CaptureVideoOrientation::landscapeLeft)) _exit(3);
    test::feedCamera(*recorder, test::beepTrack(std::int64_t(48000) * frames / recoveryFps, -1), 0, frames, recoveryFps);
    ::raise(SIGKILL);
    _exit(4);
}

std::vector<std::filesystem::path> clipMoviesUnder(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> movies;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
        if (entry.path().extension() == ".mp4") movies.push_back(entry.path());
    return movies;
}

TEST(CameraClipRecovery, AClipOfAKilledRunIsOfferedOnceAtTheNextStart)
{
    if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed";
    test::TemporaryDirectory dir;
    const auto root = dir / "camera-clips";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) recordClipAndDie(root, 165);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the recording child ended otherwise: " << status;
    ASSERT_EQ(clipMoviesUnder(root).size(), 1u);
    // A leftover of which nothing can be read (killed before its first fragment), in a run of its own.
    int lock = -1;
    auto empty = CameraClipFolder::claim(root, lock);
    ASSERT_TRUE(empty);
    std::ofstream(*empty / "kivo-camera-empty.mp4") << "";
    ::close(lock);
    // A live run's clip, recording now.
    int liveLock = -1;
    auto live = CameraClipFolder::claim(root, liveLock);
    ASSERT_TRUE(live);
    std::ofstream(*live / "kivo-camera-live.mp4") << "being written";

    MainQueue::drain(); // this thread is the main thread
    auto panel = std::make_shared<test::ScriptedPanel>();
    panel->choice = dir / "kept" / "recovered.mp4";
    std::filesystem::create_directories(dir / "kept");
    auto keeper = std::make_shared<CameraClipKeeper>(std::make_shared<MediaLibrarySaver>(panel, [&] { return dir / "kept"; }));
    std::vector<std::string> notices;
    keeper->offerLeftovers(root, [&](const std::string& notice) { notices.push_back(notice); });
    ASSERT_TRUE(test::waitUntil([&] {
        MainQueue::drain();
        return !panel->asked.empty() && !notices.empty() && std::filesystem::exists(dir / "kept" / "recovered.mp4");
    })) << "nothing was offered";

    ASSERT_EQ(panel->asked.size(), 1u) << "one clip, one offer";
    EXPECT_EQ(panel->asked[0].message.rfind(CameraClipRecovery::recoveredMessage, 0), 0u) << panel->asked[0].message;
    EXPECT_EQ(notices, std::vector<std::string>{"A recording from an earlier run was recovered. A recording from an earlier run "
                                                "could not be read and was removed."});
    // The saved clip is an ordinary movie of what the killed run had flushed: 4 s of 5.5.
    const auto kept = dir / "kept" / "recovered.mp4";
    const auto boxes = test::topLevelBoxes(kept);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0) << "not made an ordinary movie";
    const auto probe = test::probeMovie(kept);
    const auto video = test::streamsOf(probe, "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(test::packetsOf(probe, video[0].value("index", 0)).size(), 120u);
    EXPECT_EQ(test::streamsOf(probe, "audio").size(), 1u);

    // Only the live run's folder is left, untouched; a second start offers nothing.
    EXPECT_EQ(clipMoviesUnder(root), std::vector<std::filesystem::path>{*live / "kivo-camera-live.mp4"});
    // The dead run's folder goes once its clip is saved, after the save's answer: wait for it.
    std::vector<std::filesystem::path> folders;
    test::waitUntil([&] {
        MainQueue::drain();
        folders.clear();
        for (const auto& entry : std::filesystem::directory_iterator(root)) folders.push_back(entry.path());
        return folders == std::vector<std::filesystem::path>{*live};
    });
    EXPECT_EQ(folders, std::vector<std::filesystem::path>{*live});
    const auto again = CameraClipRecovery::find(root);
    EXPECT_TRUE(again.clips.empty() && again.unreadable.empty());
    CameraClipFolder::release(*live, liveLock);
}

// An offer declined removes the clip (it was seen), whether a run's own finished clip or one
// recovered from a dead run; a save that fails keeps it, offered again at the next start.
TEST(CameraClipRecovery, ADeclinedOfferRemovesTheClipAFailedSaveKeepsIt)
{
    for (const bool recovered : {true, false}) {
        for (const bool declined : {true, false}) {
            SCOPED_TRACE(std::string(recovered ? "recovered, " : "this run's, ") + (declined ? "declined" : "failed"));
            test::TemporaryDirectory dir;
            const auto root = dir / "camera-clips";
            int lock = -1;
            auto folder = CameraClipFolder::claim(root, lock);
            ASSERT_TRUE(folder);
            if (recovered) ::close(lock); // its run died
            const auto clip = *folder / "kivo-camera-1.mp4";
            // An ordinary movie stands for the clip.
            ASSERT_EQ(test::runCommand("ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v libx264 " +
                                           test::shellQuote(clip.string()),
                                       60)
                          .exitCode,
                      0);
            MainQueue::drain();
            auto panel = std::make_shared<test::ScriptedPanel>();
            std::ofstream(dir / "a-file") << "not a folder";
            if (!declined) panel->choice = dir / "a-file" / "clip.mp4";
            auto keeper =
                std::make_shared<CameraClipKeeper>(std::make_shared<MediaLibrarySaver>(panel, [&] { return dir / "kept"; }));
            std::optional<bool> saved;
            if (recovered) keeper->offerLeftovers(root, {});
            else keeper->saveClip(clip, [&](bool s) { saved = s; });
            ASSERT_TRUE(test::waitUntil([&] {
                MainQueue::drain();
                return !panel->asked.empty() && (recovered || saved.has_value());
            }));
            EXPECT_EQ(std::filesystem::exists(clip), !declined);
            if (recovered) EXPECT_EQ(std::filesystem::exists(*folder), !declined) << "the dead run's folder goes with it";
            else EXPECT_EQ(saved, std::optional<bool>(false));
            if (!recovered) CameraClipFolder::release(*folder, lock);
        }
    }
}

} // namespace
} // namespace velmora
