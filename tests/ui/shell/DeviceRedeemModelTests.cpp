// The entry screen's rules without a window: share creation (one at a time, the quality
// introduction first, failures as the screen's error, and a created share that is not adopted
// closed on the service), the code input and the join, the quality switch and the notices.
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/shell/DeviceRedeemModel.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::ScriptedWebSession;

// Builds the record a successful creation answers with. The code is repeated in the token, the
// record and the sharing identity with its link, so the default gives "dt-123456" and a link
// ending in 123456. The stream id is the part of the relay address after "publish:", so the two
// must be changed together.
RedeemedDeviceRecord createdShare(const std::string& code = "123456")
{
    RedeemedDeviceRecord r;
    r.deviceToken = "dt-" + code;
    r.tenant = "acme";
    r.endpoints.srtUrl = "srt://relay:8890?streamid=publish:kivo-camera/acme/cam-a/live";
    r.endpoints.streamId = "kivo-camera/acme/cam-a/live";
    r.code = code;
    r.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, code, "https://web/iphone/" + code};
    return r;
}

// Body of a successful join, seen from the viewer's side. The code is spliced into the JSON
// without escaping, so pass plain digits.
std::string resolution(const std::string& code)
{
    return R"({"ok":true,"mode":"open-share","role":"viewer","code":")" + code +
           R"(","streamPath":"kivo-camera/acme/cam-a/live","chatRoom":"acme/cam-a"})";
}

// Member order carries the lifetimes: `defaults` is built from `dir`, `store` from `keyring`, and
// `session` comes after the store, defaults, clock and web that it points to, so it is destroyed
// before them. The models live in the test bodies and are gone before any of this.
class DeviceRedeemModelTest : public ::testing::Test {
protected:
    DeviceRedeemModelTest()
    {
        DeviceSession::Dependencies d;
        d.store = &store;
        d.defaults = &defaults;
        // Each client is a new object over the same `web` and test clock, so the requests of a
        // whole test gather in `web.requests`, whichever client sent them.
        d.makeClient = [this] { return CameraShareClient(web, "https://web.example.com", defaults, clock); };
        d.webHost = "web.example.com";
        d.clock = &clock;
        session = std::make_unique<DeviceSession>(d);
    }
    std::unique_ptr<DeviceRedeemModel> make(std::optional<std::string> code = std::nullopt, bool introSeen = true)
    {
        // False leaves the key as it is and does not remove it. A test that wants the introduction
        // must therefore not have called make() with the default before.
        if (introSeen) defaults.set(DeviceRedeemModel::qualityIntroKey, true);
        DeviceRedeemModel::Dependencies d;
        d.session = session.get();
        d.defaults = &defaults;
        d.quality.current = [this] { return quality; };
        d.quality.set = [this](StreamingQualityPreset q) { quality = q; };
        d.quality.isStreaming = [this] { return streaming; };
        // The callback is kept and not run, so the creation stays open until the test calls it.
        // That lets a test look at the busy state, or make the link arrive or the screen leave,
        // before the answer.
        d.createShare = [this](const std::string& requestID, std::function<void(ShareResult<RedeemedDeviceRecord>)> done) {
            requestIDs.push_back(requestID);
            creations.push_back(std::move(done));
        };
        d.dismiss = [this] { ++dismissals; };
        return std::make_unique<DeviceRedeemModel>(d, std::move(code));
    }
    // Runs queued work and timers in turn, because a drained task may start a wait and the end of
    // a wait may queue a task. Twenty rounds of 100 ms give 2 s of test time without really
    // sleeping.
    void settle()
    {
        for (int i = 0; i < 20; ++i) {
            MainQueue::drain();
            clock.advance(std::chrono::milliseconds(100));
        }
        // The loop ends on an advance, so what that last step queued still has to run.
        MainQueue::drain();
    }
    // Counts over the whole life of `web`, so a test that ends several shares must compare with a
    // count taken earlier. The search is for the exact text, without spaces round the colon; each
    // match adds 1.
    std::size_t endRequests() const
    {
        std::size_t n = 0;
        for (const auto& r : web.requests) n += r.body.find("\"operation\":\"end\"") != std::string::npos;
        return n;
    }

    test::LogCapture logs;
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    TestClock clock;
    ScriptedWebSession web;
    std::unique_ptr<DeviceSession> session;
    StreamingQualityPreset quality = StreamingQualityPreset::wifi;
    bool streaming = false;
    std::vector<std::string> requestIDs;
    // Answers stay here after they were called, so the index is the number of the attempt:
    // `creations[1]` belongs to the second share started.
    std::vector<std::function<void(ShareResult<RedeemedDeviceRecord>)>> creations;
    int dismissals = 0;
};

// Both presses come before the answer, so the second meets a busy model and must add no entry to
// `creations`. The false given to startShare is what the session reports as shareScreen() once it
// has adopted the record.
TEST_F(DeviceRedeemModelTest, ShareIsCreatedOnceAndAdopted)
{
    auto model = make();
    model->startShare(false);
    model->startShare(false); // a second press while the first runs
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(requestIDs[0], session->shareRequestID());
    EXPECT_TRUE(model->isRedeeming());
    EXPECT_FALSE(model->qualitySwitchEnabled());
    creations[0](createdShare());
    EXPECT_FALSE(model->isRedeeming());
    ASSERT_TRUE(session->record());
    EXPECT_EQ(session->record()->sharing->code, "123456");
    EXPECT_FALSE(session->shareScreen());
}

// The fault mended: a share created while a link's code arrived, or after the screen went,
// is closed on the service instead of being left open there, and the screen is usable again.
TEST_F(DeviceRedeemModelTest, ASharedNotAdoptedIsClosedOnTheService)
{
    web.script.push_back(ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})"));
    struct Case {
        const char* name;
        bool screenGoes; // else a link's code arrives meanwhile
    };
    // Both cases run on one session and one `web`, so whatever the first leaves behind has to be
    // cleared or counted out before the second.
    for (const Case c : {Case{"a link's code arrived", false}, Case{"the screen went away", true}}) {
        SCOPED_TRACE(c.name);
        creations.clear();
        // The second case starts with the first one's end request already in the list: the count
        // goes from 0 to 1, then from 1 to 2.
        const std::size_t endsBefore = endRequests();
        auto model = make();
        model->startShare(true);
        ASSERT_EQ(creations.size(), 1u);
        if (c.screenGoes) model.reset();
        else session->handleIncomingURL("velmora-camera://watch/654321");
        // In the second case the model is already destroyed here, so the callback must work
        // without it and still get the share closed through the session.
        creations[0](createdShare());
        if (model) {
            EXPECT_FALSE(model->isRedeeming()) << "the keys work again";
            EXPECT_FALSE(model->error());
        }
        EXPECT_FALSE(session->record()) << "not adopted";
        settle();
        EXPECT_EQ(endRequests(), endsBefore + 1) << "the share is ended on the service";
        EXPECT_TRUE(session->pendingCallClosures().empty()) << "and forgotten once the service confirmed";
        // Drops the code the first case's link left waiting. If it stayed, the second case could
        // refuse the share because of that code and would prove nothing about the absent screen.
        session->clearPendingJoinCode();
    }
}

TEST_F(DeviceRedeemModelTest, ShareFailuresBecomeTheScreensError)
{
    auto model = make();
    model->startShare(false);
    // A transport failure is translated: the timeout becomes the network kind, and its own text
    // "t" does not show in the message.
    creations[0](ShareCallError::transportError(WebTransportError{WebTransportError::Kind::timedOut, "t"}));
    ASSERT_TRUE(model->error());
    EXPECT_EQ(model->error()->kind(), RedeemError::Kind::network);
    EXPECT_EQ(model->error()->errorDescription(), "Couldn’t reach Velmora. Check your connection and try again.");
    EXPECT_FALSE(model->isRedeeming());
    model->startShare(false);
    EXPECT_FALSE(model->error()) << "a new attempt clears the error";
    // An error that is already a RedeemError passes through unchanged, so it is compared whole and
    // not by its kind alone.
    creations[1](ShareCallError::of(RedeemError::of(RedeemError::Kind::cameraFull)));
    EXPECT_EQ(model->error(), RedeemError::of(RedeemError::Kind::cameraFull));
}

// Closing the introduction leaves the key unset, so the second startShare stops at it again.
// Continue then does two things: it marks the introduction as seen and starts the share that was
// waiting.
TEST_F(DeviceRedeemModelTest, TheQualityIntroductionComesBeforeTheFirstShareOnly)
{
    auto model = make(std::nullopt, false);
    model->startShare(true);
    EXPECT_TRUE(model->showQualityIntro());
    EXPECT_TRUE(creations.empty());
    model->closeQualityIntro();
    EXPECT_FALSE(model->hasSeenQualityIntro()) << "closing it otherwise starts nothing";
    model->startShare(true);
    model->continueAfterQualityIntro();
    EXPECT_TRUE(model->hasSeenQualityIntro());
    ASSERT_EQ(creations.size(), 1u) << "Continue starts the share that was asked for";
    creations[0](createdShare());
    // The true was given to startShare before the introduction opened, so the model has to carry
    // it across to the creation.
    EXPECT_TRUE(session->shareScreen());
}

// Filtering comes before cutting to length: "12 34 56 78" becomes 12345678 and then 123456. Cut to
// six characters first, it would keep just 1234 and never submit.
TEST_F(DeviceRedeemModelTest, CodeInputKeepsSixAsciiDigitsAndSubmits)
{
    struct Case {
        const char* typed;
        const char* kept;
        bool submits;
    };
    const Case cases[] = {
        {"12 34 56 78", "123456", true},
        {"abc", "", false},
        {"٣١٤١٥٩", "", false}, // non-ASCII numerals
        {"31-41", "3141", false},
    };
    for (const Case& c : cases) {
        auto model = make();
        model->openCodeEntry();
        model->codeChanged(c.typed);
        EXPECT_EQ(model->code(), c.kept) << c.typed;
        EXPECT_EQ(model->isRedeeming(), c.submits) << c.typed;
        // False in all four cases, for two reasons: the first input is already joining, and the
        // others hold fewer than six digits.
        EXPECT_EQ(model->connectReady(), false) << c.typed;
    }
}

TEST_F(DeviceRedeemModelTest, AFailedJoinEmptiesTheCellsAndFocusesTheInput)
{
    web.script.push_back(ScriptedWebSession::reply(404, R"({"error":"unknown_code"})"));
    auto model = make();
    model->openCodeEntry();
    model->codeChanged("314159");
    EXPECT_TRUE(model->isRedeeming());
    EXPECT_FALSE(model->fieldFocused());
    // The request count after settle() shows that this second submit sent nothing.
    model->submitCode(); // Return again while it runs
    settle();
    EXPECT_EQ(web.requests.size(), 1u);
    EXPECT_FALSE(model->isRedeeming());
    ASSERT_TRUE(model->error());
    EXPECT_EQ(model->error()->errorDescription(), "That code isn’t valid.");
    EXPECT_EQ(model->code(), "");
    EXPECT_TRUE(model->fieldFocused());
    EXPECT_EQ(model->activeCell(), 0);
    model->codeChanged("");
    EXPECT_TRUE(model->error()) << "emptying clears no message";
    model->codeChanged("2");
    EXPECT_FALSE(model->error()) << "the first new digit does";

    // Replaces the script instead of adding to it, so the next join cannot meet the earlier 404.
    // The input below is the field's whole text: "271828" takes the place of the "2" typed before
    // and is not added to it.
    web.script = {ScriptedWebSession::reply(200, resolution("271828"))};
    model->codeChanged("271828");
    settle();
    ASSERT_TRUE(session->viewingSession());
    EXPECT_EQ(session->viewingSession()->code, "271828");
    EXPECT_FALSE(model->isRedeeming());
}

TEST_F(DeviceRedeemModelTest, ShareLinkCodeJoinsOnShowAndBackClosesTheSheet)
{
    web.script.push_back(ScriptedWebSession::reply(200, resolution("314159")));
    session->handleIncomingURL("https://web.example.com/iphone/314159?mode=share");
    ASSERT_TRUE(session->pendingShareLink());
    // The session has taken the code out of the link and keeps it pending. Given to the
    // constructor, it opens the model on code entry with the cells filled, but the join waits for
    // showPendingNotice().
    auto model = make(session->pendingJoinCode());
    EXPECT_TRUE(model->showCodeEntry());
    EXPECT_EQ(model->code(), "314159");
    model->showPendingNotice();
    EXPECT_TRUE(model->isRedeeming()) << "a share link joins without a key press";
    settle();
    EXPECT_TRUE(session->viewingSession());
    model->goBack();
    // Opened with a code, the model has no choice page to return to, so going back calls dismiss.
    EXPECT_EQ(dismissals, 1);
}

// The round starts from the fixture's wifi, so three presses lead through mobile and studio back
// to wifi. The checks read the fixture's own value, which shows that the model writes through
// `quality.set`.
TEST_F(DeviceRedeemModelTest, QualitySwitchCyclesAndStopsWhileStreaming)
{
    auto model = make();
    const StreamingQualityPreset expected[] = {StreamingQualityPreset::mobile, StreamingQualityPreset::studio,
                                               StreamingQualityPreset::wifi};
    for (StreamingQualityPreset want : expected) {
        model->nextQuality();
        EXPECT_EQ(quality, want);
    }
    // Set after the model was made, so the model must ask isStreaming at the press and cannot rely
    // on an earlier answer.
    streaming = true;
    model->nextQuality();
    EXPECT_EQ(quality, StreamingQualityPreset::wifi) << "no change while the camera streams";
}

// A screen that leaves while a share creation or a join runs and then comes back is not left
// busy, and shows no message for what was cancelled (it failed after the screen had left).
TEST_F(DeviceRedeemModelTest, LeavingTheScreenMidTaskLeavesItUsable)
{
    {
        SCOPED_TRACE("share creation");
        auto model = make();
        model->startShare(false);
        ASSERT_EQ(creations.size(), 1u);
        model->leftScreen();
        // A failure, not a record, because a failure is what could put a message on the screen.
        // The model is still alive here, so it has to recognise the answer as belonging to a
        // cancelled task.
        creations[0](ShareCallError::transportError(WebTransportError{WebTransportError::Kind::timedOut, "timed out"}));
        EXPECT_FALSE(model->isRedeeming());
        EXPECT_FALSE(model->error());
        model->startShare(false);
        EXPECT_EQ(creations.size(), 2u) << "the share keys work again";
    }
    {
        SCOPED_TRACE("join");
        // Holds the reply back until release(), so that leaving the screen falls in the middle of
        // the join.
        web.hold = true;
        web.script.push_back(ScriptedWebSession::reply(404, R"({"error":"unknown_code"})"));
        auto model = make();
        model->openCodeEntry();
        model->codeChanged("314159");
        ASSERT_TRUE(model->isRedeeming());
        model->leftScreen();
        web.release();
        settle();
        EXPECT_FALSE(model->isRedeeming());
        EXPECT_FALSE(model->error());
        // A join that fails on screen empties the cells. Here the failure belongs to a cancelled
        // join, so that handling must not run.
        EXPECT_EQ(model->code(), "314159") << "the typed digits stay";
    }
}

} // namespace
} // namespace velmora
