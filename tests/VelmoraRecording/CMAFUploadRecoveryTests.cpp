// Which interrupted takes the recovery lists, and how it resumes one: what it hands over,
// when it seals, and the status texts, over a scripted transport.
#include "VelmoraRecording/CMAFUploadRecovery.h"
#include "VelmoraRecording/CMAFFragmentCheck.h"
#include "VelmoraRecording/CMAFLocalAssembler.h"
#include "VelmoraRecording/CMAFSegmentWriter.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "tests/VelmoraRecording/HeldWallClock.h"
#include "tests/VelmoraRecording/ScriptedTransport.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

class Recovery : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("VELMORA_RECORDINGS_ROOT", root().c_str(), 1); }
    void TearDown() override { ::unsetenv("VELMORA_RECORDINGS_ROOT"); }
    std::filesystem::path root() const { return home.path() / "KIVO Recordings"; }
    std::filesystem::path take(const CMAFRecoveryItem& item, std::optional<std::string> journal,
                               std::vector<std::string> files = {})
    {
        const auto folder = root() / item.slug / item.participantId / CMAFRecoveryItem::folderName(item.staging);
        std::filesystem::create_directories(folder);
        test::writeText(folder / "recovery.json", item.encode());
        if (journal) test::writeText(folder / "upload-journal.json", *journal);
        for (const auto& f : files) test::writeText(folder / f, "bytes of " + f);
        return folder;
    }
    static std::string journalWithEnd(bool confirmed)
    {
        return std::string(R"([{"name":"_ended","isInit":false,"confirmed":)") + (confirmed ? "true" : "false") +
               R"(,"attempts":0,"firstSeen":1,"byteSize":0}])";
    }
    // The take's staging read and checked, as the app does off the main thread.
    static CMAFUploadRecovery::CheckedTake checked(const CMAFRecoveryItem& item)
    {
        auto take = CMAFUploadRecovery::check(item);
        if (!take.ok()) {
            ADD_FAILURE() << "check failed: " << take.error().message;
            CMAFUploadRecovery::CheckedTake none;
            none.item = item;
            return none;
        }
        return *take;
    }
    std::vector<std::string> ids(const CMAFUploadRecovery& r)
    {
        std::vector<std::string> out;
        for (const auto& i : r.pendingItems()) out.push_back(i.id());
        return out;
    }

    test::TemporaryDirectory home;
    std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
};

const std::string api = "https://studio.example/api";

} // namespace

TEST_F(Recovery, ListsTakesWithSomethingLeftToUpload)
{
    take({"s", "creator-2", api}, std::nullopt);                 // no journal
    take({"s", "creator-1", api}, std::string("{not json"));      // unreadable journal
    take({"s", "creator-3", api}, journalWithEnd(false));         // sealed, end not confirmed
    take({"s", "creator-4", api}, journalWithEnd(true));          // done
    take({"s", "viewer-1", api}, std::nullopt);                   // not a creator's delivery
    take({"t", "Cam_A-17", api, CMAFRecoveryItem::Staging::camera}, std::nullopt, {"video_00000_2000.m4s"}); // a camera take
    // A camera take that ended with its process before its first picture fragment: nothing
    // of it was sent, and sealing it would give the studio an empty take.
    take({"t", "Cam_A-18", api, CMAFRecoveryItem::Staging::camera}, std::nullopt, {"audio_init.mp4", "video_init.mp4"});
    // One whose pictures were sent and removed as confirmed: its journal says so.
    take({"t", "Cam_A-19", api, CMAFRecoveryItem::Staging::camera}, journalWithEnd(false));
    // A record lying in a folder other than its own take's.
    const auto stray = root() / "s" / "creator-9" / "program-cmaf-staging";
    std::filesystem::create_directories(stray);
    test::writeText(stray / "recovery.json", CMAFRecoveryItem{"s", "creator-8", api}.encode());
    // A record whose names would leave the root.
    const auto escape = root() / "x" / "creator-5" / "program-cmaf-staging";
    std::filesystem::create_directories(escape);
    test::writeText(escape / "recovery.json", CMAFRecoveryItem{"..", "creator-5", api}.encode());
    test::writeText(root() / "s" / "recovery.json", "{}");

    CMAFUploadRecovery recovery(transport);
    EXPECT_EQ(ids(recovery),
              (std::vector<std::string>{"s/creator-1", "s/creator-2", "s/creator-3", "t/Cam_A-17", "t/Cam_A-19"}));
}

TEST_F(Recovery, HandsOverStagedFilesAndCompletesASealedTake)
{
    const CMAFRecoveryItem item{"s", "creator-1", api};
    const auto folder = take(item, std::nullopt,
                             {"_ended", "audio_00000_2000.m4s", "audio_init.mp4", "video_00000_2000.m4s",
                              "video_00012_2000.m4s", "video_init.mp4", "notes.txt", "video_1_2.mp4"});
    CMAFUploadRecovery recovery(transport);
    std::mutex mutex;
    std::vector<std::string> statuses;
    ASSERT_TRUE(recovery.resume(checked(item), api, "s", [&](const std::string& s) {
        std::lock_guard lock(mutex);
        statuses.push_back(s);
    }).ok());
    auto uploader = recovery.uploader();
    uploader->drain();
    while (transport->waiting() > 0) {
        transport->answer(200);
        uploader->drain();
    }
    EXPECT_EQ(transport->sent(), (std::vector<std::string>{"video_init.mp4", "audio_init.mp4", "audio_00000_2000.m4s",
                                                           "video_00000_2000.m4s", "video_00012_2000.m4s", "_ended"}));
    EXPECT_EQ(statuses.back(), "Upload complete");
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
    EXPECT_FALSE(std::filesystem::exists(folder / "video_00012_2000.m4s"));
    const auto journal = FragmentUploader::decodeJournal(test::readText(folder / "upload-journal.json"));
    ASSERT_TRUE(journal);
    for (const auto& e : *journal) {
        if (e.name == "video_00012_2000.m4s") {
            EXPECT_EQ(e.index, 12);
        }
    }
}

// The check that reads every staged fragment runs off the main thread in the app, where it
// says how far it got; stopped (the app quitting), it stops between two fragments and leaves
// the camera take unsealed, for the next start to check whole.
TEST_F(Recovery, ACheckSaysHowFarItGotAndStopsWhenAsked)
{
    const CMAFRecoveryItem item{"s", "Cam_A-1", api, CMAFRecoveryItem::Staging::camera};
    const auto folder = take(item, std::nullopt,
                             {"video_init.mp4", "video_00000_2000.m4s", "video_00001_2000.m4s", "audio_00000_2000.m4s"});
    std::vector<std::pair<std::size_t, std::size_t>> seen;
    auto stopped = CMAFUploadRecovery::check(item, [&](std::size_t checked, std::size_t total) {
        seen.emplace_back(checked, total);
        return checked < 1;
    });
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error().code, 3);
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}}));
    EXPECT_FALSE(std::filesystem::exists(folder / "_ended")) << "a take checked in part was sealed";

    seen.clear();
    auto whole = CMAFUploadRecovery::check(item, [&](std::size_t checked, std::size_t total) {
        seen.emplace_back(checked, total);
        return true;
    });
    ASSERT_TRUE(whole.ok()) << whole.error().message;
    EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
    EXPECT_TRUE(whole->sealed);
    EXPECT_TRUE(std::filesystem::exists(folder / "_ended"));
    std::vector<std::string> names;
    for (const auto& file : whole->files) names.push_back(file.name);
    EXPECT_EQ(names, (std::vector<std::string>{"audio_00000_2000.m4s", "video_00000_2000.m4s", "video_00001_2000.m4s",
                                               "video_init.mp4", "_ended"}));
}

TEST_F(Recovery, AnUnsealedDeliveryStaysIncompleteWhileACameraTakeIsSealed)
{
    struct Row {
        CMAFRecoveryItem item;
        const char* finalStatus;
        bool endSent;
    };
    for (const Row& row : {Row{{"s", "creator-1", api}, "Available chunks uploaded · interrupted take remains incomplete", false},
                           Row{{"s", "Cam_A-1", api, CMAFRecoveryItem::Staging::camera}, "Upload complete", true}}) {
        SCOPED_TRACE(row.item.id());
        take(row.item, std::nullopt, {"video_init.mp4", "video_00000_2000.m4s"});
        auto scripted = std::make_shared<test::ScriptedTransport>();
        CMAFUploadRecovery recovery(scripted);
        std::mutex mutex;
        std::string status;
        ASSERT_TRUE(recovery.resume(checked(row.item), api, "s", [&](const std::string& s) {
            std::lock_guard lock(mutex);
            status = s;
        }).ok());
        recovery.uploader()->drain();
        while (scripted->waiting() > 0) {
            scripted->answer(200);
            recovery.uploader()->drain();
        }
        EXPECT_EQ(status, row.finalStatus);
        const auto sent = scripted->sent();
        EXPECT_EQ(std::find(sent.begin(), sent.end(), "_ended") != sent.end(), row.endSent);
    }
}

TEST_F(Recovery, ResumingAgainstAnotherStudioIsRefused)
{
    const CMAFRecoveryItem item{"s", "creator-1", api};
    take(item, std::nullopt, {"video_init.mp4"});
    CMAFUploadRecovery recovery(transport);
    ASSERT_TRUE(recovery.resume(checked(item), api, "s", {}).ok());
    const auto earlier = recovery.uploader();
    for (auto [base, slug] : {std::pair{api, std::string("other")}, std::pair{std::string("https://evil.example/api"), std::string("s")}}) {
        auto refused = recovery.resume(checked(item), base, slug, {});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().domain, "CreatorRecovery");
        EXPECT_EQ(refused.error().code, 1);
        EXPECT_EQ(refused.error().message, "Connect to the original studio to resume this upload.");
        EXPECT_EQ(recovery.uploader(), earlier);
    }
}

// A resumed take whose last fragment is cut inside its data: only its whole samples are sent
// (the cut original kept aside), and the take is never called complete.
TEST_F(Recovery, ACutFragmentIsSentWithItsWholeSamplesOnlyAndTheTakeIsNotCalledWhole)
{
    const CMAFRecoveryItem item{"s", "Cam_A-1", api, CMAFRecoveryItem::Staging::camera};
    const auto folder = take(item, std::nullopt);
    auto writer = CMAFSegmentWriter::video(1.0);
    std::vector<std::string> names;
    writer->onInitSegment = [&](std::vector<std::uint8_t> b) { test::writeText(folder / "video_init.mp4", std::string(b.begin(), b.end())); };
    writer->onMediaSegment = [&](std::int64_t i, double d, std::vector<std::uint8_t> b) {
        names.push_back(cmaf::fragmentName("video", i, d));
        test::writeText(folder / names.back(), std::string(b.begin(), b.end()));
    };
    for (const auto& s : test::encodedSamples(45)) writer->append(s);
    writer->finish();
    ASSERT_EQ(names.size(), 2u);
    const auto original = test::readText(folder / names[1]);
    std::filesystem::resize_file(folder / names[1], original.size() - 100);

    CMAFUploadRecovery recovery(transport);
    std::mutex mutex;
    std::string status;
    ASSERT_TRUE(recovery.resume(checked(item), api, "s", [&](const std::string& s) {
        std::lock_guard lock(mutex);
        status = s;
    }).ok());
    // What is staged under the name when it is sent: the whole samples only.
    const auto staged = cmaf::checkFragment(test::readText(folder / names[1]));
    EXPECT_TRUE(staged.isWhole());
    EXPECT_EQ(staged.announced, 14);
    EXPECT_EQ(test::readText(folder / (names[1] + ".damaged")), original.substr(0, original.size() - 100));
    recovery.uploader()->drain();
    while (transport->waiting() > 0) {
        transport->answer(200);
        recovery.uploader()->drain();
    }
    EXPECT_EQ(status, "Upload complete · damaged samples left out of " + names[1]);
    EXPECT_TRUE(std::filesystem::exists(folder / (names[1] + ".damaged")));
}

// A camera take that keeps a local copy, resumed in a later run: its local copy is assembled
// as a finished take's as soon as its staging is whole, before the studio confirmed anything
// (the copy is the user's; a studio slow or away must not hold it back), and its staged files
// stay for the upload until the studio confirms them; a take whose upload had completed but
// whose copy was never made gets it without sending anything again; a take cut in a crash is
// copied honestly (what was lost is said, its staging stays). No later run makes the same
// copy again. A take that crashed before its uploader journaled anything may get its copy
// before the new uploader journals: the files stay for the upload all the same.
TEST_F(Recovery, ACameraTakeKeepingALocalCopyGetsItAsSoonAsItsStagingIsWhole)
{
    struct Row {
        const char* name;
        const char* participant;
        bool uploadCompletedBefore;
        bool lastFragmentCut;
        bool copiedBeforeTheJournal;
    };
    for (const Row& row : {Row{"uploaded now", "Cam_A-1", false, false, false},
                           Row{"uploaded before", "Cam_A-2", true, false, false},
                           Row{"cut in a crash", "Cam_A-3", false, true, false},
                           Row{"copied before the uploader journals", "Cam_A-4", false, false, true}}) {
        SCOPED_TRACE(row.name);
        const CMAFRecoveryItem item{"s", row.participant, api, CMAFRecoveryItem::Staging::camera, true};
        const auto folder = take(item, row.uploadCompletedBefore ? std::optional(journalWithEnd(true)) : std::nullopt);
        test::stageTake(folder, true);
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
        const auto videoFragments = CMAFLocalAssembler::selectFragments(names, "video");
        ASSERT_EQ(videoFragments.size(), 3u);
        const std::string cut = videoFragments.back();
        if (row.lastFragmentCut) {
            std::filesystem::resize_file(folder / cut, std::filesystem::file_size(folder / cut) - 100);
        }
        CMAFUploadRecovery lister(transport);
        const auto listed = ids(lister);
        ASSERT_NE(std::find(listed.begin(), listed.end(), item.id()), listed.end()) << "listed for its upload or its copy";

        auto scripted = std::make_shared<test::ScriptedTransport>();
        // Holds the uploader before its first journal until the copy is written.
        test::HeldGate gate;
        test::HeldWallClock clock(gate);
        if (!row.copiedBeforeTheJournal) gate.release();
        CMAFUploadRecovery recovery(scripted, clock);
        recovery.localCopyDirectory = home.path() / "copies";
        std::mutex mutex;
        std::optional<std::filesystem::path> ready;
        std::optional<std::string> failed;
        std::optional<RecordingHealth> last;
        recovery.onLocalCopyReady = [&](const std::filesystem::path& file) {
            std::lock_guard lock(mutex);
            ready = file;
        };
        recovery.onLocalCopyFailed = [&](const std::string& text) {
            std::lock_guard lock(mutex);
            failed = text;
        };
        recovery.onHealth = [&](const RecordingHealth& h) {
            std::lock_guard lock(mutex);
            last = h;
        };
        ASSERT_TRUE(recovery.resume(checked(item), api, "s", {}).ok());
        if (row.copiedBeforeTheJournal) gate.waitUntilHeld();
        // No answer from the studio yet: the copy comes all the same.
        const bool copied = test::waitUntil([&] {
            std::lock_guard lock(mutex);
            return ready || failed;
        }, std::chrono::seconds(120));
        if (row.copiedBeforeTheJournal) {
            EXPECT_FALSE(std::filesystem::exists(folder / "upload-journal.json")) << "the uploader journaled first";
            for (const auto& name : videoFragments)
                EXPECT_TRUE(std::filesystem::exists(folder / name)) << name << " kept for the upload";
            gate.release();
        }
        ASSERT_TRUE(copied) << "the copy waited for the studio";
        if (!row.uploadCompletedBefore) {
            recovery.uploader()->drain();
            EXPECT_TRUE(std::filesystem::exists(folder / "video_init.mp4")) << "kept for the upload";
            while (scripted->waiting() > 0) {
                scripted->answer(200);
                recovery.uploader()->drain();
            }
        }
        std::lock_guard lock(mutex);
        EXPECT_EQ(scripted->sent().empty(), row.uploadCompletedBefore) << "nothing is sent twice";
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->emissionComplete && last->allConfirmed);
        EXPECT_EQ(last->incomplete, row.lastFragmentCut);
        if (row.lastFragmentCut) {
            ASSERT_TRUE(failed) << "a take that lost samples is never called whole";
            EXPECT_NE(failed->find("lacks damaged parts"), std::string::npos) << *failed;
            EXPECT_NE(failed->find(cut), std::string::npos) << *failed;
            EXPECT_TRUE(std::filesystem::exists(folder / "video_init.mp4")) << "its staging stays";
            EXPECT_TRUE(std::filesystem::exists(folder / (cut + ".damaged")));
        } else {
            ASSERT_TRUE(ready) << failed.value_or("");
            EXPECT_EQ(ready->parent_path(), home.path() / "copies");
            EXPECT_EQ(ready->filename(), item.participantId + ".mp4");
            EXPECT_EQ(test::probe(*ready, "stream=codec_type"), "video\naudio\n");
            EXPECT_TRUE(test::decodesWhole(*ready));
            EXPECT_FALSE(std::filesystem::exists(folder / "video_init.mp4")) << "a whole copy lets the staging go";
        }
        const auto after = ids(lister);
        EXPECT_EQ(std::find(after.begin(), after.end(), item.id()), after.end()) << "never copied again";
    }
}
