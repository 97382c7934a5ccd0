// The uploader's order, retries, journal and health, over a scripted transport and a test
// clock (no request leaves the process, no test sleeps).
#include "VelmoraRecording/FragmentUploader.h"
#include "tests/VelmoraRecording/ScriptedTransport.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"

#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace velmora;

namespace {

// Runs one uploader against a transport whose answers the test gives by hand and a clock it moves
// by hand. The helpers that change something end with drain(), so the assertions after them see
// the settled state. The reports are collected in healths and confirmed under the mutex.
class Uploader : public ::testing::Test {
protected:
    std::shared_ptr<FragmentUploader> make(bool suspended = false)
    {
        // The staging folder is also where the journal lies, so an uploader made over a folder
        // that already holds one starts from it. A suspended uploader sends nothing until
        // resume().
        auto u = FragmentUploader::make("s", "creator-1", staging.path(),
                                        FragmentUploader::Endpoint::studio("https://h/api", "s", "creator-1"), suspended,
                                        transport, clock);
        // Both callbacks capture the fixture, so the uploader must not outlive it; the tests hold
        // it in a local variable, which goes first.
        u->onHealth = [this](const RecordingHealth& h) {
            std::lock_guard lock(mutex);
            healths.push_back(h);
        };
        u->onConfirmed = [this](const std::string& name) {
            std::lock_guard lock(mutex);
            confirmed.push_back(name);
        };
        return u;
    }
    void stage(FragmentUploader& u, const std::string& name, bool isInit = false, std::optional<std::int64_t> index = {})
    {
        // The file is written before it is enqueued, since a name whose file is absent is not sent
        // but reported as missing.
        test::writeText(staging / name, "bytes of " + name);
        u.enqueue(name, staging / name, isInit, index);
        u.drain();
    }
    RecordingHealth last()
    {
        std::lock_guard lock(mutex);
        // Needs at least one report: healths starts empty, and back() on an empty vector is
        // undefined.
        return healths.back();
    }
    void answer(FragmentUploader& u, std::optional<int> status)
    {
        // An empty status stands for a request that got no HTTP answer at all.
        transport->answer(status);
        u.drain();
    }
    void advance(FragmentUploader& u, double seconds)
    {
        // The drain comes after the clock has moved, so a retry that has fallen due is already
        // with the transport when the test looks.
        clock.advance(velmora::seconds(seconds));
        u.drain();
    }

    test::TemporaryDirectory staging;
    std::shared_ptr<test::ScriptedTransport> transport = std::make_shared<test::ScriptedTransport>();
    TestClock clock;
    std::mutex mutex;
    std::vector<RecordingHealth> healths;
    std::vector<std::string> confirmed;
};

} // namespace

TEST_F(Uploader, InitSegmentsJumpAheadAndTheEndMarkerGoesLast)
{
    auto u = make();
    // Goes out as soon as it is staged, because nothing else is in flight. One request runs at a
    // time, so the initialization segments staged later overtake only what is still waiting.
    stage(*u, "video_00000_2000.m4s", false, 0);
    stage(*u, "video_00001_2000.m4s", false, 1);
    stage(*u, "audio_init.mp4", true);
    stage(*u, "video_init.mp4", true);
    // Staged before the last fragment on purpose: the end marker must still wait until video_00002
    // has gone, and the video initialization segment goes before the audio one although it was
    // staged after it.
    stage(*u, "_ended");
    stage(*u, "video_00002_2000.m4s", false, 2);
    while (transport->waiting() > 0) answer(*u, 200);
    EXPECT_EQ(transport->sent(), (std::vector<std::string>{"video_00000_2000.m4s", "video_init.mp4", "audio_init.mp4",
                                                           "video_00001_2000.m4s", "video_00002_2000.m4s", "_ended"}));
    EXPECT_EQ(confirmed, transport->sent());
    const auto request = transport->sent();
    EXPECT_TRUE(last().allConfirmed);
}

TEST_F(Uploader, RequestsArePutsOfTheStagedFileToTheTakesPath)
{
    auto u = make();
    stage(*u, "video_init.mp4", true);
    const auto request = transport->front();
    ASSERT_TRUE(request.has_value());
    // The path is built from the API base, the session, the participant and the staged name.
    EXPECT_EQ(request->url, "https://h/api/recording/s/cmaf/creator-1/video_init.mp4");
    EXPECT_EQ(request->file, staging / "video_init.mp4");
    EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "video/mp4"}}));
}

TEST_F(Uploader, OnlyTwoHundredsConfirmAndFailuresBackOff)
{
    struct Row {
        std::optional<int> status;
        bool confirms;
        const char* error;
    };
    // 204 and 299 lie inside the confirming range and 304 outside it. A 400 or 404 is retried just
    // like a 500 or a lost connection, so no status makes the uploader give a fragment up.
    for (const Row& row : {Row{204, true, nullptr}, Row{299, true, nullptr},
                           Row{304, false, "video_00000_2000.m4s: server returned HTTP 304"},
                           Row{400, false, "video_00000_2000.m4s: server returned HTTP 400"},
                           Row{404, false, "video_00000_2000.m4s: server returned HTTP 404"},
                           Row{500, false, "video_00000_2000.m4s: server returned HTTP 500"},
                           Row{std::nullopt, false, "video_00000_2000.m4s: Could not connect to the server."}}) {
        SCOPED_TRACE(row.status.value_or(-1));
        test::TemporaryDirectory fresh;
        // The rows reuse one fragment name. A journal left by the row before could already hold
        // that name as confirmed, and a known name is not enqueued again.
        std::filesystem::remove_all(staging.path());
        std::filesystem::create_directories(staging.path());
        confirmed.clear();
        auto u = make();
        stage(*u, "video_00000_2000.m4s", false, 0);
        answer(*u, row.status);
        EXPECT_EQ(!confirmed.empty(), row.confirms);
        if (row.confirms) continue;
        EXPECT_EQ(last().status, RecordingHealth::Status::degraded);
        EXPECT_EQ(last().lastError, std::string(row.error));
        EXPECT_EQ(last().retrying, 1);
        // No second attempt before the back-off of 2 s has run out.
        advance(*u, 1.9);
        EXPECT_EQ(transport->waiting(), 0u);
        // 1.9 s and 0.2 s make 2.1 s, just past the first back-off. The second wait is bracketed
        // the same way, 3.9 s and then 4.1 s against 4 s.
        advance(*u, 0.2);
        ASSERT_EQ(transport->waiting(), 1u);
        answer(*u, 500);
        advance(*u, 3.9); // 4 s after the second failure
        EXPECT_EQ(transport->waiting(), 0u);
        advance(*u, 0.2);
        ASSERT_EQ(transport->waiting(), 1u);
        answer(*u, 200);
        EXPECT_EQ(last().status, RecordingHealth::Status::healthy);
        // The text is that of the second failure, whichever status the row began with: a newer
        // error replaces the older one, and a success clears the status but not the text.
        EXPECT_EQ(last().lastError, std::string("video_00000_2000.m4s: server returned HTTP 500")); // kept
    }
}

TEST_F(Uploader, BackoffTable)
{
    // The wait doubles from 2 s with each attempt; the fifth would be 32 s and is capped at 30.
    const std::pair<int, int> rows[] = {{1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 30}, {9, 30}};
    for (auto [attempts, seconds] : rows) EXPECT_EQ(FragmentUploader::backoff(attempts).count(), seconds) << attempts;
}

TEST_F(Uploader, AnEnqueueDuringTheBackoffRetriesAtOnce)
{
    auto u = make();
    stage(*u, "video_00000_2000.m4s", false, 0);
    answer(*u, 503);
    EXPECT_EQ(transport->waiting(), 0u);
    // The clock has not moved, so only the new enqueue can have ended the wait. The failed
    // fragment still goes first, which keeps the order.
    stage(*u, "video_00001_2000.m4s", false, 1);
    ASSERT_EQ(transport->waiting(), 1u);
    EXPECT_EQ(transport->front()->file.filename(), "video_00000_2000.m4s");
}

TEST_F(Uploader, AMissingStagedFileIsRetriedEveryFiveSecondsAndNamed)
{
    auto u = make();
    test::writeText(staging / "video_00000_2000.m4s", "x");
    std::filesystem::remove(staging / "video_00000_2000.m4s");
    // Enqueued directly, because stage() would have written the file.
    u->enqueue("video_00000_2000.m4s", staging / "video_00000_2000.m4s", false, 0);
    u->drain();
    EXPECT_EQ(transport->waiting(), 0u);
    // No request was made, so none failed: the status stays delivering while the error names the
    // file.
    EXPECT_EQ(last().status, RecordingHealth::Status::delivering);
    EXPECT_EQ(last().lastError, std::string("Missing staging file for video_00000_2000.m4s"));
    // The file's return is not noticed by itself; it is sent when the next look falls due, between
    // 4.9 s and 5.1 s.
    test::writeText(staging / "video_00000_2000.m4s", "back");
    advance(*u, 4.9);
    EXPECT_EQ(transport->waiting(), 0u);
    advance(*u, 0.2);
    EXPECT_EQ(transport->waiting(), 1u);
}

TEST_F(Uploader, AReloadedJournalSendsOnlyWhatIsUnconfirmedInOrder)
{
    // The confirmed files are on disk too, so it is the journal that keeps them from being sent
    // again, not their absence.
    for (const char* name : {"video_init.mp4", "audio_init.mp4", "video_00000_2000.m4s", "video_00001_2000.m4s",
                             "audio_00000_2000.m4s", "_ended"})
        test::writeText(staging / name, name);
    // Listed out of order, the end marker first. Sending puts the unconfirmed initialization
    // segment first, then index 0 before index 1, then the end marker.
    std::vector<FragmentUploader::Entry> journal{
        {"_ended", false, std::nullopt, false, 0, 1.0, 0},
        {"video_00001_2000.m4s", false, 1, false, 2, 1.0, 10},
        {"audio_00000_2000.m4s", false, 0, false, 0, 1.0, 10},
        {"video_00000_2000.m4s", false, 0, true, 1, 1.0, 10},
        {"audio_init.mp4", true, std::nullopt, false, 0, 1.0, 10},
        {"video_init.mp4", true, std::nullopt, true, 1, 1.0, 10},
    };
    test::writeText(staging / "upload-journal.json", FragmentUploader::encodeJournal(journal));
    auto u = make(true);
    u->resume();
    u->drain();
    ASSERT_FALSE(healths.empty());
    // The journal already holds the end marker, so the first report after reloading says that
    // nothing more will be produced.
    EXPECT_TRUE(healths.front().emissionComplete);
    while (transport->waiting() > 0) answer(*u, 200);
    EXPECT_EQ(transport->sent(),
              (std::vector<std::string>{"audio_init.mp4", "audio_00000_2000.m4s", "video_00001_2000.m4s", "_ended"}));
    // Two entries confirmed in the journal plus the four sent now.
    EXPECT_EQ(last().confirmed, 6);
}

TEST_F(Uploader, AJournalCannotMakeItSendAFileOutsideTheStagingFolder)
{
    test::TemporaryDirectory elsewhere;
    test::writeText(elsewhere / "private.txt", "the user's own file");
    test::writeText(staging / "video_00000_2000.m4s", "fragment");
    // A relative name that climbs out of the staging folder into the other temporary directory,
    // given that both have the same parent.
    const std::string traversal = "../" + elsewhere.path().filename().string() + "/private.txt";
    // The first entry leaves the folder by its name, the second has a plain name but a localPath
    // elsewhere. The first is never sent; the second is sent from the staging folder under its
    // name, its localPath ignored.
    test::writeText(staging / "upload-journal.json",
                    R"([{"name":")" + traversal + R"(","isInit":false,"localPath":")" + (elsewhere / "private.txt").string() +
                        R"(","confirmed":false,"attempts":0,"firstSeen":1.0,"byteSize":19},)" +
                        R"({"name":"video_00000_2000.m4s","index":0,"isInit":false,"localPath":")" +
                        (elsewhere / "private.txt").string() +
                        R"(","confirmed":false,"attempts":0,"firstSeen":1.0,"byteSize":19}])");
    auto u = make(true);
    // The owner cannot hand over a file from elsewhere either.
    u->enqueue("private.txt", elsewhere / "private.txt", false, std::nullopt);
    u->resume();
    u->drain();
    while (transport->waiting() > 0) {
        EXPECT_EQ(transport->front()->file, staging / "video_00000_2000.m4s");
        answer(*u, 200);
    }
    EXPECT_EQ(transport->sent(), std::vector<std::string>{"video_00000_2000.m4s"});
    // The journal as rewritten holds names only.
    EXPECT_EQ(test::readText(staging / "upload-journal.json").find("localPath"), std::string::npos);
}

TEST_F(Uploader, JournalsLackingAKeyAreNotDecodable)
{
    // Has no index and still decodes, so the index is optional, as initialization segments and the
    // end marker need.
    const std::string whole = R"({"name":"a","isInit":false,"confirmed":false,"attempts":0,"firstSeen":1.5,"byteSize":3})";
    ASSERT_TRUE(FragmentUploader::decodeJournal("[" + whole + "]").has_value());
    for (const char* key : {"name", "isInit", "confirmed", "attempts", "firstSeen", "byteSize"}) {
        // Parsed anew for each key, so that exactly one is missing at a time.
        auto doc = nlohmann::json::parse(whole);
        doc.erase(key);
        EXPECT_FALSE(FragmentUploader::decodeJournal("[" + doc.dump() + "]").has_value()) << key;
    }
    EXPECT_FALSE(FragmentUploader::decodeJournal("{}").has_value());
}

TEST_F(Uploader, HealthCountsAndAges)
{
    auto u = make();
    EXPECT_TRUE(healths.empty());
    // Ages are taken from the wall clock, which is set here apart from the clock that advance()
    // moves. The first fragment is seen at 1000 s and the report comes at 1012 s, so the oldest is
    // 12 s old.
    clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1000)));
    stage(*u, "video_00000_2000.m4s", false, 0);
    clock.setWallNow(std::chrono::system_clock::time_point(std::chrono::seconds(1012)));
    stage(*u, "video_00001_2000.m4s", false, 1);
    auto h = last();
    // The fragment in flight counts as pending until it is answered.
    EXPECT_EQ(h.pending, 2);
    EXPECT_EQ(h.status, RecordingHealth::Status::delivering);
    ASSERT_TRUE(h.oldestPendingSeconds.has_value());
    EXPECT_DOUBLE_EQ(*h.oldestPendingSeconds, 12.0);
    u->markEmissionComplete();
    u->drain();
    EXPECT_TRUE(last().emissionComplete);
    EXPECT_FALSE(last().allConfirmed);
    // Enqueuing a known name changes nothing and reports nothing.
    const auto reports = healths.size();
    u->enqueue("video_00001_2000.m4s", staging / "video_00001_2000.m4s", false, 1);
    u->drain();
    EXPECT_EQ(healths.size(), reports);
}

TEST_F(Uploader, AnOwnersLostFileDegradesHealthAndMarksTheTakeIncomplete)
{
    auto u = make();
    stage(*u, "video_00000_2000.m4s", false, 0);
    answer(*u, 200);
    // The lost fragment was never enqueued, so allConfirmed below is true for the one that was.
    // Only incomplete and the degraded status tell that the take lacks something.
    u->reportOwnerFailure("Failed to stage fragment video_00001_2000.m4s: No space left on device");
    u->markEmissionComplete();
    u->drain();
    const auto h = last();
    EXPECT_TRUE(h.allConfirmed);
    EXPECT_TRUE(h.emissionComplete);
    EXPECT_TRUE(h.incomplete);
    EXPECT_EQ(h.status, RecordingHealth::Status::degraded);
    EXPECT_EQ(h.lastError, std::string("Failed to stage fragment video_00001_2000.m4s: No space left on device"));
}
