// Saving a clip: the names proposed, the answer of the panel, and a move that never loses
// the user's file or the clip.
#include "Velmora/recording/MediaLibrarySaver.h"

#include "base/MainQueue.h"
#include "tests/recording/RecorderFixtures.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThreadsAtExit.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

std::string contents(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void put(const std::filesystem::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

using test::ScriptedPanel;

TEST(MediaLibrarySaver, ProposedNamesEndInMp4Once)
{
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* clip;
        const char* name;
    };
    for (const auto& c : {Case{"/tmp/kivo-camera-0F0E-ABCD.mp4", "kivo-camera-0F0E-ABCD.mp4"},
                          Case{"/tmp/CLIP.MP4", "CLIP.MP4"}, Case{"/tmp/clip.mov", "clip.mov.mp4"},
                          Case{"/tmp/clip", "clip.mp4"}}) {
        EXPECT_EQ(MediaLibrarySaver::defaultFileName(c.clip, now), c.name) << c.clip;
    }
    const auto unnamed = MediaLibrarySaver::defaultFileName("", now);
    EXPECT_EQ(unnamed.rfind("velmora-", 0), 0u);
    EXPECT_EQ(unnamed.size(), std::string("velmora-20260105-141040.mp4").size());
    EXPECT_EQ(MediaLibrarySaver::destination("/x/take"), std::filesystem::path("/x/take.mp4"));
    EXPECT_EQ(MediaLibrarySaver::destination("/x/take.mov"), std::filesystem::path("/x/take.mov"));
}

// The move: replaces an existing file, leaves it untouched when the clip cannot be moved,
// and treats the clip's own path as a no-op that keeps the clip. Across file systems the
// bytes arrive whole under the final name and no temporary file stays behind.
TEST(MediaLibrarySaver, MoveNeverLosesAFile)
{
    test::TemporaryDirectory dir;
    {
        SCOPED_TRACE("replace");
        put(dir / "clip.mp4", "new clip");
        put(dir / "old.mp4", "old file");
        ASSERT_TRUE(MediaLibrarySaver::moveClip(dir / "clip.mp4", dir / "old.mp4").ok());
        EXPECT_EQ(contents(dir / "old.mp4"), "new clip");
        EXPECT_FALSE(std::filesystem::exists(dir / "clip.mp4"));
    }
    {
        SCOPED_TRACE("the clip cannot be moved");
        put(dir / "keep.mp4", "user's file");
        EXPECT_FALSE(MediaLibrarySaver::moveClip(dir / "missing.mp4", dir / "keep.mp4").ok());
        EXPECT_EQ(contents(dir / "keep.mp4"), "user's file");
    }
    {
        SCOPED_TRACE("the clip itself");
        put(dir / "self.mp4", "clip");
        EXPECT_TRUE(MediaLibrarySaver::moveClip(dir / "self.mp4", dir / "self.mp4").ok());
        EXPECT_TRUE(MediaLibrarySaver::moveClip(dir / "self.mp4", dir / "." / "self.mp4").ok());
        EXPECT_EQ(contents(dir / "self.mp4"), "clip");
    }
    {
        SCOPED_TRACE("another file system");
        const std::filesystem::path shm = "/dev/shm";
        struct stat a {}, b {};
        if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second file system";
        const auto other = shm / ("velmora-saver-" + std::to_string(::getpid()));
        std::filesystem::create_directories(other);
        const std::string big(1 << 20, 'x');
        put(other / "clip.mp4", big);
        put(dir / "there.mp4", "old");
        EXPECT_TRUE(MediaLibrarySaver::moveClip(other / "clip.mp4", dir / "there.mp4").ok());
        EXPECT_EQ(contents(dir / "there.mp4"), big);
        EXPECT_FALSE(std::filesystem::exists(other / "clip.mp4"));
        std::filesystem::remove_all(other);
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_EQ(entry.path().filename().string().find(".saving"), std::string::npos) << entry.path();
    }
}

// The panel's question and the answer's outcome, each completed exactly once with its log line.
TEST(MediaLibrarySaver, PanelAnswersCompleteOnce)
{
    MainQueue::drain();
    test::TemporaryDirectory dir;
    struct Case {
        const char* name;
        std::optional<std::string> choice; // relative to the folder
        bool saved;
        const char* line;
        const char* savedAs;
    };
    const std::vector<Case> cases = {
        {"confirm without extension", "mine", true, "[MediaLibrarySaver] video saved -> ", "mine.mp4"},
        {"confirm an existing file", "existing.mp4", true, "[MediaLibrarySaver] video saved -> ", "existing.mp4"},
        {"cancel", std::nullopt, false, "[MediaLibrarySaver] video save cancelled", nullptr},
        {"folder missing", "no/such/folder/x.mp4", false, "[MediaLibrarySaver] video save failed: ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto clip = dir / "kivo-camera-1.mp4";
        put(clip, "clip bytes");
        auto panel = std::make_shared<ScriptedPanel>();
        const auto folder = dir / "Videos" / "Velmora";
        if (c.choice) panel->choice = folder / *c.choice;
        std::filesystem::create_directories(folder);
        put(folder / "existing.mp4", "older");
        MediaLibrarySaver saver(panel, [folder] { return folder; });
        test::LogCapture logs;
        std::vector<bool> completions;
        // The move (a copy when the destination is on another disk) ran inside the panel's
        // answer, on the GUI thread: the answer now returns before the clip has moved.
        panel->afterAnswer = [&] {
            if (c.choice) {
                EXPECT_TRUE(completions.empty()) << "the clip was moved inside the panel's answer";
            }
        };
        saver.save(clip, [&](bool saved) { completions.push_back(saved); });
        ASSERT_TRUE(test::waitUntil([&] {
            MainQueue::drain();
            return !completions.empty();
        }));
        MainQueue::drain();
        ASSERT_EQ(completions.size(), 1u);
        EXPECT_EQ(completions[0], c.saved);
        ASSERT_EQ(panel->asked.size(), 1u);
        EXPECT_EQ(panel->asked[0].title, "Save Recording");
        EXPECT_EQ(panel->asked[0].message, "Choose where to save the recorded clip.");
        EXPECT_EQ(panel->asked[0].directory, folder);
        EXPECT_EQ(panel->asked[0].nameFieldValue, "kivo-camera-1.mp4");
        const auto lines = logs.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.line, 0), 0u) << lines[0];
        if (c.savedAs) {
            EXPECT_EQ(contents(folder / c.savedAs), "clip bytes");
            EXPECT_FALSE(std::filesystem::exists(clip));
        } else {
            EXPECT_TRUE(std::filesystem::exists(clip)) << "the clip stays where it was";
            EXPECT_EQ(contents(folder / "existing.mp4"), "older");
        }
    }
}

// The move's queue was a static: its thread ran until the statics went, after exit began. The
// saver now owns it; the saver's end (the app's, before exit) finishes the move and joins it.
void saveThenEnd()
{
    {
        test::TemporaryDirectory dir;
        const auto clip = dir / "kivo-camera-1.mp4";
        put(clip, "clip bytes");
        auto panel = std::make_shared<ScriptedPanel>();
        panel->choice = dir / "saved.mp4";
        auto saver = std::make_unique<MediaLibrarySaver>(panel, [&dir] { return dir.path(); });
        std::optional<bool> saved;
        saver->save(clip, [&](bool ok) { saved = ok; });
        if (!test::waitUntil([&] {
                MainQueue::drain();
                return saved.has_value();
            }) ||
            !*saved) {
            std::fprintf(stderr, "the clip was not saved\n");
            std::_Exit(2);
        }
        saver.reset();
        MainQueue::drain();
    }
    test::failExitWhileThreadsRun();
    std::exit(0);
}

TEST(MediaLibrarySaver, NoThreadOfItRunsAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(saveThenEnd(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velmora
