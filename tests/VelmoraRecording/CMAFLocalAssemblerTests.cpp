// The local assembler: which staged files it takes and in what order, the result's name, and
// that nothing staged is let go unless the export succeeded.
#include "VelmoraRecording/CMAFLocalAssembler.h"
#include "VelmoraRecording/CMAFFragmentCheck.h"
#include "VelmoraRecording/CMAFSegmentWriter.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

using test::stageTake;

// The directory iterator gives names in no set order, so they are sorted here; two listings of one
// folder can then be compared with ==. Only names are compared, not contents.
std::vector<std::string> listing(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(CMAFLocalAssembler, SelectsFragmentsByNumber)
{
    // The names come out of order, 10 ahead of 9, and the result must run by number: 2, 9, 10,
    // 100000. Six digits are accepted, but the four of video_0001 are too few. The .mp4 extension,
    // the clip prefix and _ended rule out others, while a different last number, 1999 for 2000,
    // does not matter.
    const std::vector<std::string> names{"video_00010_2000.m4s", "video_00009_2000.m4s", "video_100000_2000.m4s",
                                         "video_0001_2000.m4s",  "video_00002_2000.mp4", "clip_00003_2000.m4s",
                                         "audio_00001_2000.m4s", "video_00002_1999.m4s", "_ended"};
    EXPECT_EQ(CMAFLocalAssembler::selectFragments(names, "video"),
              (std::vector<std::string>{"video_00002_1999.m4s", "video_00009_2000.m4s", "video_00010_2000.m4s",
                                        "video_100000_2000.m4s"}));
    EXPECT_EQ(CMAFLocalAssembler::selectFragments(names, "audio"), std::vector<std::string>{"audio_00001_2000.m4s"});
}

TEST(CMAFLocalAssembler, NothingToAssembleChangesNothing)
{
    test::TemporaryDirectory dir;
    std::filesystem::create_directories(dir / "staging");
    // An end marker and a journal are staged but no media, so the folder exists and is not empty,
    // yet has nothing to join.
    test::writeText(dir / "staging" / "_ended", "");
    test::writeText(dir / "staging" / "upload-journal.json", "[]");
    auto result = CMAFLocalAssembler::assemble(dir / "staging", dir / "out", "take", {}, CMAFLocalAssembler::Upload::completed);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "No staged video fragments to assemble.");
    // Both files stay even though the upload is given as completed. The underscore sorts before u,
    // which fixes the expected order.
    EXPECT_EQ(listing(dir / "staging"), (std::vector<std::string>{"_ended", "upload-journal.json"}));
}

TEST(CMAFLocalAssembler, VideoOnlyWhenTheSoundHasNoInitSegmentAndNamesAreNeverReused)
{
    test::TemporaryDirectory dir;
    stageTake(dir / "staging", true);
    // The sound's fragments stay behind without the segment that describes their track, so they
    // cannot be joined. The assembler must leave the sound out and not fail the whole copy.
    std::filesystem::remove(dir / "staging" / "audio_init.mp4");
    test::writeText(dir / "staging" / "_ended", "");
    std::filesystem::create_directories(dir / "out");
    // This takes the first choice of name, so the new copy has to move on to take-2.mp4. The text
    // is read back below to show that the earlier file was not overwritten.
    test::writeText(dir / "out" / "take.mp4", "an earlier copy");
    auto result = CMAFLocalAssembler::assemble(dir / "staging", dir / "out", "take", {}, CMAFLocalAssembler::Upload::completed);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result->file, dir / "out" / "take-2.mp4");
    // Leaving out a sound track that has no init segment does not make the copy count as damaged.
    EXPECT_TRUE(result->whole());
    EXPECT_EQ(test::readText(dir / "out" / "take.mp4"), "an earlier copy");
    // The probe prints one line for each stream, so this exact text also rules out a sound track.
    EXPECT_EQ(test::probe(result->file, "stream=codec_type"), "video\n");
    EXPECT_TRUE(test::decodesWhole(result->file));
    // The joined video fragments are gone; what it did not use stays.
    const auto left = listing(dir / "staging");
    // rfind with position 0 is a starts-with test. The bare prefix also matches video_init.mp4, so
    // the init segment must be gone along with the fragments.
    EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const auto& n) { return n.rfind("video", 0) == 0; }), 0);
    EXPECT_TRUE(std::filesystem::exists(dir / "staging" / "_ended"));
}

TEST(CMAFLocalAssembler, AFailedJoinOrExportKeepsEveryStagedFile)
{
    // Each row spoils a freshly staged take in one way, and error is the start of the message
    // expected. The second row's text stops at the colon because what follows comes from the
    // failure itself.
    struct Row {
        const char* name;
        std::function<void(const std::filesystem::path&)> damage;
        const char* error;
    };
    const std::vector<Row> rows{
        {"a fragment that cannot be read", [](const std::filesystem::path& s) {
             // A folder of the same name replaces the file. The name is still listed and selected,
             // but reading it fails; removing the file alone would just take it out of the
             // listing.
             std::filesystem::remove(s / "audio_00001_1003.m4s");
             std::filesystem::create_directory(s / "audio_00001_1003.m4s");
         }, "Couldn't read the staged recording: missing staged fragment audio_00001_1003.m4s"},
        {"an init segment that is not a movie", [](const std::filesystem::path& s) {
             // These bytes can be read, so the failure comes later than in the row above, when the
             // MP4 is written.
             test::writeText(s / "video_init.mp4", "not a movie");
         }, "Couldn't write the local MP4: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        test::TemporaryDirectory dir;
        stageTake(dir / "staging", true);
        row.damage(dir / "staging");
        // Taken after the damage, so any difference found later is the assembler's doing.
        const auto before = listing(dir / "staging");
        auto result = CMAFLocalAssembler::assemble(dir / "staging", dir / "out", "take", {}, CMAFLocalAssembler::Upload::completed);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message.rfind(row.error, 0), 0u) << result.error().message;
        EXPECT_EQ(listing(dir / "staging"), before);
        // A failed run must not leave a partial file under the final name either.
        EXPECT_FALSE(std::filesystem::exists(dir / "out" / "take.mp4"));
    }
}

// A take whose last video fragment is cut inside its data: the copy holds only whole samples
// (every frame it announces decodes), says what was left out, and every staged file stays.
TEST(CMAFLocalAssembler, ACutLastFragmentGivesAnHonestCopyAndKeepsTheStaging)
{
    test::TemporaryDirectory dir;
    stageTake(dir / "staging", true);
    const auto fragments = CMAFLocalAssembler::selectFragments(listing(dir / "staging"), "video");
    // With two fragments or more, cutting the last one still leaves an untouched one ahead of it.
    ASSERT_GE(fragments.size(), 2u);
    const auto last = dir / "staging" / fragments.back();
    const auto size = std::filesystem::file_size(last);
    std::filesystem::resize_file(last, size - 200); // inside the last sample's data
    const auto before = listing(dir / "staging");

    auto result = CMAFLocalAssembler::assemble(dir / "staging", dir / "out", "take", {}, CMAFLocalAssembler::Upload::completed);
    ASSERT_TRUE(result.ok()) << result.error().message;
    // Success and wholeness are separate answers: the copy was written, but it lacks a sample. A
    // caller has to ask for both.
    EXPECT_FALSE(result->whole());
    // The take has 75 samples and the cut reaches only the last, so 74 are kept and the damaged
    // file is named.
    EXPECT_EQ(result->dropped, "video: 1 of 75 samples left out (" + fragments.back() + " is damaged)");
    // A copy that is not whole releases nothing, even with the upload given as completed.
    EXPECT_EQ(listing(dir / "staging"), before);
    EXPECT_TRUE(test::decodesWhole(result->file));
    // What the file announces is what decodes: 74 frames.
    EXPECT_EQ(test::runProcess({"ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                                "stream=nb_frames,nb_read_frames", "-of", "csv=p=0", result->file.string()})
                  .out,
              "74,74\n");
}

// Cut at each place a fragment can be cut: its boxes, its sample table, its data. Only whole
// samples are announced, and the rebuilt fragment checks whole.
TEST(CMAFFragmentCheck, KeepsOnlyWholeSamplesWhereverTheFragmentIsCut)
{
    test::TemporaryDirectory dir;
    stageTake(dir / "staging", true);
    const auto video = CMAFLocalAssembler::selectFragments(listing(dir / "staging"), "video");
    const auto audio = CMAFLocalAssembler::selectFragments(listing(dir / "staging"), "audio");
    // Per-sample sizes (video, sound) and the sound's tail, where the track default sizes.
    for (const auto& [name, samples] : std::vector<std::pair<std::string, std::int64_t>>{
             {video.front(), 30}, {audio.front(), 47}, {audio.back(), 25}}) {
        SCOPED_TRACE(name);
        const auto bytes = test::readText(dir / "staging" / name);
        // The uncut fragment is the baseline: it announces every sample, and its usable bytes are
        // the input unchanged.
        const auto whole = cmaf::checkFragment(bytes);
        ASSERT_TRUE(whole.isWhole());
        EXPECT_EQ(whole.announced, samples);
        EXPECT_EQ(whole.usable, bytes);
        // Cuts at 12 and 40 bytes fall in the boxes at the head, before any sample data. The last
        // cut loses a single byte, which is enough to spoil the final sample.
        for (std::size_t cut : {std::size_t(12), std::size_t(40), bytes.size() / 2, bytes.size() - 1}) {
            SCOPED_TRACE(cut);
            const auto check = cmaf::checkFragment(std::string_view(bytes).substr(0, cut));
            EXPECT_FALSE(check.isWhole());
            EXPECT_TRUE(check.isFragment);
            EXPECT_LT(check.whole, samples);
            // An early cut can leave no whole sample and so no bytes to check again.
            if (check.usable.empty()) continue;
            // The rebuilt fragment must announce the reduced count. If it kept the old one, this
            // second check would find samples missing.
            const auto again = cmaf::checkFragment(check.usable);
            EXPECT_TRUE(again.isWhole());
            EXPECT_EQ(again.announced, check.whole);
        }
    }
    // Plain text is told apart from a cut fragment, which still counts as a fragment after only 12
    // bytes.
    EXPECT_FALSE(cmaf::checkFragment("bytes of a fragment").isFragment);
}
