// The sweep of old camera staging folders: only takes the server has whole (or that never
// became takes) are removed; interrupted ones stay for recovery, program deliveries are never swept, and it looks two
// levels below the root only.
#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

void makeStaging(const std::filesystem::path& folder, bool uploaded, std::chrono::hours age)
{
    std::filesystem::create_directories(folder);
    test::writeText(folder / "video_00000_2000.m4s", std::string(5000, 'v'));
    test::writeText(folder / "upload-journal.json",
                    std::string(R"([{"name":"_ended","isInit":false,"confirmed":)") + (uploaded ? "true" : "false") +
                        R"(,"attempts":1,"firstSeen":1,"byteSize":0}])");
    const auto when = std::filesystem::file_time_type::clock::now() - age;
    for (const auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::last_write_time(e.path(), when);
    std::filesystem::last_write_time(folder, when);
}

} // namespace

TEST(CMAFStagingSweep, RemovesOnlyOldTakesTheServerHasWhole)
{
    test::TemporaryDirectory root;
    ::setenv("VELMORA_RECORDINGS_ROOT", root.path().c_str(), 1);
    const auto days2 = std::chrono::hours(48);
    makeStaging(root / "s" / "done-old" / "cmaf-staging", true, days2);
    makeStaging(root / "s" / "interrupted-old" / "cmaf-staging", false, days2);
    makeStaging(root / "s" / "done-recent" / "cmaf-staging", true, std::chrono::hours(1));
    makeStaging(root / "s" / "creator-1" / "program-cmaf-staging", true, days2);
    makeStaging(root / "s" / "deep" / "deeper" / "cmaf-staging", true, days2);

    test::LogCapture log;
    const auto reclaimed = CMAFRecorder::sweepOrphanedStaging(24 * 3600.0);
    EXPECT_GE(reclaimed, 5000);
    EXPECT_FALSE(std::filesystem::exists(root / "s" / "done-old" / "cmaf-staging"));
    for (const char* kept : {"interrupted-old/cmaf-staging", "done-recent/cmaf-staging", "creator-1/program-cmaf-staging",
                             "deep/deeper/cmaf-staging"})
        EXPECT_TRUE(std::filesystem::exists(root / "s" / kept)) << kept;
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("[CMAFRecorder] swept orphaned staging, reclaimed ", 0), 0u);

    EXPECT_EQ(CMAFRecorder::sweepOrphanedStaging(24 * 3600.0), 0);
    EXPECT_EQ(log.lines().size(), 1u);
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}

// A camera take that ended with its process before its first picture fragment left its
// staging (its record, its initialization segments) with nothing to send: old ones are
// swept like finished uploads, a recent one (maybe recording now) stays, and so does one
// whose journal shows it sent something.
TEST(CMAFStagingSweep, RemovesOldStagingOfTakesThatEndedBeforeTheirFirstPicture)
{
    test::TemporaryDirectory root;
    ::setenv("VELMORA_RECORDINGS_ROOT", root.path().c_str(), 1);
    struct Case {
        const char* take;
        std::chrono::hours age;
        bool journal;
        bool swept;
    };
    const std::vector<Case> cases{{"empty-old", std::chrono::hours(48), false, true},
                                  {"empty-recent", std::chrono::hours(1), false, false},
                                  {"sent-old", std::chrono::hours(48), true, false}};
    for (const Case& c : cases) {
        const auto folder = root / "s" / c.take / "cmaf-staging";
        std::filesystem::create_directories(folder);
        for (const char* name : {"recovery.json", "video_init.mp4", "audio_init.mp4", "audio_00000_2000.m4s"})
            test::writeText(folder / name, std::string(1000, 'a'));
        if (c.journal) test::writeText(folder / "upload-journal.json", "[]");
        const auto when = std::filesystem::file_time_type::clock::now() - c.age;
        for (const auto& e : std::filesystem::directory_iterator(folder)) std::filesystem::last_write_time(e.path(), when);
        std::filesystem::last_write_time(folder, when);
    }
    EXPECT_GE(CMAFRecorder::sweepOrphanedStaging(24 * 3600.0), 4000);
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::exists(root / "s" / c.take / "cmaf-staging"), !c.swept) << c.take;
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}

// A linked session or take folder led the sweep out of the root: it deleted the staging of
// another place entirely.
TEST(CMAFStagingSweep, NeverFollowsALinkOutOfTheRoot)
{
    test::TemporaryDirectory root, elsewhere;
    ::setenv("VELMORA_RECORDINGS_ROOT", root.path().c_str(), 1);
    const auto days2 = std::chrono::hours(48);
    makeStaging(elsewhere / "s" / "take" / "cmaf-staging", true, days2);
    makeStaging(elsewhere / "t" / "cmaf-staging", true, days2);
    std::filesystem::create_directory_symlink(elsewhere / "s", root / "linked-session");
    std::filesystem::create_directories(root / "s");
    std::filesystem::create_directory_symlink(elsewhere / "t", root / "s" / "linked-take");

    EXPECT_EQ(CMAFRecorder::sweepOrphanedStaging(24 * 3600.0), 0);
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "s" / "take" / "cmaf-staging"));
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "t" / "cmaf-staging"));
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}

// A camera take keeping a local copy, its upload confirmed, two days old, its copy never made
// (the run ended first): the sweep removed its staging and the copy was lost. It stays until
// its copy is written; then it goes like any finished take.
TEST(CMAFStagingSweep, SparesATakeWhoseLocalCopyIsOwed)
{
    test::TemporaryDirectory root;
    ::setenv("VELMORA_RECORDINGS_ROOT", root.path().c_str(), 1);
    const auto owed = root / "s" / "owed" / "cmaf-staging";
    const auto copied = root / "s" / "copied" / "cmaf-staging";
    for (const auto& folder : {owed, copied}) {
        std::filesystem::create_directories(folder);
        test::writeText(folder / "video_init.mp4", "init");
        test::writeText(folder / "recovery.json",
                        CMAFRecoveryItem{"s", folder.parent_path().filename().string(), "https://studio.invalid/api",
                                         CMAFRecoveryItem::Staging::camera, true}
                            .encode());
    }
    test::writeText(copied / "local-copy-written", "copied.mp4");
    makeStaging(owed, true, std::chrono::hours(48));
    makeStaging(copied, true, std::chrono::hours(48));

    CMAFRecorder::sweepOrphanedStaging(24 * 3600.0);
    EXPECT_TRUE(std::filesystem::exists(owed / "video_init.mp4")) << "the owed copy's staging was swept";
    EXPECT_FALSE(std::filesystem::exists(copied)) << "a take whose copy is written is swept as before";
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}
