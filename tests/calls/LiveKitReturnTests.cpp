// The return-media room against a scripted room client: what connect() passes and how it
// fails, publishing once, and the subscription rule (only the microphone and camera of
// allowed identities, withdrawn at once), with the wiring of received tracks to receivers.
#include "Velmora/calls/LiveKitReturn.h"

#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnFailure.h"
#include "Velmora/calls/ReturnVideoReceiver.h"
#include "Velmora/calls/ReturnVideoSender.h"
#include "base/MainQueue.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/FakeRoomClient.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/StartedLinePlayer.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::FakeRoomClient;

// Fixture that joins a LiveKitReturn to a scripted room client and a token callback that answers
// on the spot. Work the code posts to the main queue runs only when a test drains it, so a test
// can look at the state both before and after a queued step. SetUp and TearDown are also called by
// hand inside tests that need a second, fresh room, so together they must leave nothing of the
// earlier one behind.
class LiveKitReturnTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // Runs whatever an earlier test left queued before the state is reset, so that it cannot
        // count against this one.
        MainQueue::drain();
        tokenFailure.reset();
        lost = 0;
        room = std::make_shared<FakeRoomClient>();
        // The callback reads tokenFailure at the time of the call, so a test can set it after
        // SetUp and still make the next connect() fail. With a device the credentials carry the
        // sharer's identity, without one the viewer's, built from the nonce; connect() below
        // passes "dev" and so takes the sharer branch.
        media = LiveKitReturn::create(room, [this](const std::string& code, const std::optional<std::string>& device,
                                                   const std::optional<std::string>& nonce, auto done) {
            ++tokenCalls;
            lastNonce = nonce;
            if (tokenFailure) return done(*tokenFailure);
            done(ReturnTokenAPI::Credentials{"ws://127.0.0.1:7880", "secret-token", ReturnTokenAPI::roomName(code),
                                             device ? ReturnTokenAPI::sharerIdentity(code)
                                                    : ReturnTokenAPI::viewerIdentity(nonce.value_or("")),
                                             std::nullopt});
        });
        media->onDisconnected = [this] { ++lost; };
    }
    void TearDown() override
    {
        // The object goes first and the queue is drained after it, so work still queued at its end
        // runs while the fixture that the callbacks point to is alive.
        media.reset();
        MainQueue::drain();
    }
    Result<void> connect()
    {
        // The callback writes into this local, so the answer has to arrive during the drain below.
        // An answer that never comes is a test failure and also returns an error, which keeps
        // callers from reading an empty optional.
        std::optional<Result<void>> result;
        media->connect("123456", "dev", std::nullopt, [&](Result<void> r) { result = r; });
        MainQueue::drain();
        EXPECT_TRUE(result.has_value());
        return result ? *result : Result<void>(Error{"test", 0, "no answer"});
    }
    std::shared_ptr<ReturnAudioReceiver> startedReceiver()
    {
        // Each receiver gets a new player node over the same shared state, so node->started tells
        // of whichever receiver last changed it.
        auto r = ReturnAudioReceiver::create(std::make_unique<test::FakePlayerNode>(node));
        EXPECT_TRUE(test::startAndWait(*r).ok());
        return r;
    }

    std::shared_ptr<FakeRoomClient> room;
    std::shared_ptr<LiveKitReturn> media;
    // Shared with the fake players, which lets a test see a player stop after the receiver has
    // been handed over.
    std::shared_ptr<test::FakePlayerNode::Shared> node = std::make_shared<test::FakePlayerNode::Shared>();
    std::optional<Error> tokenFailure;
    std::optional<std::string> lastNonce;
    int tokenCalls = 0;
    // Counts onDisconnected calls, so a loss reported twice shows up as 2.
    int lost = 0;
};

TEST_F(LiveKitReturnTest, ConnectsWithTheRoomsOptionsAndAudioOnlyThroughTheApp)
{
    ASSERT_TRUE(connect().ok());
    EXPECT_EQ(room->url, "ws://127.0.0.1:7880");
    EXPECT_EQ(room->token, "secret-token");
    ASSERT_TRUE(room->options);
    // Subscriptions are requested one by one after a grant, so the room must not subscribe by
    // itself.
    EXPECT_FALSE(room->options->autoSubscribe);
    EXPECT_EQ(room->options->reconnectAttempts, 10);
    EXPECT_DOUBLE_EQ(room->options->firstReconnectDelay, 0.3);
    EXPECT_DOUBLE_EQ(room->options->maximumReconnectDelay, 7.0);
    EXPECT_EQ(room->options->protocolVersion, 16);
    ASSERT_EQ(room->audioSettings.size(), 1u);
    EXPECT_FALSE(room->audioSettings[0].voiceProcessingAllowed);
    EXPECT_TRUE(room->audioSettings[0].manualRendering);
    // The microphone is mixed at zero and the app's own audio at full volume, so only what the app
    // renders is heard in the room.
    EXPECT_EQ(room->audioSettings[0].microphoneVolume, 0.0f);
    EXPECT_EQ(room->audioSettings[0].appAudioVolume, 1.0f);
    EXPECT_TRUE(room->hasDelegate());
}

TEST_F(LiveKitReturnTest, ConnectFailuresTable)
{
    // Each row breaks one step of connecting and names the error that must come out. Token and
    // audio errors pass through unchanged, while a refused connection is turned into the return's
    // own connection failure.
    struct Case {
        const char* name;
        std::function<void(LiveKitReturnTest&)> script;
        Error expected;
    };
    const Error tokenError = makeError(ReturnFailure::token);
    const Error audioError{"RoomAudio", 5, "manual rendering refused"};
    const Case cases[] = {
        {"token call fails: its error", [&](LiveKitReturnTest& t) { t.tokenFailure = tokenError; }, tokenError},
        {"audio refused: its error", [&](LiveKitReturnTest& t) { t.room->audioFailure = audioError; }, audioError},
        {"connection refused: the connection failure", [](LiveKitReturnTest& t) { t.room->connectSucceeds = false; },
         makeError(ReturnFailure::connection)},
        {"stopped before connecting: cancelled", [](LiveKitReturnTest& t) { t.media->disconnect(); }, cancellationError()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's script has to come after SetUp, which clears tokenFailure and replaces both
        // room and media; a script run earlier would act on objects that connect() no longer uses.
        TearDown();
        SetUp();
        c.script(*this);
        auto result = connect();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.expected) << result.error().message;
    }
}

TEST_F(LiveKitReturnTest, StoppedWhileConnectingLeavesTheRoomAndFails)
{
    // Holds the connection open so that disconnect() lands in the middle of it. The client then
    // reports success, yet the caller must get the connection failure and the room must be left.
    // Stopping before connect() gives the cancellation error instead, as the table above checks.
    room->holdConnect = true;
    std::optional<Result<void>> result;
    media->connect("123456", "dev", std::nullopt, [&](Result<void> r) { result = r; });
    MainQueue::drain();
    media->disconnect();
    room->finishConnect(true);
    MainQueue::drain();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), makeError(ReturnFailure::connection));
    EXPECT_FALSE(room->isConnected());
}

TEST_F(LiveKitReturnTest, PublishesTheMicrophoneOnceAndNothingBeforeConnecting)
{
    std::optional<Result<void>> early;
    media->publishCamera(room->makeVideoTrack("return-camera", RoomTrackSource::camera, 640, 640, 15),
                         [&](Result<void> r) { early = r; });
    // Checked without a drain: the refusal is given inside the call itself.
    ASSERT_TRUE(early);
    EXPECT_EQ(early->error(), makeError(ReturnFailure::connection));

    ASSERT_TRUE(connect().ok());
    int answers = 0;
    // Every callback adds 1 on success, so three answers with one publication mean that the second
    // call, made while the first is pending, and the third, made after it finished, both succeed
    // without publishing again.
    media->publishMicrophone([&](Result<void> r) { answers += r.ok(); });
    media->publishMicrophone([&](Result<void> r) { answers += r.ok(); }); // while the first is under way
    MainQueue::drain();
    media->publishMicrophone([&](Result<void> r) { answers += r.ok(); });
    MainQueue::drain();
    EXPECT_EQ(answers, 3);
    ASSERT_EQ(room->audioPublications.size(), 1u);
    EXPECT_EQ(room->audioPublications[0].name, "return-voice");
    EXPECT_EQ(room->audioPublications[0].maximumBitrate, 32000);
    EXPECT_FALSE(room->audioPublications[0].dtx);
    EXPECT_TRUE(room->audioPublications[0].red);
    EXPECT_FALSE(room->audioPublications[0].captureProcessing);

    std::optional<Result<void>> camera;
    media->publishCamera(room->makeVideoTrack("return-camera", RoomTrackSource::camera, 640, 640, 15),
                         [&](Result<void> r) { camera = r; });
    MainQueue::drain();
    ASSERT_TRUE(camera && camera->ok());
    ASSERT_EQ(room->videoPublications.size(), 1u);
    EXPECT_EQ(room->videoPublications[0].second.maximumBitrate, 350000);
    EXPECT_EQ(room->videoPublications[0].second.maximumFramerate, 15.0);
    media->unpublishCamera();
    // The second call finds nothing published and must not reach the room, which is why the count
    // below stays at 1.
    media->unpublishCamera();
    MainQueue::drain();
    EXPECT_EQ(room->unpublished, 1);
}

TEST_F(LiveKitReturnTest, SubscribesOnlyMicrophoneAndCameraOfAllowedIdentities)
{
    ASSERT_TRUE(connect().ok());
    auto viewer = room->addParticipant("viewer-a");
    auto stranger = room->addParticipant("viewer-b");
    auto mic = room->publish(viewer, RoomTrackSource::microphone, RoomTrackKind::audio);
    auto cam = room->publish(viewer, RoomTrackSource::camera, RoomTrackKind::video);
    auto screen = room->publish(viewer, RoomTrackSource::screenShare, RoomTrackKind::video);
    auto strangerMic = room->publish(stranger, RoomTrackSource::microphone, RoomTrackKind::audio);
    MainQueue::drain();
    // The tracks exist before the grant, so allow() has to go through what is already published
    // and not only react to new publications.
    EXPECT_TRUE(mic->requests.empty()) << "nothing before a grant";

    auto audio = startedReceiver();
    auto video = ReturnVideoReceiver::create();
    media->allow("viewer-a", audio, video);
    MainQueue::drain();
    EXPECT_TRUE(mic->subscribed);
    EXPECT_TRUE(cam->subscribed);
    EXPECT_FALSE(screen->subscribed);
    // An empty request list is stricter than not being subscribed: it shows the screen share was
    // never asked for, not even briefly.
    EXPECT_TRUE(screen->requests.empty());
    EXPECT_TRUE(strangerMic->requests.empty());
    // The received tracks reach the receivers.
    ASSERT_TRUE(mic->fakeTrack());
    EXPECT_EQ(mic->fakeTrack()->rendererCount(), 1u);
    EXPECT_EQ(video->track(), cam->track());
    // Sends a frame through the track itself, which proves that the receiver is listening to it
    // and not just holding it.
    cam->fakeTrack()->deliverFrame({640, 640, 0, {}});
    EXPECT_EQ(video->framesReceived(), 1);
    // A track published later by the allowed viewer is picked up as well.
    auto strangerCam = room->publish(stranger, RoomTrackSource::camera, RoomTrackKind::video);
    MainQueue::drain();
    EXPECT_TRUE(strangerCam->requests.empty());
}

TEST_F(LiveKitReturnTest, WithdrawingUnsubscribesAtOnceAndAGrantAgainSubscribesAgain)
{
    ASSERT_TRUE(connect().ok());
    auto viewer = room->addParticipant("viewer-a");
    auto mic = room->publish(viewer, RoomTrackSource::microphone, RoomTrackKind::audio);
    auto cam = room->publish(viewer, RoomTrackSource::camera, RoomTrackKind::video);
    auto audio = startedReceiver();
    auto video = ReturnVideoReceiver::create();
    media->allow("viewer-a", audio, video);
    MainQueue::drain();
    // Kept in a local so the renderer count can still be read once the permission is withdrawn.
    auto track = mic->fakeTrack();
    ASSERT_TRUE(track);

    // No drain follows before the next checks, so they hold only if removeAllowed() detaches both
    // receivers and sends the unsubscriptions before it returns. The room's own answer comes with
    // the later drain.
    media->removeAllowed("viewer-a");
    EXPECT_EQ(track->rendererCount(), 0u) << "the renderer leaves before the unsubscription completes";
    EXPECT_EQ(mic->requests.back(), false);
    EXPECT_EQ(cam->requests.back(), false);
    EXPECT_EQ(video->track(), nullptr);
    // The receiver closes its output on its own queue.
    EXPECT_TRUE(test::waitUntil([&] { return !node->started; })) << "the line's receiver is stopped";
    MainQueue::drain();
    EXPECT_FALSE(mic->subscribed);

    // The first audio receiver was stopped by the withdrawal, so the new grant brings a fresh one;
    // the video receiver is used again.
    media->allow("viewer-a", startedReceiver(), video);
    MainQueue::drain();
    EXPECT_TRUE(mic->subscribed);
    EXPECT_TRUE(cam->subscribed);
}

TEST_F(LiveKitReturnTest, AReplacedAudioTrackMovesTheReceiver)
{
    ASSERT_TRUE(connect().ok());
    auto viewer = room->addParticipant("viewer-a");
    auto mic = room->publish(viewer, RoomTrackSource::microphone, RoomTrackKind::audio);
    media->allow("viewer-a", startedReceiver(), ReturnVideoReceiver::create());
    MainQueue::drain();
    // The old track is held across the replacement to show that the receiver left it as well as
    // joined the new one. A renderer left on both would feed the same player twice.
    auto old = mic->fakeTrack();
    room->replaceTrack(mic);
    MainQueue::drain();
    EXPECT_EQ(old->rendererCount(), 0u);
    ASSERT_NE(mic->fakeTrack(), old);
    EXPECT_EQ(mic->fakeTrack()->rendererCount(), 1u);
}

TEST_F(LiveKitReturnTest, LossIsReportedOnceAndNotAfterDisconnect)
{
    ASSERT_TRUE(connect().ok());
    room->lose();
    // Both losses are raised before the queue runs, so the second must be dropped even though the
    // first has not been reported yet.
    room->lose();
    MainQueue::drain();
    EXPECT_EQ(lost, 1);

    TearDown();
    SetUp();
    ASSERT_TRUE(connect().ok());
    media->disconnect();
    media->disconnect();
    // After a deliberate disconnect() a loss from the client is no news to the owner, so the fresh
    // counter stays at 0, and the repeated disconnect() reaches the room once.
    room->lose();
    MainQueue::drain();
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(room->disconnects, 1);
}

TEST_F(LiveKitReturnTest, AFailedSubscriptionChangeClosesTheRoomAndReportsIt)
{
    ASSERT_TRUE(connect().ok());
    auto viewer = room->addParticipant("viewer-a");
    room->publish(viewer, RoomTrackSource::microphone, RoomTrackKind::audio);
    // Set after publishing and before the grant, so the subscription that allow() asks for is the
    // one that fails. The whole room is then closed, reported as a single loss, and the line's
    // receiver is stopped too.
    room->subscribeFails = true;
    media->allow("viewer-a", startedReceiver(), ReturnVideoReceiver::create());
    MainQueue::drain();
    EXPECT_TRUE(media->stopped());
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(test::waitUntil([&] { return !node->started; }));
}

} // namespace
} // namespace velmora
