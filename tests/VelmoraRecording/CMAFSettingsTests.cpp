// The shared rules of the CMAF module: tiers, names, staging names, folders and disk space.
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingDiskSpace.h"
#include "VelmoraRecording/RecordingQualityTier.h"
#include "VelmoraRecording/RecordingStorage.h"
#include "Velmora/recording/RecordingFolders.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using namespace velmora;

// The rows for 49 and 50 fps on the standard tier pin the switch between the two bitrate columns:
// 49 still gets 8 Mbps, 50 already gets 11. The safe tier is sampled on both sides, at 49 and 60
// fps.
TEST(RecordingQualityTier, BitrateColumnsAndTexts)
{
    struct Row {
        RecordingQualityTier tier;
        int fps;
        std::int64_t bitrate;
        const char* summary;
    };
    for (const Row& row : {Row{RecordingQualityTier::standard, 30, 8'000'000, "1080p · 8 Mbps"},
                           Row{RecordingQualityTier::standard, 49, 8'000'000, "1080p · 8 Mbps"},
                           Row{RecordingQualityTier::standard, 50, 11'000'000, "1080p · 11 Mbps"},
                           Row{RecordingQualityTier::safe, 49, 5'000'000, "1080p · 5 Mbps"},
                           Row{RecordingQualityTier::safe, 60, 7'000'000, "1080p · 7 Mbps"}}) {
        SCOPED_TRACE(row.fps);
        EXPECT_EQ(videoBitrate(row.tier, row.fps), row.bitrate);
        EXPECT_EQ(summary(row.tier, row.fps), row.summary);
    }
    EXPECT_EQ(title(RecordingQualityTier::safe), "Smaller file");
    EXPECT_EQ(detail(RecordingQualityTier::standard), "Best quality — the recording is the deliverable");
}

// Two parsers with different strictness. The raw value one matches exactly, so a capital letter is
// enough to fail; the setting one also takes "hd" as the standard tier. Neither falls back to a
// default: an unknown text such as "4k" gives no tier.
TEST(RecordingQualityTier, StoredDefaultHdSelectsTheBestTierWhileRawValuesStayExact)
{
    EXPECT_EQ(recordingQualityTierFromRawValue("hd"), std::nullopt);
    EXPECT_EQ(recordingQualityTierFromRawValue("Standard"), std::nullopt);
    EXPECT_EQ(recordingQualityTierFromRawValue("safe"), RecordingQualityTier::safe);
    EXPECT_EQ(recordingQualityTierFromSetting("hd"), RecordingQualityTier::standard);
    EXPECT_EQ(recordingQualityTierFromSetting("safe"), RecordingQualityTier::safe);
    EXPECT_EQ(recordingQualityTierFromSetting("4k"), std::nullopt);
}

TEST(CMAFStagingLayout, FragmentNames)
{
    struct Row {
        const char* kind;
        std::int64_t index;
        double seconds;
        const char* name;
    };
    // The duration is written in whole milliseconds: 1.9996 s gives 2000, 0.0025 s gives 3, and
    // 0.0004 s gives 1 rather than 0. Five digits is the least width of the index, so 123456 keeps
    // all six.
    for (const Row& row : {Row{"video", 12, 1.9996, "video_00012_2000.m4s"}, Row{"video", 7, 1.9996, "video_00007_2000.m4s"},
                           Row{"audio", 123456, 0.0004, "audio_123456_1.m4s"}, Row{"video", 0, 2.0, "video_00000_2000.m4s"},
                           Row{"video", 1, 0.0001, "video_00001_1.m4s"}, Row{"audio", 3, 0.0025, "audio_00003_3.m4s"}}) {
        EXPECT_EQ(cmaf::fragmentName(row.kind, row.index, row.seconds), row.name);
    }
}

TEST(CMAFStagingLayout, OnlyPlainNamesStandForFoldersAndFiles)
{
    // A slash anywhere, a control character (newline, 0x7f), an empty name and the two dot names
    // are refused. Dots are refused only as the whole name, which is why "..cam" is among the good
    // ones below.
    for (const char* bad : {"", ".", "..", "../cam", "a/b", "/etc", "cam\n", "x\x7f"}) EXPECT_FALSE(cmaf::isPlainName(bad)) << bad;
    for (const char* good : {"North", "Cam_A-1765", "video_00001_2000.m4s", "_ended", "..cam", "a b"})
        EXPECT_TRUE(cmaf::isPlainName(good)) << good;
    EXPECT_EQ(cmaf::stagedFile("/s", "../../home/user/.ssh/id_rsa"), std::nullopt);
    EXPECT_EQ(cmaf::stagedFile("/s", "video_init.mp4"), std::filesystem::path("/s/video_init.mp4"));
}

TEST(RecordingStorage, TakeFoldersStayUnderTheRoot)
{
    test::TemporaryDirectory home;
    ::setenv("VELMORA_RECORDINGS_ROOT", (home.path() / "KIVO Recordings").c_str(), 1);
    // This call also creates the folder, which the next check relies on.
    EXPECT_EQ(RecordingStorage::directory("North", "Cam_A-1"), home.path() / "KIVO Recordings" / "North" / "Cam_A-1");
    EXPECT_TRUE(std::filesystem::is_directory(home.path() / "KIVO Recordings" / "North" / "Cam_A-1"));
    // Each pair has one bad half, so both the slug and the participant have to be checked. A
    // refusal comes back as no path from either function.
    for (auto [slug, participant] : {std::pair{"..", "cam"}, std::pair{"North", "../cam"}, std::pair{"a/b", "c"}}) {
        EXPECT_EQ(RecordingStorage::directory(slug, participant), std::nullopt);
        EXPECT_EQ(RecordingStorage::recordingFile(slug, participant), std::nullopt);
    }
    // Where the first pair would have landed: ".." and "cam" joined to the root step out of "KIVO
    // Recordings" into the temporary home.
    EXPECT_FALSE(std::filesystem::exists(home.path() / "cam"));
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
}

TEST(RecordingCMAFConfig, UploadPathsKeepEachPieceOneSegment)
{
    // The base's trailing slash must not be doubled; compare the next case, whose base has none.
    EXPECT_EQ(RecordingCMAFConfig::appendPath("https://h/api/", {"recording", "s", "cmaf", "creator-1", "_ended"}),
              "https://h/api/recording/s/cmaf/creator-1/_ended");
    // A slash inside a piece becomes %2F and a piece of two dots becomes %2E%2E, so four pieces
    // stay four segments.
    EXPECT_EQ(RecordingCMAFConfig::appendPath("https://h/api", {"recording", "..", "cmaf", "a/b c"}),
              "https://h/api/recording/%2E%2E/cmaf/a%2Fb%20c");
    RecordingCMAFConfig::setAPIBase("https://h/api");
    EXPECT_EQ(RecordingCMAFConfig::downloadURL("s", "creator-1"), "https://h/api/recording/s/cmaf/creator-1/download.mp4");
}

TEST(RecordingDiskSpace, SizesAndVolumes)
{
    test::TemporaryDirectory dir;
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "sub" / "big.bin") << std::string(100000, 'x');
    std::ofstream(dir / "a.bin") << std::string(1000, 'x');
    // The 1000 bytes of a.bin, the one regular file directly in the folder; the subfolder's own
    // entry size varies by file system and is left to the range below.
    const auto subEntry = std::int64_t(std::filesystem::file_size(dir / "a.bin"));
    // The subfolder counts its own entry size, never its contents.
    const auto total = RecordingDiskSpace::directorySize(dir.path());
    EXPECT_GE(total, subEntry);
    // Had big.bin been counted, the total would be at least 1000 + 100000 and reach this bound.
    EXPECT_LT(total, subEntry + 100000);
    EXPECT_EQ(RecordingDiskSpace::directorySize(dir / "missing"), 0);

    const auto here = RecordingDiskSpace::availableCapacity(dir.path());
    ASSERT_TRUE(here.has_value());
    // Neither "take" nor "cmaf-staging" exists, yet a capacity must come back, so space can be
    // asked for before a take's folders are made.
    const auto notYet = RecordingDiskSpace::availableCapacity(dir / "take" / "cmaf-staging");
    ASSERT_TRUE(notYet.has_value());
    // Other programs may write to the disk between the two readings, hence the tolerance of 1 GiB.
    EXPECT_NEAR(double(*notYet), double(*here), 1024.0 * 1024 * 1024);

    EXPECT_TRUE(RecordingDiskSpace::isSameVolume(dir.path(), dir / "sub"));
    // Unlike the capacity, this gives no answer on behalf of an existing parent: a missing path
    // counts as not on the same volume.
    EXPECT_FALSE(RecordingDiskSpace::isSameVolume(dir.path(), dir / "missing"));
}

// Units are decimal: 2'500'000 bytes are 2.5 MB, where a megabyte of 1024 * 1024 would give about
// 2.38.
TEST(RecordingDiskSpace, FormatsMegabytesAndGigabytes)
{
    EXPECT_EQ(RecordingDiskSpace::formatBytes(2'500'000), "2.5 MB");
    EXPECT_EQ(RecordingDiskSpace::formatBytes(250'000'000), "250 MB");
    EXPECT_EQ(RecordingDiskSpace::formatBytes(1'230'000'000), "1.23 GB");
}

// Two names for the user's recordings: clips were offered in "<videos>/Velmora" while takes'
// copies went to "<videos>/KIVO Recordings". One folder holds every recording the app makes.
TEST(RecordingStorage, EveryRecordingGoesToTheOneVelmoraFolder)
{
    test::TemporaryDirectory home;
    const char* savedHome = std::getenv("HOME");
    // Copied before HOME is changed, because the pointer from getenv may no longer be valid after
    // setenv.
    const std::string restoreHome = savedHome ? savedHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::unsetenv("VELMORA_RECORDINGS_ROOT");
    EXPECT_EQ(userRecordingsFolder(), home.path() / "Videos" / "Velmora");
    // With the override variable unset, the root must fall back to the same folder as
    // userRecordingsFolder.
    EXPECT_EQ(RecordingStorage::root(), home.path() / "Videos" / "Velmora");
    ::setenv("HOME", restoreHome.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
}

// What an earlier version kept under the old name joins the one folder: its takes (so that an
// interrupted one resumes) and its copies; a name the folder holds already is never replaced,
// and the old folder stays while anything is left in it.
TEST(RecordingStorage, AnEarlierVersionsFolderJoinsTheOneFolder)
{
    test::TemporaryDirectory home;
    const auto legacy = home / "KIVO Recordings";
    const auto folder = home / "Velmora";
    std::filesystem::create_directories(legacy / "north" / "cam-1" / "cmaf-staging");
    std::ofstream(legacy / "north" / "cam-1" / "cmaf-staging" / "recovery.json") << "{}";
    std::ofstream(legacy / "cam-0.mp4") << "old copy";
    // The target exists beforehand and holds its own cam-0.mp4, so the old folder can't simply be
    // renamed into place; its entries have to be merged one by one.
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "cam-0.mp4") << "newer file";
    RecordingStorage::adoptLegacyFolder(legacy, folder);
    EXPECT_TRUE(std::filesystem::exists(folder / "north" / "cam-1" / "cmaf-staging" / "recovery.json"));
    std::ifstream kept(folder / "cam-0.mp4");
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "newer file") << "a file of the same name was replaced";
    EXPECT_TRUE(std::filesystem::exists(legacy / "cam-0.mp4")) << "what could not move stays";

    // With the clashing copy gone, a second call finds no file left to move and removes the old
    // folder, which also shows that adopting can be repeated.
    std::filesystem::remove(legacy / "cam-0.mp4");
    RecordingStorage::adoptLegacyFolder(legacy, folder);
    EXPECT_FALSE(std::filesystem::exists(legacy)) << "an emptied old folder goes";
}
