/*
 * These tests follow a control lease from an operator's request, through the user's approval or
 * refusal, to its end by release, silence, departure or a local stop. Incoming messages are
 * checked for session, request id, sender, connection and age before they change anything. The
 * fixture's hooks write what would be sent into one list, so the tests can check order as well as
 * content. Time comes from a test clock, and deadlines take effect when a check runs, either
 * started with startChecks() or made by hand with tick().
 */
#include "Velmora/control/ControlLease.h"

#include "Velmora/platform/ably/Message.h"
#include "tests/support/clock/TestClock.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using nlohmann::json;
using namespace std::chrono;

constexpr std::int64_t wallMillis = 1'750'000'000'000;

// A lease on a test clock whose hooks write what would be sent into `sent`.
class ControlLeaseTest : public ::testing::Test {
protected:
    // The lease is a member and is therefore already built when this body sets the wall time. Time
    // stamps are read later, when the tests make messages.
    ControlLeaseTest()
    {
        clock.setWallNow(Clock::WallTime(milliseconds(wallMillis)));
    }

    // The defaults describe the operator "op" on connection "conn-op". Tests override them to act
    // as someone else, or as the same client on another connection.
    ably::Message message(const std::string& name, json data, std::string clientId = "op",
                          std::string connectionId = "conn-op") const
    {
        ably::Message m;
        m.name = name;
        m.clientId = std::move(clientId);
        m.connectionId = std::move(connectionId);
        m.data = std::move(data);
        return m;
    }
    // This reads the same clock the lease was given, so a message stamped here is new at the
    // moment it is made.
    std::int64_t now() const
    {
        return duration_cast<milliseconds>(clock.wallNow().time_since_epoch()).count();
    }
    // The session is read at the time of the call. Data made before renewSession() therefore
    // belongs to the old session and would be refused.
    json requestData(const std::string& requestID = "r1") const
    {
        return {{"sessionID", lease.sessionID()}, {"requestID", requestID}, {"ts", now()}, {"name", "Desk"}};
    }
    // Data for heartbeats, releases and commands. The request id is fixed at "r1" and has to match
    // the one grant() uses; "type" is left out unless a command needs it.
    json leaseData(const std::string& type = "") const
    {
        json data = {{"sessionID", lease.sessionID()}, {"requestID", "r1"}, {"ts", now()}};
        if (!type.empty()) data["type"] = type;
        return data;
    }
    // Goes through the real request and approval. It needs a free lease and a session in which
    // "r1" hasn't been used, otherwise there is nothing to approve.
    void grant()
    {
        lease.handleControlRequest(message("controller:controlRequest", requestData()));
        ASSERT_TRUE(lease.pending());
        lease.approve();
        ASSERT_TRUE(lease.holder());
        // Dropping the messages of the grant itself lets a test compare the list with just what
        // its own steps cause.
        sent.clear();
    }

    // The clock, the flag and the list are declared before the lease, so they exist before its
    // hooks can run and are destroyed after it.
    TestClock clock;
    bool linkReady = true;
    std::vector<std::string> sent;
    // The control state entry reads lastControlAction() at the moment of sending. An entry such as
    // "controlState granted" thus proves that the action was updated before the hook was called.
    ControlLease lease{clock, ControlLease::Hooks{
        [this] { return linkReady; },
        [this](bool approved, const PendingControllerAuthRequest& r) {
            sent.push_back(std::string("authResult ") + (approved ? "true " : "false ") + r.clientId);
        },
        [this] { sent.push_back("controlState " + lease.lastControlAction()); },
        [this] { sent.push_back("cameraState"); },
    }};
};

TEST_F(ControlLeaseTest, RequestReceiptChecks)
{
    struct Case {
        const char* what;
        std::function<void(ably::Message&)> change;
        bool accepted;
    };
    // The age limit is the same in both directions and excludes its end: a difference of 14999 ms
    // passes and 15000 ms fails. Values of the wrong JSON type have to be refused without
    // throwing.
    const std::vector<Case> cases = {
        {"valid", [](ably::Message&) {}, true},
        {"ts 14999 ms behind", [&](ably::Message& m) { m.data["ts"] = now() - 14999; }, true},
        {"ts 14999 ms ahead", [&](ably::Message& m) { m.data["ts"] = now() + 14999; }, true},
        {"ts 15000 ms behind", [&](ably::Message& m) { m.data["ts"] = now() - 15000; }, false},
        {"ts 15000 ms ahead", [&](ably::Message& m) { m.data["ts"] = now() + 15000; }, false},
        {"ts as text", [&](ably::Message& m) { m.data["ts"] = std::to_string(now()); }, false},
        {"ts missing", [](ably::Message& m) { m.data.erase("ts"); }, false},
        {"old session", [](ably::Message& m) { m.data["sessionID"] = "other"; }, false},
        {"session as number", [](ably::Message& m) { m.data["sessionID"] = 1; }, false},
        {"empty request id", [](ably::Message& m) { m.data["requestID"] = ""; }, false},
        {"request id as number", [](ably::Message& m) { m.data["requestID"] = 7; }, false},
        {"no client id", [](ably::Message& m) { m.clientId.clear(); }, false},
        {"data not an object", [](ably::Message& m) { m.data = json::array(); }, false},
    };
    for (const auto& c : cases) {
        // A new session makes "r1" usable again, and together the two calls clear the request an
        // accepted case leaves pending, which the next case would otherwise mistake for its own.
        // They come before requestData(), which reads the new session's id.
        lease.renewSession();
        lease.endControl("revoked");
        ably::Message m = message("controller:controlRequest", requestData());
        c.change(m);
        lease.handleControlRequest(m);
        EXPECT_EQ(lease.pending().has_value(), c.accepted) << c.what;
    }
}

TEST_F(ControlLeaseTest, RequestIsDroppedWhileTheLinkIsDown)
{
    linkReady = false;
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    EXPECT_FALSE(lease.pending());
    EXPECT_TRUE(sent.empty());
}

TEST_F(ControlLeaseTest, PendingRequestCarriesSenderAndCleanName)
{
    json data = requestData();
    data["name"] = std::string(100, 'n');
    lease.handleControlRequest(message("controller:controlRequest", data));
    ASSERT_TRUE(lease.pending());
    // Client and connection ids come from the message itself and not from its data, where a sender
    // could write anything. The name of 100 characters is cut to 80.
    EXPECT_EQ(*lease.pending(), (PendingControllerAuthRequest{"r1", "op", "conn-op", std::string(80, 'n')}));
    EXPECT_TRUE(sent.empty()) << "nothing is sent before the user answers";
}

TEST_F(ControlLeaseTest, ARequestIdIsUsedOncePerSession)
{
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    // Refusing clears the pending request but keeps the id on record, so the identical message
    // sent next is ignored.
    lease.deny();
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    EXPECT_FALSE(lease.pending()) << "a declined id is not accepted again";
    // Long after its "ts" left the window, the declined id replayed with a fresh "ts" (which a
    // sender can stamp) is still not put to the user again; nor a lapsed or ended one.
    clock.advance(minutes(10));
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    EXPECT_FALSE(lease.pending()) << "a declined id replayed later";
    lease.handleControlRequest(message("controller:controlRequest", requestData("r-lapsed")));
    ASSERT_TRUE(lease.pending());
    // 31 s is past the 30 s a request may wait. Checks weren't started in this test, so tick()
    // makes one by hand.
    clock.advance(seconds(31));
    lease.tick();
    ASSERT_FALSE(lease.pending());
    lease.handleControlRequest(message("controller:controlRequest", requestData("r-granted")));
    lease.approve();
    // The lease has to be free again before the loop below: while one is held, new requests are
    // dropped anyway, and the loop would pass without testing the remembered ids.
    lease.endControl("revoked");
    clock.advance(minutes(10));
    for (const char* id : {"r-lapsed", "r-granted"}) {
        lease.handleControlRequest(message("controller:controlRequest", requestData(id)));
        EXPECT_FALSE(lease.pending()) << id << " replayed later";
    }
    lease.renewSession();
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    EXPECT_TRUE(lease.pending()) << "a new session accepts it again";
}

// A stream of requests over a long session leaves a bounded trace: past the limit the oldest
// ids are forgotten, and a forgotten id's own message comes back stale.
TEST_F(ControlLeaseTest, RememberedRequestIdsStayBounded)
{
    // Made before the loop so that it keeps its early time stamp; the last part of the test needs
    // a message that has grown old.
    const json first = requestData("r0");
    // 600 more than the limit means that r0 to r599 are pushed out and r600 onwards stay
    // remembered.
    const int count = int(ControlLease::rememberedRequestLimit) + 600;
    for (int i = 0; i < count; ++i) {
        lease.handleControlRequest(message("controller:controlRequest", requestData("r" + std::to_string(i))));
        ASSERT_TRUE(lease.pending()) << i;
        // Each request is answered before the next arrives, so it is the remembered ids that pile
        // up and not pending requests.
        lease.deny();
        clock.advance(milliseconds(1000));
    }
    EXPECT_EQ(lease.rememberedRequestCount(), ControlLease::rememberedRequestLimit);
    // Its id is no longer remembered, but the clock has moved on one second per request, far more
    // than the 15 s allowed, so its age alone refuses it.
    lease.handleControlRequest(message("controller:controlRequest", first));
    EXPECT_FALSE(lease.pending()) << "a forgotten id comes back stale";
    // This one gets a new time stamp, so the remembered id is the one reason left to refuse it.
    const json recent = requestData("r" + std::to_string(count - 1));
    lease.handleControlRequest(message("controller:controlRequest", recent));
    EXPECT_FALSE(lease.pending()) << "an id inside the window is still refused";
    // r700 lies 100 places inside the ids still kept, and its time stamp is new, so the refusal
    // again rests on the id. This is why ids are kept far longer than the age limit.
    lease.handleControlRequest(message("controller:controlRequest", requestData("r700")));
    EXPECT_FALSE(lease.pending()) << "an id answered long ago, replayed fresh, is still refused";
}

TEST_F(ControlLeaseTest, ASecondOperatorGetsNoReplyWhileALeaseIsHeld)
{
    grant();
    // Id, client and connection are all new and the data is valid, so the held lease is the sole
    // ground for dropping the request.
    lease.handleControlRequest(message("controller:controlRequest", requestData("r2"), "op2", "conn-2"));
    EXPECT_FALSE(lease.pending());
    EXPECT_EQ(lease.holder()->clientId, "op");
    EXPECT_TRUE(sent.empty());
}

TEST_F(ControlLeaseTest, ApproveDenyAndEndPublishInOrder)
{
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    lease.approve();
    // The order differs by direction: a grant sends the camera state first, while an end sends the
    // refusal and the control state first and the camera state last.
    EXPECT_EQ(sent, (std::vector<std::string>{"cameraState", "authResult true op", "controlState granted"}));
    sent.clear();
    lease.endControl("localStop");
    EXPECT_EQ(sent, (std::vector<std::string>{"authResult false op", "controlState localStop", "cameraState"}));
    sent.clear();
    // No one holds the lease now, so there is no client to address an auth result to.
    lease.endControl("revoked");
    EXPECT_EQ(sent, (std::vector<std::string>{"controlState revoked", "cameraState"}))
        << "ending nothing still publishes the new action, with no auth result";

    // "r1" was used up above and the session is the same, so a new id is needed.
    lease.handleControlRequest(message("controller:controlRequest", requestData("r2")));
    sent.clear();
    lease.deny();
    EXPECT_EQ(sent, (std::vector<std::string>{"authResult false op", "controlState declined", "cameraState"}));
}

TEST_F(ControlLeaseTest, ApproveWhileTheLinkIsDownDeclines)
{
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    // The link was up when the request came in and goes down before the answer, so approve() has
    // to look at it again and can't rely on the earlier check.
    linkReady = false;
    lease.approve();
    EXPECT_FALSE(lease.holder());
    EXPECT_EQ(lease.lastControlAction(), "declined");
}

TEST_F(ControlLeaseTest, UnansweredRequestLapsesOnTheCheckAfterThirtySeconds)
{
    // Running the work inline means the checks are made while clock.advance() runs, so the result
    // can be read straight afterwards.
    lease.startChecks([](std::function<void()> work) { work(); });
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    // The deadline itself still counts as in time; a request lapses when more than 30 s have
    // passed.
    clock.advance(seconds(30));
    EXPECT_TRUE(lease.pending()) << "at the deadline the request still stands";
    // Two more seconds leave room for the next periodic check, since the lapse shows when a check
    // runs and not at the instant the deadline passes.
    clock.advance(seconds(2));
    EXPECT_FALSE(lease.pending()) << "declined by the first check past the deadline";
    EXPECT_EQ(lease.lastControlAction(), "declined");
    EXPECT_EQ(sent.front(), "authResult false op");
}

TEST_F(ControlLeaseTest, ApproveExactlyAtTheDeadlineGrants)
{
    lease.handleControlRequest(message("controller:controlRequest", requestData()));
    clock.advance(seconds(30));
    // No checks are running, so this tests approve() alone: it has to treat the deadline as still
    // in time, just as the periodic check does.
    lease.approve();
    EXPECT_TRUE(lease.holder());
}

TEST_F(ControlLeaseTest, HeartbeatsKeepTheLeaseAndSilenceEndsItWithinTwoChecks)
{
    lease.startChecks([](std::function<void()> work) { work(); });
    grant();
    // Each gap of 20 s is below the 30 s allowed, but the total of 100 s is far above it, so the
    // lease survives just because every heartbeat restarts the silence clock.
    for (int i = 0; i < 5; ++i) {
        clock.advance(seconds(20));
        lease.handleHeartbeatOrRelease(message("controller:heartbeat", leaseData()));
    }
    EXPECT_TRUE(lease.holder()) << "100 s of heartbeats every 20 s";
    // The last heartbeat came at 100 s. At 130 s the silence is exactly 30 s and still allowed; by
    // 132 s a check has found it too long.
    clock.advance(seconds(30));
    EXPECT_TRUE(lease.holder()) << "30 s of silence is still allowed";
    clock.advance(seconds(2));
    EXPECT_FALSE(lease.holder()) << "gone by the first check past 30 s";
    EXPECT_EQ(sent, (std::vector<std::string>{"authResult false op", "controlState revoked", "cameraState"}));
}

TEST_F(ControlLeaseTest, HeartbeatAndReleaseChecks)
{
    // "counts" has opposite effects in the two halves of the loop: a release that counts ends the
    // lease, and a heartbeat that counts keeps it.
    struct Case {
        const char* what;
        std::function<void(ably::Message&)> change;
        bool counts;
    };
    const std::vector<Case> cases = {
        {"valid", [](ably::Message&) {}, true},
        {"other client id", [](ably::Message& m) { m.clientId = "op2"; }, false},
        {"same client id on another connection", [](ably::Message& m) { m.connectionId = "conn-x"; }, false},
        {"no client id", [](ably::Message& m) { m.clientId.clear(); }, false},
        {"stale ts", [&](ably::Message& m) { m.data["ts"] = now() - 15000; }, false},
        {"wrong request id", [](ably::Message& m) { m.data["requestID"] = "r0"; }, false},
        {"old session", [](ably::Message& m) { m.data["sessionID"] = "old"; }, false},
    };
    for (const auto& c : cases) {
        lease.renewSession();
        lease.endControl("revoked");
        grant();
        // The message is made after the grant, so it carries the current session and a new time
        // stamp, and what the case changes is its one defect.
        ably::Message release = message("controller:release", leaseData());
        c.change(release);
        lease.handleHeartbeatOrRelease(release);
        EXPECT_EQ(!lease.holder().has_value(), c.counts) << "release: " << c.what;

        // The same message as a heartbeat: only a valid one moves the silence clock.
        lease.renewSession();
        // A release that didn't count leaves the lease held, and "r1" is used up in this session.
        // Both have to be cleared before grant() can work again.
        lease.endControl("revoked");
        lease.startChecks([](std::function<void()> work) { work(); });
        grant();
        clock.advance(seconds(20));
        ably::Message heartbeat = message("controller:heartbeat", leaseData());
        c.change(heartbeat);
        lease.handleHeartbeatOrRelease(heartbeat);
        // 20 s and 12 s make 32 s since the grant. If the heartbeat counted, the silence is 12 s
        // and the lease stands; if not, it is 32 s and a check has ended the lease.
        clock.advance(seconds(12));
        EXPECT_EQ(lease.holder().has_value(), c.counts) << "heartbeat: " << c.what;
        // Stopped here so that the next case's release half runs without periodic checks, before
        // they are started again.
        lease.stopChecks();
    }
}

TEST_F(ControlLeaseTest, ReleaseRefusesTheHolderThenPublishesAFreeLease)
{
    grant();
    lease.handleHeartbeatOrRelease(message("controller:release", leaseData()));
    EXPECT_EQ(sent, (std::vector<std::string>{"authResult false op", "controlState revoked", "cameraState"}));
    const json state = lease.controlStateData(false, false, "");
    EXPECT_EQ(state["controlGranted"], false);
    // A free lease is written with empty strings and not with nulls or missing keys, so readers
    // find the same keys in either state.
    EXPECT_EQ(state["controllerId"], "");
    EXPECT_EQ(state["requestID"], "");
}

TEST_F(ControlLeaseTest, PresenceLeaveOfTheHolderEndsControl)
{
    grant();
    // Client id and connection id both have to match. The same client may be present on a second
    // connection, and its leaving there says nothing about the one that holds the lease.
    lease.handlePresenceLeave("op", "conn-other");
    EXPECT_TRUE(lease.holder()) << "a namesake on another connection leaving";
    lease.handlePresenceLeave("op2", "conn-op");
    EXPECT_TRUE(lease.holder());
    lease.handlePresenceLeave("op", "conn-op");
    EXPECT_FALSE(lease.holder());
    EXPECT_EQ(lease.lastControlAction(), "revoked");

    // The lease is free again, so this request becomes pending. Leaving has to clear it too, or
    // the user could approve someone who is gone.
    lease.handleControlRequest(message("controller:controlRequest", requestData("r9")));
    lease.handlePresenceLeave("op", "conn-op");
    EXPECT_FALSE(lease.pending()) << "the requester leaving ends the pending request";
}

TEST_F(ControlLeaseTest, OperatorCommandGate)
{
    // One grant serves the whole table, because asking whether a command is authorised doesn't
    // alter the lease.
    grant();
    struct Case {
        const char* what;
        std::function<void(ably::Message&)> change;
        bool admitted;
    };
    // Commands have a tighter age limit than requests: a message 12 s old would pass as a request
    // but fails here, where the difference has to stay below 10000 ms. Just four types are
    // admitted, and a valid sender can't widen that list.
    const std::vector<Case> cases = {
        {"start", [](ably::Message&) {}, true},
        {"stop", [](ably::Message& m) { m.data["type"] = "camera:stopStream"; }, true},
        {"start recording", [](ably::Message& m) { m.data["type"] = "camera:startRecording"; }, true},
        {"stop recording", [](ably::Message& m) { m.data["type"] = "camera:stopRecording"; }, true},
        {"ts 9999 ms behind", [&](ably::Message& m) { m.data["ts"] = now() - 9999; }, true},
        {"ts 10000 ms behind", [&](ably::Message& m) { m.data["ts"] = now() - 10000; }, false},
        {"ts 10000 ms ahead", [&](ably::Message& m) { m.data["ts"] = now() + 10000; }, false},
        {"ts missing", [](ably::Message& m) { m.data.erase("ts"); }, false},
        {"other type", [](ably::Message& m) { m.data["type"] = "camera:setZoom"; }, false},
        {"no type", [](ably::Message& m) { m.data.erase("type"); }, false},
        {"other client", [](ably::Message& m) { m.clientId = "op2"; }, false},
        {"holder's id on another connection", [](ably::Message& m) { m.connectionId = "conn-x"; }, false},
        {"earlier request id", [](ably::Message& m) { m.data["requestID"] = "r0"; }, false},
        {"earlier session", [](ably::Message& m) { m.data["sessionID"] = "s0"; }, false},
    };
    for (const auto& c : cases) {
        ably::Message m = message("producer:command", leaseData("camera:startStream"));
        c.change(m);
        EXPECT_EQ(lease.isAuthorisedCommand(m), c.admitted) << c.what;
    }
    // The message below is the plain "start" case that was admitted above, so the refusal is due
    // to the link alone.
    linkReady = false;
    EXPECT_FALSE(lease.isAuthorisedCommand(message("producer:command", leaseData("camera:startStream"))))
        << "link down";
}

TEST_F(ControlLeaseTest, WireDataKeys)
{
    grant();
    const json auth = lease.authResultData(true, *lease.holder());
    // Whole objects are compared, so an extra key fails the test as surely as a missing one. The
    // clock hasn't moved since the fixture set it, which is why "ts" equals wallMillis exactly.
    EXPECT_EQ(auth, (json{{"type", "controller:authResult"}, {"approved", true}, {"clientId", "op"},
                          {"requestID", "r1"}, {"sessionID", lease.sessionID()}, {"name", "Desk"},
                          {"ts", wallMillis}}));
    EXPECT_TRUE(auth["ts"].is_number_integer());
    // Unlike the auth result, the control state carries no operator name. "granted" is left over
    // from the approval in grant(), while the sharing state is the text passed in here.
    const json state = lease.controlStateData(true, true, "live");
    EXPECT_EQ(state, (json{{"sessionID", lease.sessionID()}, {"controllerId", "op"}, {"requestID", "r1"},
                           {"controlGranted", true}, {"isStreaming", true}, {"startedRemotely", true},
                           {"lastControlAction", "granted"}, {"sharingState", "live"}, {"ts", wallMillis}}));
}

} // namespace
} // namespace velmora
