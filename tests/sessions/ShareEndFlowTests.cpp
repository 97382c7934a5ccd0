// Ending a share from the camera screen, on the test clock: the finish a second after a
// confirmed close, the local finish and background schedule when closing fails, the share
// kept in the keyring until the service confirms (also after a restart), and the runs that
// must not touch a newer session.
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/sessions/ShareEndFlow.h"
#include "Velmora/sessions/SharingEndedMarker.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::ScriptedWebSession;

struct FakeController final : SharingEndedMarker {
    void markSharingEnded() override { ++marks; }
    int marks = 0;
};

RedeemedDeviceRecord openShareRecord(const std::string& token)
{
    RedeemedDeviceRecord r;
    r.deviceToken = token;
    r.tenant = "acme";
    r.endpoints.srtUrl = "srt://live?streamid=publish:acme/cam";
    r.label = "L";
    r.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", "https://web/s"};
    return r;
}

class ShareEndFlowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log::setSink([this](log::Stream, std::string_view line) { lines.emplace_back(line); });
        session = makeSession();
        session->adoptShareRecord(openShareRecord("tok"));
        flow = std::make_unique<ShareEndFlow>(ShareEndFlow::Dependencies{
            session.get(), &controller, [this] { return state; }, [this] { return client(); }, &clock});
        flow->onSharedSessionEnded = [this] { ++finished; };
    }
    void TearDown() override { log::setSink({}); }

    CameraShareClient client() { return CameraShareClient(web, "https://web.example.com", defaults, clock); }
    std::unique_ptr<DeviceSession> makeSession()
    {
        return std::make_unique<DeviceSession>(
            DeviceSession::Dependencies{&store, &defaults, [this] { return client(); }, "web.example.com", &clock});
    }
    // Moves the test clock in steps of 0.1 s, running the main queue in between.
    void advance(double secondsToGo)
    {
        for (int i = 0; i < static_cast<int>(secondsToGo * 10 + 0.5); ++i) {
            MainQueue::drain();
            clock.advance(seconds(0.1));
        }
        MainQueue::drain();
    }
    int count(const std::string& prefix) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); }));
    }

    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    TestClock clock;
    ScriptedWebSession web;
    FakeController controller;
    std::optional<CameraSharingState> state = CameraSharingState::ending;
    std::unique_ptr<DeviceSession> session;
    std::unique_ptr<ShareEndFlow> flow;
    int finished = 0;
    std::vector<std::string> lines;
};

TEST_F(ShareEndFlowTest, NothingHappensUnlessSharingIsEnding)
{
    state = CameraSharingState::live;
    flow->endSharedSession();
    advance(5);
    EXPECT_TRUE(web.requests.empty());
    EXPECT_EQ(controller.marks, 0);
    EXPECT_EQ(finished, 0);
}

TEST_F(ShareEndFlowTest, AConfirmedCloseFinishesOneSecondAfterMarkingTheEnd)
{
    web.script = {ScriptedWebSession::reply(404, R"({"error":"unknown_code"})")};
    flow->shareEndError = "old";
    flow->endSharedSession();
    MainQueue::drain();
    EXPECT_FALSE(flow->shareEndError);
    EXPECT_EQ(controller.marks, 1);
    advance(0.9);
    EXPECT_EQ(finished, 0);
    advance(0.2);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(session->pendingCallClosures().empty());
}

TEST_F(ShareEndFlowTest, WithoutACallbackTheDeviceSessionIsReset)
{
    flow->onSharedSessionEnded = nullptr;
    web.script = {ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})")};
    flow->endSharedSession();
    advance(1.5);
    EXPECT_FALSE(session->hasRecord());
}

TEST_F(ShareEndFlowTest, AFailingCloseFinishesAtOnceAndKeepsTryingUntilTheServiceConfirms)
{
    web.script = {ScriptedWebSession::failure(WebTransportError::Kind::cannotConnectToHost)};
    flow->endSharedSession();
    advance(9.0); // the client's five attempts with their waits
    EXPECT_EQ(web.requests.size(), 5u);
    EXPECT_EQ(controller.marks, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(count("[ShareEnd] closure failed, finishing locally and retrying in background: "), 1);
    // The unclosed share is in the keyring with its token before any background attempt.
    EXPECT_EQ(store.loadPendingClosures()->count("tok"), 1u);

    // Four background attempts (each the client's five), 5, 15, 30 and 60 s apart, then none.
    advance(4.9);
    EXPECT_EQ(web.requests.size(), 5u);
    advance(0.2);
    EXPECT_EQ(web.requests.size(), 6u);
    advance(300);
    EXPECT_EQ(web.requests.size(), 25u);
    EXPECT_EQ(count("[ShareEnd] background close failed: "), 4);
    advance(600);
    EXPECT_EQ(web.requests.size(), 25u);
    EXPECT_FALSE(session->callClosureFailed()); // background failures are only logged

    // Still kept; after a restart the share is closed once the service answers.
    ASSERT_EQ(store.loadPendingClosures()->count("tok"), 1u);
    web.script = {ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})")};
    flow.reset();
    session = makeSession();
    session->retryPendingCallClosures();
    advance(1);
    EXPECT_TRUE(session->pendingCallClosures().empty());
    EXPECT_TRUE(store.loadPendingClosures()->empty());
    for (const auto& line : lines) EXPECT_EQ(line.find("tok"), std::string::npos) << line;
}

TEST_F(ShareEndFlowTest, ABackgroundAttemptThatSucceedsForgetsTheShare)
{
    web.script = {ScriptedWebSession::reply(503, ""), ScriptedWebSession::reply(503, ""), ScriptedWebSession::reply(503, ""),
                  ScriptedWebSession::reply(503, ""), ScriptedWebSession::reply(503, ""),
                  ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})")};
    flow->endSharedSession();
    advance(9.0);
    EXPECT_EQ(finished, 1);
    advance(5.1);
    EXPECT_EQ(count("[ShareEnd] closed in background"), 1);
    EXPECT_TRUE(store.loadPendingClosures()->empty());
    advance(200);
    EXPECT_EQ(web.requests.size(), 6u);
}

TEST_F(ShareEndFlowTest, ANewerSessionIsNotTouchedByALateResult)
{
    web.hold = true;
    web.script = {ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})")};
    flow->endSharedSession();
    session->adoptShareRecord(openShareRecord("newer"));
    web.release();
    advance(2);
    EXPECT_EQ(controller.marks, 0);
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(session->record()->deviceToken, "newer");
}

TEST_F(ShareEndFlowTest, CancelledDuringTheFinishWaitLeavesSharingMarkedButDoesNotFinish)
{
    web.script = {ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})")};
    flow->endSharedSession();
    MainQueue::drain();
    EXPECT_EQ(controller.marks, 1);
    advance(0.5);
    flow->cancel();
    advance(2);
    EXPECT_EQ(finished, 0);
}

// A run cut off before the service answered (not by the screen) leaves sharing ending: the
// error shows the control bar's retry key, whose run ends the share and clears it. A run the
// screen cancels shows nothing.
TEST_F(ShareEndFlowTest, AnInterruptedRunShowsTheRetryAndTheRetryEndsTheShare)
{
    web.script = {ScriptedWebSession::failure(WebTransportError::Kind::cancelled),
                  ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})")};
    flow->endSharedSession();
    advance(2);
    EXPECT_EQ(flow->shareEndError, std::string(ShareEndFlow::interruptedText));
    EXPECT_EQ(controller.marks, 0);
    EXPECT_EQ(finished, 0);

    flow->endSharedSession(); // the retry key
    EXPECT_FALSE(flow->shareEndError);
    advance(1.5);
    EXPECT_EQ(controller.marks, 1);
    EXPECT_EQ(finished, 1);

    web.hold = true;
    flow->endSharedSession();
    flow->cancel();
    web.release();
    advance(2);
    EXPECT_FALSE(flow->shareEndError);
}

TEST_F(ShareEndFlowTest, ATwoWayCallHandsTheCloseToTheDeviceSession)
{
    web.hold = true;
    web.script = {ScriptedWebSession::reply(200, R"({"ok":true,"state":"ended","code":"123456"})")};
    flow->twoWayStarted = true;
    flow->endSharedSession();
    EXPECT_EQ(finished, 1); // at once
    EXPECT_EQ(controller.marks, 0);
    EXPECT_EQ(session->pendingCallClosures().count("tok"), 1u);
    web.release();
    advance(1);
    EXPECT_TRUE(session->pendingCallClosures().empty());
}

} // namespace
} // namespace velmora
