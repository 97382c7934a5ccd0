// The studio recording API client and the recordings store over a scripted web session.
#include "VelmoraRecording/RecordingsStore.h"
#include "VelmoraRecording/StudioRecordingAPIClient.h"
#include "base/MainQueue.h"
#include "tests/sessions/ScriptedWebSession.h"

#include <gtest/gtest.h>

using namespace velmora;
using test::ScriptedWebSession;

TEST(StudioRecordingAPIClient, RequestsAndReplies)
{
    struct Row {
        WebResult reply;
        bool ok;
        const char* error;
    };
    // The length is passed with the bytes. 0xff cannot occur in UTF-8, so the body is left out and
    // the message ends after "HTTP 500: ".
    const std::string notUTF8("\xff\xfe\x01", 3);
    // Both 2xx replies succeed; 404 and 500 put the status in the message, followed by the body if
    // it is readable text. Status 0 is treated as no usable HTTP response, and a transport failure
    // keeps its own message without the "Studio API" prefix.
    for (const Row& row : {Row{ScriptedWebSession::reply(204), true, ""},
                           Row{ScriptedWebSession::reply(200, "{}"), true, ""},
                           Row{ScriptedWebSession::reply(404, "not found"), false, "Studio API HTTP 404: not found"},
                           Row{ScriptedWebSession::reply(500, notUTF8), false, "Studio API HTTP 500: "},
                           Row{ScriptedWebSession::reply(0, ""), false, "Studio API returned an unexpected response."},
                           Row{ScriptedWebSession::failure(WebTransportError::Kind::timedOut), false, "scripted"}}) {
        ScriptedWebSession session;
        session.script = {row.reply, row.reply};
        StudioRecordingAPIClient client("https://studio.example", session);
        std::optional<Result<std::string>> listed;
        std::optional<Result<void>> deleted;
        client.fragmentList("north", [&](Result<std::string> r) { listed = std::move(r); });
        client.deleteRecording("north", "Cam_A-1", [&](Result<void> r) { deleted = std::move(r); });
        // The main queue is turned until both callbacks have run. The assertion stops the test
        // before an empty optional could be read below.
        ASSERT_TRUE(MainQueue::runUntil([&] { return listed && deleted; }, std::chrono::seconds(10)));
        EXPECT_EQ(listed->ok(), row.ok);
        EXPECT_EQ(deleted->ok(), row.ok);
        if (!row.ok) {
            EXPECT_EQ(listed->error().message, row.error);
            EXPECT_EQ(deleted->error().message, row.error);
        } else {
            EXPECT_EQ(**listed, std::get<WebResponse>(row.reply).body);
        }
        ASSERT_EQ(session.requests.size(), 2u);
        EXPECT_EQ(session.requests[0].method, "GET");
        EXPECT_EQ(session.requests[0].url, "https://studio.example/api/recording/north/cmaf-list");
        EXPECT_EQ(session.requests[1].method, "DELETE");
        EXPECT_EQ(session.requests[1].url, "https://studio.example/api/recording/north/Cam_A-1");
        EXPECT_TRUE(session.requests[1].body.empty());
        EXPECT_TRUE(session.requests[1].headers.empty());
    }
}

TEST(StudioRecordingAPIClient, PathPiecesCannotStepOutOfTheirSegment)
{
    ScriptedWebSession session;
    session.script = {ScriptedWebSession::reply(204)};
    StudioRecordingAPIClient client("https://studio.example", session);
    bool done = false;
    client.deleteRecording("..", "../../admin", [&](Result<void>) { done = true; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return done; }, std::chrono::seconds(10)));
    // A piece that is just ".." has its dots escaped. In the longer one the slashes are escaped
    // and the dots stay, which leaves it a single path segment.
    EXPECT_EQ(session.requests.at(0).url, "https://studio.example/api/recording/%2E%2E/..%2F..%2Fadmin");
}

TEST(RecordingsStore, LoadsSummariesAndKeepsTheListOnFailure)
{
    ScriptedWebSession session;
    // The first participant yields three chunks, two video and one audio; the init file and the
    // "_ended" marker are not counted. The duration adds up the video lengths alone, 2000 + 1500
    // ms = 3.5 s. "_ended" makes a recording sealed, and the second participant has none.
    const std::string list = R"({"fragments":[
        {"participantId":"Cam_A-1765000000000","name":"video_init.mp4"},
        {"participantId":"Cam_A-1765000000000","name":"video_00000_2000.m4s"},
        {"participantId":"Cam_A-1765000000000","name":"video_00001_1500.m4s"},
        {"participantId":"Cam_A-1765000000000","name":"audio_00000_2000.m4s"},
        {"participantId":"Cam_A-1765000000000","name":"_ended"},
        {"participantId":"creator-2","name":"video_00000_2000.m4s"}]})";
    session.script = {ScriptedWebSession::reply(200, list), ScriptedWebSession::reply(503, "busy")};
    RecordingsStore store("https://studio.example", session);
    int changes = 0;
    store.onChange = [&] { ++changes; };
    store.load("north");
    // load returns before its reply is handled; loading ends in the queue run that follows.
    EXPECT_TRUE(store.isLoading());
    ASSERT_TRUE(MainQueue::runUntil([&] { return !store.isLoading(); }, std::chrono::seconds(10)));
    ASSERT_EQ(store.recordings().size(), 2u);
    const auto& a = store.recordings()[0];
    EXPECT_EQ(a.displayName, "Cam_A");
    EXPECT_EQ(a.chunkCount, 3);
    EXPECT_EQ(a.durationSeconds, 3.5);
    EXPECT_TRUE(a.sealed);
    EXPECT_EQ(a.startedAt, std::chrono::system_clock::time_point(std::chrono::milliseconds(1765000000000)));
    EXPECT_FALSE(store.recordings()[1].sealed);
    EXPECT_FALSE(store.errorMessage());

    store.load("north");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !store.isLoading(); }, std::chrono::seconds(10)));
    EXPECT_EQ(store.errorMessage(), std::string("Studio API HTTP 503: busy"));
    EXPECT_EQ(store.recordings().size(), 2u);
    // Four changes over two loads fit one notice as loading begins and one as it ends, on failure
    // too.
    EXPECT_EQ(changes, 4);
    // Valid JSON is refused as well when its top level is an array and not an object holding
    // "fragments".
    EXPECT_FALSE(RecordingsStore::summaries("[1,2]"));
}

// Digits past what a number holds (a length or a start stamp) make the list a bad response:
// said as such, the list shown before kept, nothing thrown on the main thread.
TEST(RecordingsStore, DigitsThatDoNotFitAreABadResponseAndTheListIsKept)
{
    // Four hundred digits overflow even a double, whose largest value has 309.
    const std::string huge(400, '9');
    // An audio length is not added to the duration, yet one that does not fit must still refuse
    // the list.
    for (const auto& fragment :
         {R"({"participantId":"Cam_A","name":"video_00000_)" + huge + R"(.m4s"})",
          R"({"participantId":"Cam_A","name":"audio_00000_)" + huge + R"(.m4s"})"}) {
        SCOPED_TRACE(fragment);
        const std::string bad = R"({"fragments":[)" + fragment + "]}";
        // One bad fragment refuses the whole list rather than being skipped.
        EXPECT_FALSE(RecordingsStore::summaries(bad));
        ScriptedWebSession session;
        session.script = {ScriptedWebSession::reply(200, R"({"fragments":[{"participantId":"B","name":"_ended"}]})"),
                          ScriptedWebSession::reply(200, bad)};
        RecordingsStore store("https://studio.example", session);
        // The first load stores recording "B", the second gets the bad list; "B" must remain and
        // "Cam_A" must not appear.
        for (int load = 0; load < 2; ++load) {
            store.load("north");
            ASSERT_TRUE(MainQueue::runUntil([&] { return !store.isLoading(); }, std::chrono::seconds(10)));
        }
        EXPECT_EQ(store.errorMessage(), StudioRecordingAPIClient::badResponseError().message);
        ASSERT_EQ(store.recordings().size(), 1u);
        EXPECT_EQ(store.recordings()[0].participantId, "B");
    }
}

// A start stamp past what the clock holds is no stamp: the id is shown whole.
TEST(RecordingsStore, AStampPastTheClockIsShownAsAPlainName)
{
    // The stamp fits a 64-bit integer, but not a system clock that counts microseconds or finer in
    // 64 bits: 9999999999999999 ms is about 1e19 microseconds, against a limit near 9.2e18. Unlike
    // a length that does not fit, this leaves the list valid.
    const auto list = RecordingsStore::summaries(R"({"fragments":[{"participantId":"Cam_A-9999999999999999","name":"_ended"}]})");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].displayName, "Cam_A-9999999999999999");
    EXPECT_FALSE((*list)[0].startedAt);
}
