// The app's root rules without a window: which screen is shown, the restore and the camera's
// one start-up behind the cover (bounded at 15 s), the clean-up when the record goes away,
// links and the join-code sheet.
#include "Velmora/app/CameraApp.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/app/FakeSessionServices.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Builds the redeemed record the tests adopt. The stream id goes into both the endpoint field and
// the "publish:" part of the SRT URL, so the two sources agree. With shared set, the record also
// carries a source-role identity with code 123456, which is what later shows up in "voice 123456
// dt-1"; otherwise sharing stays unset.
RedeemedDeviceRecord record(const std::string& token, const std::string& streamId = "kivo-camera/acme/cam-a/live",
                            bool shared = false)
{
    RedeemedDeviceRecord r;
    r.deviceToken = token;
    r.tenant = "acme";
    r.endpoints.srtUrl = "srt://relay:8890?streamid=publish:" + streamId;
    r.endpoints.streamId = streamId;
    r.label = "Desk";
    if (shared) r.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", "https://web/s"};
    return r;
}

class CameraAppTest : public ::testing::Test {
protected:
    // Wires session and app to the fakes. Both pointers are null until this runs, so a test calls
    // it first, and once only: a second call would destroy the old session while the old app still
    // refers to it.
    void makeApp(bool permissionsDone = true)
    {
        // Written before the app is built and started. With false the key is left unset, which
        // stands for a first launch.
        if (permissionsDone) defaults.set(CameraApp::permissionsSetupCompleteKey, true);
        DeviceSession::Dependencies d;
        d.store = &store;
        d.defaults = &defaults;
        // Clients made here talk to the scripted web session and read the test clock, so requests
        // and their timeouts run without a network or real waiting.
        d.makeClient = [this] { return CameraShareClient(web, "https://web.example.com", defaults, clock); };
        d.webHost = "web.example.com";
        d.clock = &clock;
        session = std::make_unique<DeviceSession>(d);
        app = std::make_unique<CameraApp>(*session, services, defaults, clock);
        app->onChange = [this] { ++changes; };
    }
    // Runs the work posted to the main queue. Call it after a step whose effects arrive through
    // the queue, before checking them.
    void settle() { MainQueue::drain(); }
    // The clock moves first and the queue is drained after, so that work made due by the move has
    // run by the time the caller checks the result.
    void advance(Clock::Duration d)
    {
        clock.advance(d);
        MainQueue::drain();
    }
    // Returns the captured "[CallExit]" lines in log order. rfind with position 0 can match only
    // at the start of the line, so it acts as a starts-with test.
    std::vector<std::string> callExitLines() const
    {
        std::vector<std::string> out;
        for (const auto& l : logs.lines())
            if (l.rfind("[CallExit]", 0) == 0) out.push_back(l);
        return out;
    }

    // The order of these members matters, as they are destroyed in reverse: app goes before
    // session, and both go before the store, clock, web and services they were given. In the same
    // way dir comes before defaults, whose file lies inside it, and keyring before store.
    test::LogCapture logs;
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    TestClock clock;
    test::ScriptedWebSession web;
    test::FakeSessionServices services;
    std::unique_ptr<DeviceSession> session;
    std::unique_ptr<CameraApp> app;
    int changes = 0;
};

// The room joins the trimmed tenant and the last part of the stream id: "acme" with
// "kivo-camera/acme/cam-a/live" gives "acme/live". If one half is missing the other stands alone,
// without a slash.
TEST(CameraAppRules, StreamIdAndRoomOfARecord)
{
    struct Case {
        const char* name;
        std::string tenant;
        // Absent and empty are separate inputs: the second row passes an empty string, the third
        // passes nullopt.
        std::optional<std::string> streamId;
        // When the id comes from the URL, the "publish:" prefix is dropped:
        // "streamid=publish:acme/cam" yields "acme/cam".
        std::string srtUrl;
        std::optional<std::string> wantStreamID;
        std::optional<std::string> wantRoom;
    };
    const Case cases[] = {
        {"stream id wins", "acme", "kivo-camera/acme/cam-a/live", "srt://h?streamid=publish:x/y", "kivo-camera/acme/cam-a/live", "acme/live"},
        {"empty stream id falls back to the URL", "acme", "", "srt://h:8890?streamid=publish:acme/cam", "acme/cam", "acme/cam"},
        {"neither gives none", "acme", std::nullopt, "srt://h:8890", std::nullopt, "acme"},
        {"tenant is trimmed", " \tacme  ", "acme/cam", "", "acme/cam", "acme/cam"},
        {"blank tenant gives the stream name", "   ", "acme/cam", "", "acme/cam", "cam"},
    };
    for (const Case& c : cases) {
        RedeemedDeviceRecord r;
        r.tenant = c.tenant;
        r.endpoints.streamId = c.streamId;
        r.endpoints.srtUrl = c.srtUrl;
        EXPECT_EQ(CameraApp::recordStreamID(r), c.wantStreamID) << c.name;
        EXPECT_EQ(CameraApp::sessionRoom(r), c.wantRoom) << c.name;
    }
    EXPECT_EQ(CameraApp::recordStreamID(std::nullopt), std::nullopt);
}

// First launch: permissions until "Continue", then the entry screen; the permissions screen
// wins over everything the session holds.
TEST_F(CameraAppTest, PermissionsFirstThenEntry)
{
    makeApp(false);
    app->start();
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::permissions);
    // The record arrives while the permissions are still open. This splits the two effects of a
    // record: the room connects at once, but the camera has to wait.
    session->adoptShareRecord(record("dt-1"));
    settle();
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::permissions);
    EXPECT_TRUE(services.permissionRequests.empty()) << "the camera waits for the permissions step";
    EXPECT_EQ(services.room, "acme/live") << "the room is connected while the permissions screen shows";

    app->completePermissionsSetup();
    settle();
    EXPECT_TRUE(defaults.boolForKey(CameraApp::permissionsSetupCompleteKey));
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::cover);
    // The calls are not cleared in this test, so the count covers everything since start: the one
    // connect happened before the permissions step ended.
    EXPECT_EQ(services.count("connect"), 1) << "the same room does not reconnect";
    EXPECT_EQ(services.count("permissions"), 1) << "one camera start-up for every waiter";
    // The fake start-up stays pending until this call, which is why the cover was still showing
    // above.
    services.finishStartup();
    settle();
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::camera);
}

// A record shows the cover until the one start-up ends (also when it fails); a viewing
// session wins over the record.
TEST_F(CameraAppTest, CoverUntilTheCameraStartedThenCameraViewerWins)
{
    makeApp();
    app->start();
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::entry);
    // Drops what start() itself recorded, so that front() below is the first call caused by the
    // record.
    services.calls.clear();
    session->adoptShareRecord(record("dt-1", "kivo-camera/acme/cam-a/live", true));
    settle();
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::cover);
    EXPECT_EQ(services.count("permissions"), 1) << "bootstrap and the record's camera task share one start-up";
    services.finishStartup(Error{"camera", 3, "No camera"});
    settle();
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::camera) << "a failed start-up still leaves the cover";
    EXPECT_EQ(services.failures, (std::vector<std::string>{"No camera", "No camera"}))
        << "both waiters report the shared failure";
    EXPECT_EQ(services.calls.front(), "voice 123456 dt-1");
    EXPECT_NE(std::find(services.calls.begin(), services.calls.end(), "shared kivo-camera/acme/cam-a/live open"),
              services.calls.end());

    // The reply has to be queued before the code is resolved, as the request takes it from the
    // script. Its viewer role and stream path are what the viewer screen is checked against.
    web.script.push_back(test::ScriptedWebSession::reply(
        200, R"({"ok":true,"mode":"open-share","role":"viewer","code":"654321","streamPath":"kivo-camera/acme/b/live","chatRoom":"acme/b"})"));
    // The outer optional says whether the callback has run, the inner one whether it brought an
    // error. Success is therefore an outer value holding an empty inner one.
    std::optional<std::optional<ShareCallError>> joined;
    session->resolvePendingJoinCode("654321", [&](std::optional<ShareCallError> e) { joined = e; });
    // Steps the test clock until the callback has run, for at most 50 x 100 ms = 5 s of test time,
    // so a lost reply fails the test instead of hanging it.
    for (int i = 0; i < 50 && !joined; ++i) advance(100ms);
    ASSERT_TRUE(joined && !*joined);
    const AppScreenChoice choice = app->currentScreen();
    EXPECT_EQ(choice.kind, AppScreenKind::viewer);
    ASSERT_TRUE(choice.viewing);
    EXPECT_EQ(choice.viewing->streamPath, "kivo-camera/acme/b/live");
}

// The fault mended: a camera start-up that never ends no longer keeps the cover for ever.
TEST_F(CameraAppTest, CameraStartupIsBoundedAt15Seconds)
{
    makeApp();
    app->start();
    session->adoptShareRecord(record("dt-1"));
    settle();
    // The settle above lets the start-up begin before the clock moves. 14 s is still inside the
    // limit; the next 1 s brings the total to exactly 15 s, which already ends the cover.
    advance(14s);
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::cover);
    advance(1s);
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::camera);
    EXPECT_EQ(services.failures, std::vector<std::string>{CameraApp::slowCameraNotice})
        << "the camera screen says the camera is still starting";
    EXPECT_TRUE(app->cameraStartupRunning()) << "the start-up goes on behind the camera screen";
    // A start-up that finishes after the limit only clears the running flag: the screen stays and
    // no second notice is added.
    services.finishStartup();
    settle();
    EXPECT_FALSE(app->cameraStartupRunning());
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::camera);
    EXPECT_EQ(services.failures.size(), 1u);
}

// Leaving: the record's clean-up in order with its three lines, no room, no camera.
TEST_F(CameraAppTest, RecordGoingAwayCleansUpInOrder)
{
    // The clean-up's timings are verbose lines (the clean-up also runs at every start).
    test::ScopedEnvironment verbose("VELMORA_VERBOSE_LOGS", "1");
    makeApp();
    app->start();
    session->adoptShareRecord(record("dt-1"));
    settle();
    services.finishStartup();
    settle();
    services.calls.clear();
    // start() may have logged clean-up lines of its own, so the lines are counted from here and
    // only the three new ones are compared.
    const auto before = callExitLines().size();
    // Marking twice is allowed; the flag simply stays set.
    app->markReturningFromViewer();
    app->markReturningFromViewer();
    EXPECT_TRUE(app->returningFromViewer());
    app->switchToMainScreen();
    settle();
    // The whole list is compared, so a missing, extra or reordered call fails. The dashes show the
    // values being cleared, and the room is left before the capture stops, as in the log lines
    // below.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"voice - -", "shared - closed", "recording -", "disconnect",
                                                        "stop", "screen off"}));
    const auto lines = callExitLines();
    // This must stop the test on a mismatch, because the checks below index up to before + 2.
    ASSERT_EQ(lines.size(), before + 3);
    // Only the beginning of each line is compared, since the rest holds a time that may vary.
    EXPECT_EQ(lines[before].rfind("[CallExit] root cleanup started ", 0), 0u) << lines[before];
    EXPECT_EQ(lines[before + 1].rfind("[CallExit] controller disconnected +", 0), 0u) << lines[before + 1];
    EXPECT_EQ(lines[before + 2].rfind("[CallExit] capture stop requested +", 0), 0u) << lines[before + 2];
    EXPECT_EQ(lines[before + 2].back(), 's');
    EXPECT_EQ(app->currentScreen().kind, AppScreenKind::entry);
    EXPECT_EQ(services.count("permissions"), 0) << "no camera task without a record";
}

// Links: a watch link opens the join-code sheet with its code; dismissing it drops the code;
// a link outside the grammar changes nothing.
TEST_F(CameraAppTest, LinksOpenTheJoinSheet)
{
    makeApp();
    app->start();
    app->openURL("https://elsewhere.example/iphone/123456");
    EXPECT_EQ(app->joinSheetCode(), std::nullopt);
    // There is no settle between opening a link and checking the sheet: the code is set within the
    // call.
    app->openURL("velmora-camera://watch/314159");
    EXPECT_EQ(app->joinSheetCode(), "314159");
    app->openURL("velmora-camera://watch/271828");
    EXPECT_EQ(app->joinSheetCode(), "271828") << "a newer code replaces the sheet's";
    app->dismissJoinSheet();
    EXPECT_EQ(app->joinSheetCode(), std::nullopt);
}

// While this computer shares, a watch link waits for the user's answer. Keeping the share
// drops it; ending the share stops it (viewers are told) and the code is watched once the
// record has gone; a share that ends while the question is open needs no answer.
TEST_F(CameraAppTest, AWatchLinkWhileSharingWaitsForTheAnswer)
{
    makeApp();
    app->start();
    // The record must carry a sharing identity, as that is what turns a watch link into a
    // question.
    session->adoptShareRecord(record("dt-1", "kivo-camera/acme/cam-a/live", true));
    settle();
    app->openURL("velmora-camera://watch/not-a-code");
    EXPECT_EQ(app->linkQuestionCode(), std::nullopt) << "a link outside the grammar asks nothing";
    app->openURL("velmora-camera://watch/314159");
    EXPECT_EQ(app->linkQuestionCode(), "314159");
    EXPECT_EQ(app->joinSheetCode(), std::nullopt);
    app->answerLinkQuestion(false);
    EXPECT_EQ(app->linkQuestionCode(), std::nullopt);
    EXPECT_EQ(services.count("stop sharing"), 0);
    EXPECT_TRUE(session->hasRecord());

    // The same code is asked about again, so an earlier refusal is not remembered.
    app->openURL("velmora-camera://watch/314159");
    app->answerLinkQuestion(true);
    EXPECT_EQ(services.count("stop sharing"), 1);
    settle();
    EXPECT_EQ(app->joinSheetCode(), std::nullopt) << "not before the share has ended";
    // The fake only records "stop sharing" and the record remains, so the test ends the share by
    // hand.
    session->reset(); // the share's end returns the app to the entry screen
    settle();
    EXPECT_EQ(app->joinSheetCode(), "314159");

    app->dismissJoinSheet();
    session->adoptShareRecord(record("dt-2", "kivo-camera/acme/cam-a/live", true));
    settle();
    // A join link raises the same question. It is left unanswered here, and the reset both
    // withdraws it and opens the sheet with its code.
    app->openURL("velmora-camera://join/271828");
    session->reset();
    settle();
    EXPECT_EQ(app->linkQuestionCode(), std::nullopt);
    EXPECT_EQ(app->joinSheetCode(), "271828");
}

} // namespace
} // namespace velmora
