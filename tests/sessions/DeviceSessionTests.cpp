// The device session: start-up with a stored open share (its token is kept to close it, not
// thrown away), adopt and reset, call closures that survive a restart until the service
// confirms, links, and resolving a code into a viewing session.
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace velmora {
namespace {

using test::ScriptedWebSession;

RedeemedDeviceRecord shareRecord(const std::string& token, const std::string& code = "123456")
{
    RedeemedDeviceRecord r;
    r.deviceToken = token;
    r.tenant = "acme";
    r.endpoints.srtUrl = "srt://live?streamid=publish:acme/cam";
    r.label = "L";
    r.code = code;
    r.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, code, "https://web/s"};
    return r;
}

std::string ended(const std::string& code) { return R"({"ok":true,"state":"ended","code":")" + code + "\"}"; }

class DeviceSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log::setSink([this](log::Stream, std::string_view line) { lines.emplace_back(line); });
    }
    void TearDown() override { log::setSink({}); }

    std::unique_ptr<DeviceSession> make()
    {
        DeviceSession::Dependencies d;
        d.store = &store;
        d.defaults = &defaults;
        d.makeClient = [this] { return CameraShareClient(web, "https://web.example.com", defaults, clock); };
        d.webHost = "web.example.com";
        d.clock = &clock;
        return std::make_unique<DeviceSession>(d);
    }
    void settle()
    {
        for (int i = 0; i < 200; ++i) {
            MainQueue::drain();
            clock.advance(seconds(0.1));
        }
        MainQueue::drain();
    }

    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    TestClock clock;
    ScriptedWebSession web;
    std::vector<std::string> lines;
};

TEST_F(DeviceSessionTest, AStoredOpenShareIsClosedOnTheServiceBeforeItIsForgotten)
{
    ASSERT_TRUE(store.saveDeviceRecord(shareRecord("left-open")).ok());
    auto session = make();
    EXPECT_FALSE(session->hasRecord());
    EXPECT_FALSE(store.loadDeviceRecord()); // the record item is gone...
    ASSERT_EQ(session->pendingCallClosures().count("left-open"), 1u); // ...its token waits to close the share
    web.script = {ScriptedWebSession::reply(200, ended("123456"))};
    session->retryPendingCallClosures();
    settle();
    EXPECT_TRUE(session->pendingCallClosures().empty());
    EXPECT_TRUE(store.loadPendingClosures()->empty());
}

TEST_F(DeviceSessionTest, OtherStoredRecordsStayAndAreNotAdopted)
{
    auto closed = shareRecord("closed");
    closed.sharing->mode = CameraSessionMode::closedRequest;
    ASSERT_TRUE(store.saveDeviceRecord(closed).ok());
    auto session = make();
    EXPECT_FALSE(session->hasRecord());
    EXPECT_EQ(store.loadDeviceRecord(), closed);
    EXPECT_TRUE(session->pendingCallClosures().empty());
}

TEST_F(DeviceSessionTest, AdoptAndReset)
{
    auto session = make();
    int changes = 0;
    session->onChange = [&] { ++changes; };
    session->setShareScreen(true);
    EXPECT_TRUE(defaults.boolForKey(DeviceSession::shareScreenKey));
    session->handleIncomingURL("velmora-camera://watch/654321");
    session->adoptShareRecord(shareRecord("t1"));
    EXPECT_TRUE(session->hasRecord());
    EXPECT_FALSE(session->pendingJoinCode());
    // The live share's record is stored until the share ends: after a quit or a crash its
    // device token is what closes it.
    EXPECT_EQ(store.loadDeviceRecord(), shareRecord("t1"));

    const std::string request = session->shareRequestID();
    session->handleIncomingURL("velmora-camera://join/111111");
    session->reset();
    EXPECT_FALSE(session->hasRecord());
    EXPECT_FALSE(session->shareScreen());
    EXPECT_FALSE(defaults.boolForKey(DeviceSession::shareScreenKey));
    EXPECT_NE(session->shareRequestID(), request);
    EXPECT_EQ(session->pendingJoinCode(), "111111"); // kept by reset
    EXPECT_FALSE(store.loadDeviceRecord());
    EXPECT_GT(changes, 0);
}

// Quit (or a crash) during a live share: the next run closes it with the stored token.
TEST_F(DeviceSessionTest, ALiveShareLeftByAQuitIsClosedAtTheNextStart)
{
    make()->adoptShareRecord(shareRecord("live-token"));
    auto next = make();
    EXPECT_FALSE(next->hasRecord());
    ASSERT_EQ(next->pendingCallClosures().count("live-token"), 1u);
    EXPECT_EQ(store.loadPendingClosures()->count("live-token"), 1u); // stored before the record item went
    web.script = {ScriptedWebSession::reply(200, ended("123456"))};
    next->retryPendingCallClosures();
    settle();
    ASSERT_EQ(web.requests.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(web.requests[0].body)["deviceToken"], "live-token");
    EXPECT_TRUE(next->pendingCallClosures().empty());
    EXPECT_TRUE(store.loadPendingClosures()->empty());
}

// A keyring locked at start holds shares to close and a live share's record that this run
// cannot see: nothing this run writes replaces them, and once the keyring opens (the app
// becomes active again) they are read and closed along with this run's.
TEST_F(DeviceSessionTest, ALockedKeyringAtStartIsNotTakenForAnEmptyOne)
{
    ASSERT_TRUE(store.savePendingClosures({{"earlier", shareRecord("earlier")}}).ok());
    ASSERT_TRUE(store.saveDeviceRecord(shareRecord("left-open")).ok());
    const auto storedItems = keyring.items;
    keyring.locked = true;
    auto session = make();
    EXPECT_TRUE(session->pendingCallClosures().empty());
    web.script = {ScriptedWebSession::reply(503, "")};
    session->closeCall(shareRecord("this-run"));
    session->adoptShareRecord(shareRecord("new-share"));
    session->reset();
    settle();
    EXPECT_EQ(session->pendingCallClosures().count("this-run"), 1u);
    EXPECT_EQ(keyring.items, storedItems) << "nothing written over the locked keyring's items";

    keyring.locked = false;
    web.requests.clear();
    web.script = {ScriptedWebSession::reply(200, ended("123456"))};
    session->retryPendingCallClosures();
    std::set<std::string> tokens;
    for (const auto& [token, record] : session->pendingCallClosures()) tokens.insert(token);
    EXPECT_EQ(tokens, (std::set<std::string>{"earlier", "left-open", "this-run"}));
    EXPECT_FALSE(store.loadDeviceRecord()); // moved among the shares to close
    settle();
    std::set<std::string> ended;
    for (const auto& request : web.requests) ended.insert(nlohmann::json::parse(request.body)["deviceToken"]);
    EXPECT_EQ(ended, tokens);
    EXPECT_TRUE(session->pendingCallClosures().empty());
    EXPECT_TRUE(store.loadPendingClosures()->empty());
}

// The fault: an end call waiting to try again outlived the session that started it and
// then used the web session and clock it had been given, gone by then (a crash). It ends with
// the session; the share stays stored and the next run closes it.
TEST_F(DeviceSessionTest, AClosureWaitingToTryAgainEndsWithItsSession)
{
    web.script = {ScriptedWebSession::reply(503, "")};
    {
        auto session = make();
        session->closeCall(shareRecord("call"));
        MainQueue::drain();
        ASSERT_EQ(web.requests.size(), 1u) << "the first attempt failed and waits to try again";
    }
    settle();
    EXPECT_EQ(web.requests.size(), 1u) << "the end call went on after its session was gone";
    auto session = make();
    EXPECT_EQ(session->pendingCallClosures().count("call"), 1u) << "the share is still to be closed";
}

TEST_F(DeviceSessionTest, CallClosuresRunOnceAtATimeAndSurviveARestartUntilConfirmed)
{
    web.script = {ScriptedWebSession::reply(503, "")};
    {
        auto session = make();
        session->closeCall(shareRecord("call"));
        session->closeCall(shareRecord("call")); // in flight: no second closure
        settle();
        EXPECT_TRUE(session->callClosureFailed());
        EXPECT_EQ(web.requests.size(), 5u); // one closure, five attempts
        EXPECT_EQ(session->pendingCallClosures().size(), 1u);
        EXPECT_TRUE(session->closingCallTokens().empty());
    }
    // After a restart the share is still known, with its token, and is closed when the app
    // becomes active.
    web.script = {ScriptedWebSession::reply(200, ended("123456"))};
    auto session = make();
    ASSERT_EQ(session->pendingCallClosures().count("call"), 1u);
    session->retryPendingCallClosures();
    EXPECT_FALSE(session->callClosureFailed());
    settle();
    EXPECT_TRUE(session->pendingCallClosures().empty());
    EXPECT_TRUE(store.loadPendingClosures()->empty());
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.starts_with("[Duplex] backend closure completed in "); }),
              lines.end());
    for (const auto& line : lines) EXPECT_EQ(line.find("call\""), std::string::npos) << line;
}

TEST_F(DeviceSessionTest, ResolvingACodeBecomesItsViewer)
{
    auto session = make();
    session->handleIncomingURL("velmora-camera://watch/123456");
    const std::string good =
        R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456","streamPath":"kivo-camera/acme/cam-a/live","chatRoom":"acme/cam-a"})";
    web.script = {ScriptedWebSession::reply(200, good)};
    std::optional<std::optional<ShareCallError>> result;
    session->resolvePendingJoinCode("123456", [&](auto e) { result = e; });
    settle();
    ASSERT_TRUE(result);
    EXPECT_FALSE(*result);
    ASSERT_TRUE(session->viewingSession());
    EXPECT_EQ(session->viewingSession()->streamPath, "kivo-camera/acme/cam-a/live");
    EXPECT_EQ(session->viewingSession()->chatRoom, "acme/cam-a");
    EXPECT_FALSE(session->pendingJoinCode());
}

TEST_F(DeviceSessionTest, UnusableResolutionsChangeNothing)
{
    const std::pair<const char*, RedeemError::Kind> cases[] = {
        {R"({"ok":true,"mode":"open-share","role":"source","code":"123456","streamPath":"a/b","chatRoom":"a"})", RedeemError::Kind::unknownCode},
        {R"({"ok":true,"mode":"open-share","role":"viewer","code":"654321","streamPath":"a/b","chatRoom":"a"})", RedeemError::Kind::unknownCode},
        {R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456","streamPath":"a/b","chatRoom":""})", RedeemError::Kind::unknownCode},
        {R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456","chatRoom":"a"})", RedeemError::Kind::unknownCode},
        // Paths that would inject into a stream id or URL.
        {R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456","streamPath":"a/b&streamid=publish:x","chatRoom":"a"})", RedeemError::Kind::malformedResponse},
        {R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456","streamPath":"../b","chatRoom":"a"})", RedeemError::Kind::malformedResponse},
        {R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456","streamPath":"a/b","chatRoom":"a b"})", RedeemError::Kind::malformedResponse},
    };
    auto session = make();
    for (const auto& [reply, kind] : cases) {
        web.script = {ScriptedWebSession::reply(200, reply)};
        std::optional<std::optional<ShareCallError>> result;
        session->resolvePendingJoinCode("123456", [&](auto e) { result = e; });
        settle();
        ASSERT_TRUE(result && *result) << reply;
        EXPECT_EQ((*result)->redeem, RedeemError::of(kind)) << reply;
        EXPECT_FALSE(session->viewingSession()) << reply;
    }
}

TEST_F(DeviceSessionTest, ANewerLinkOvertakesAResolveInFlight)
{
    auto session = make();
    session->handleIncomingURL("velmora-camera://join/123456");
    web.hold = true;
    web.script = {ScriptedWebSession::reply(
        200, R"({"ok":true,"mode":"open-share","role":"viewer","code":"123456","streamPath":"a/b","chatRoom":"a"})")};
    std::optional<std::optional<ShareCallError>> result;
    session->resolvePendingJoinCode("123456", [&](auto e) { result = e; });
    session->handleIncomingURL("velmora-camera://watch/222222");
    web.release();
    settle();
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE((*result)->isCancellation());
    EXPECT_FALSE(session->viewingSession());
    EXPECT_EQ(session->pendingJoinCode(), "222222");
}

} // namespace
} // namespace velmora
