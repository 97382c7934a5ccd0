// The camera's media in a two-way call it hosts: the guest's stream read under its request id
// and played through the call audio, the call audio's microphone (not the raw one) handed to
// the live stream with the call's mute, and all of it removed however the call ends; the call
// audio opens and closes off the main thread, and what the call shows is what runs whatever
// the order of starts and ends. The call audio runs on a device the test drives; the guest's
// player is never started.
#include "Velmora/control/CameraCallMedia.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/media/SRTPlayer.h"
#include "base/MainQueue.h"
#include "tests/support/HeldGate.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/DrivenDuplexDevice.h"
#include "tests/support/calls/FakeMessagingChannel.h"
#include "tests/support/control/FakeCaptureContext.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora {
namespace {

using nlohmann::json;
using test::DrivenDuplexDevice;
using test::FakeCaptureContext;
using test::FakeMessagingChannel;

// The stream path expected later is "conversation/" followed by this text unchanged, upper-case
// letters included, so the id must not be folded to lower case on the way to the player.
const std::string guestRequest = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// The first field is the code that conversation() puts in its messages. The host's and the guest's
// settings differ in the third and fifth fields.
TwoWayConfiguration hostConfiguration() { return {"123456", "acme/cam-a", true, true, true, false}; }
TwoWayConfiguration guestConfiguration() { return {"123456", "acme/cam-a", false, true, false, false}; }

// Holds one media object over a fake capture context, a driven sound device and a fake channel.
// Tests drive the guest's side with channel messages and guestSound, and the host's side with the
// device's callbacks.
class CameraCallMediaTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // The main queue outlives a single test, so work left on it is run here, before this
        // test's media exists.
        MainQueue::drain();
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
        CameraCallMedia::Environment environment;
        // The device member is read when the call audio is made, not here, so a test that puts in
        // a new Driver gets it with the next call.
        environment.makeAudio = [this] {
            return DuplexCallAudio::create(std::make_unique<DrivenDuplexDevice>(device), clock);
        };
        // Keeps the guest's sound output for the test to call instead of handing it to the player.
        // One path is added for each player made, so the size of paths counts the players.
        environment.makePlayer = [this](const std::string& path, CameraCallMedia::GuestSound output) {
            paths.push_back(path);
            guestSound = std::move(output);
            return SRTPlayer::create("127.0.0.1", 9, {"read:" + path}, 120000);
        };
        media = CameraCallMedia::create(capture, environment);
    }
    double now() const { return std::chrono::duration<double>(clock.wallNow().time_since_epoch()).count(); }
    // The time stamp comes from the test clock, the same one the call is created with, so a
    // message is fresh however slowly the test runs.
    json conversation(const std::string& action, const std::string& id, const std::string& to = "") const
    {
        return {{"v", 1}, {"action", action}, {"id", id}, {"from", "guest-1"}, {"to", to},
                {"name", "Ann"}, {"camera", true}, {"code", "123456"}, {"ts", now()}};
    }
    // The camera's lobby with the guest's request accepted and the call begun.
    std::shared_ptr<TwoWayCamera> hostedCall(const std::string& requestID = guestRequest)
    {
        auto call = TwoWayCamera::create(clock);
        // The media must be on the call before it begins, since it is the start of the call that
        // makes it open the call audio.
        media->install(call);
        call->open(channel, "cam-call", hostConfiguration(), "123456");
        call->setJoinsAllowed(true);
        channel->deliver(TwoWayCamera::conversationMessage, conversation("request", requestID), "guest-1");
        // These are EXPECT checks because gtest's fatal ASSERT works only in functions that return
        // void. After a failure here the caller still gets the call and goes on.
        EXPECT_TRUE(call->acceptJoin());
        EXPECT_TRUE(call->beginCall());
        return call;
    }
    // The call audio opens off the main thread and answers on the main queue: waits (running
    // the main queue) until `done` holds.
    template <class Done>
    bool answered(Done done)
    {
        // Each poll drains the main queue first. Without that the answer posted by the opening
        // thread would never run, and waiting for it would time out.
        return test::waitUntil([&] {
            MainQueue::drain();
            return done();
        });
    }
    // A hosted call whose call audio has answered (the guest's player comes with the answer).
    std::shared_ptr<TwoWayCamera> answeredCall(const std::string& requestID = guestRequest)
    {
        auto call = hostedCall(requestID);
        EXPECT_TRUE(answered([&] { return call->player() != nullptr; })) << "the call audio never answered";
        return call;
    }
    // One 10 ms block of microphone sound through the call audio; the muted flag it went out with.
    std::optional<bool> sendMicrophoneBlock()
    {
        // The count taken before sending tells this block's arrival from those of earlier blocks,
        // as the capture context keeps them all. The wait below is for one more than this.
        const std::size_t before = capture->callAudioSoFar().size();
        std::vector<float> block(DuplexCallAudio::blockFrames, 0.25f);
        // The time stamps rise by 10 ms a block, 0.01 for the first and 0.02 for the second, in
        // step with the clock advanced below. The counter is not reset when a test changes the
        // device.
        device->callbacks.capture(block.data(), int(block.size()), double(++blocks) / 100.0);
        clock.advance(std::chrono::milliseconds(10));
        // A block that never arrives gives nullopt, which equals neither true nor false, so the
        // caller's comparison fails instead of reading an old flag.
        if (!test::waitUntil([&] { return capture->callAudioSoFar().size() > before; })) return std::nullopt;
        return capture->callAudioSoFar().back().second;
    }

    // Members are destroyed in reverse order, so the media declared further down goes before the
    // clock, device, capture context and channel that it or its calls use.
    TestClock clock;
    std::shared_ptr<DrivenDuplexDevice::Driver> device = std::make_shared<DrivenDuplexDevice::Driver>();
    std::shared_ptr<FakeCaptureContext> capture = std::make_shared<FakeCaptureContext>();
    std::shared_ptr<FakeMessagingChannel> channel = std::make_shared<FakeMessagingChannel>();
    std::vector<std::string> paths;
    // Stays empty until a player is made, and also when the call audio failed to start, because
    // the player is then made with no output to feed.
    CameraCallMedia::GuestSound guestSound;
    std::shared_ptr<CameraCallMedia> media;
    int blocks = 0;
    test::LogCapture logs;
};

TEST_F(CameraCallMediaTest, AHostedCallPlaysTheGuestAndSendsTheCallMicrophone)
{
    auto call = answeredCall();
    EXPECT_EQ(paths, std::vector<std::string>{"conversation/" + guestRequest});
    ASSERT_TRUE(call->player());
    ASSERT_TRUE(media->audio());
    EXPECT_TRUE(device->running);
    EXPECT_EQ(capture->duplexInput, std::vector<bool>{true}) << "the raw microphone leaves the stream";
    EXPECT_TRUE(call->speaking) << "the outgoing sound was not muted before the call";

    // The guest's decoded stereo sound plays, down-mixed, once the call audio's cushion is full.
    ASSERT_TRUE(guestSound);
    // These are 3000 stereo frames, 6000 samples in all. Each sample is 16384 / 32768 = 0.5 of
    // full scale, and as both channels are equal the down-mix is 0.5 too.
    guestSound(std::vector<std::int16_t>(2 * 3000, 16384), 2);
    std::vector<float> played(DuplexCallAudio::blockFrames, 0.0f);
    device->callbacks.render(played.data(), int(played.size()), 0.0);
    // Checking the first and the last sample shows that the block was filled from end to end, not
    // padded with silence.
    EXPECT_NEAR(played.front(), 0.5f, 1e-3);
    EXPECT_NEAR(played.back(), 0.5f, 1e-3);

    // The call's microphone key decides whether the stream carries the host's voice.
    EXPECT_EQ(sendMicrophoneBlock(), std::optional<bool>(false));
    call->toggleSpeaking();
    EXPECT_FALSE(call->speaking);
    EXPECT_EQ(sendMicrophoneBlock(), std::optional<bool>(true));
    call->toggleSpeaking();
    EXPECT_EQ(sendMicrophoneBlock(), std::optional<bool>(false));
}

TEST_F(CameraCallMediaTest, AHostWhoseSoundWasMutedStartsTheCallMuted)
{
    // Set before the call begins, because the call takes its first microphone state from the
    // sound's mute.
    capture->state.isAudioMuted = true;
    auto call = answeredCall();
    EXPECT_FALSE(call->speaking);
    EXPECT_EQ(sendMicrophoneBlock(), std::optional<bool>(true));
}

// With no press the mute from before the call decides. With presses, the key starts from off
// whatever that mute was, and the last press wins: after two presses the host is muted even where
// the sound was on before.
TEST_F(CameraCallMediaTest, MicrophonePressesWhileTheCallAudioOpensAreTaken)
{
    struct Case {
        const char* name;
        bool soundMuted; // the host's outgoing sound before the call
        int presses;     // on the call's microphone key while the audio opens
        bool speaks;     // once the audio runs
    };
    const Case cases[] = {
        {"no press, sound on", false, 0, true},
        {"no press, sound muted", true, 0, false},
        {"one press opens a muted host's microphone", true, 1, true},
        {"two presses leave it muted", false, 2, false},
        {"three presses open it", true, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device and channel for each row keep the last row's running flag, start hook and
        // presence changes out of this one.
        device = std::make_shared<DrivenDuplexDevice::Driver>();
        channel = std::make_shared<FakeMessagingChannel>();
        capture->state.isAudioMuted = c.soundMuted;
        test::HeldGate gate;
        // The hook must be in place before hostedCall(), since beginning the call starts the
        // device on another thread.
        device->beforeStart = gate.task();
        auto call = hostedCall();
        // Waiting until the start is held makes sure the presses below fall while the audio is
        // opening. The main queue is not drained here, so no answer can slip in.
        ASSERT_TRUE(test::waitUntil([&] { return gate.held(); }));
        for (int press = 0; press < c.presses; ++press) {
            call->toggleSpeaking();
            EXPECT_EQ(call->speaking, press % 2 == 0) << "the key shows the press at once";
        }
        // The default of true makes a missing micOn fail the check. The check after the answer
        // uses !c.speaks as its default for the same reason.
        EXPECT_FALSE(channel->presenceChanges.back().second.value("micOn", true)) << "no microphone is open before the audio";
        gate.release();
        ASSERT_TRUE(answered([&] { return media->audio() != nullptr; }));
        EXPECT_EQ(call->speaking, c.speaks);
        EXPECT_EQ(channel->presenceChanges.back().second.value("micOn", !c.speaks), c.speaks);
        EXPECT_EQ(sendMicrophoneBlock(), std::optional<bool>(!c.speaks)) << "the stream's microphone";
        // Presses after the answer act as ever.
        call->toggleSpeaking();
        EXPECT_EQ(sendMicrophoneBlock(), std::optional<bool>(c.speaks));
        call->leave();
        // The device stops off the main thread, so its end is awaited and the queue emptied before
        // the next row replaces the device.
        EXPECT_TRUE(test::waitUntil([&] { return !device->running; }));
        MainQueue::drain();
    }
}

TEST_F(CameraCallMediaTest, EveryEndOfACallRemovesItsMedia)
{
    struct Case {
        const char* name;
        // False only for uninstalling the media: the call itself then goes on, but without its
        // sound.
        bool callEnds;
        std::function<void(CameraCallMediaTest&, TwoWayCamera&)> end;
    };
    const Case cases[] = {
        {"the camera ends the conversation", true, [](CameraCallMediaTest&, TwoWayCamera& call) { call.publishLeft(); }},
        {"the camera screen goes away", true, [](CameraCallMediaTest&, TwoWayCamera& call) { call.leave(); }},
        {"the guest leaves", true,
         [](CameraCallMediaTest& t, TwoWayCamera&) {
             // The leave message has an id of its own, unlike the request's, and is addressed to
             // cam-call, the id the host opened the channel with. It must end the call all the
             // same.
             t.channel->deliver(TwoWayCamera::conversationMessage,
                                {{"v", 1}, {"action", "left"}, {"id", "7D444840-9DC0-11D1-B245-5FFDCE74FAD2"},
                                 {"from", "guest-1"}, {"to", "cam-call"}, {"code", "123456"}, {"ts", t.now()}},
                                "guest-1");
         }},
        {"the controller goes away", false, [](CameraCallMediaTest& t, TwoWayCamera&) { t.media->uninstall(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        channel = std::make_shared<FakeMessagingChannel>();
        // Cleared so that the final comparison sees this row's switches alone: exactly one to the
        // call audio and one back.
        capture->duplexInput.clear();
        auto call = answeredCall();
        ASSERT_TRUE(media->audio());
        c.end(*this, *call);
        EXPECT_EQ(call->callActive(), !c.callEnds);
        // Checked without draining the queue: the media lets go of its audio within the ending
        // call itself. Stopping the device may take longer, so that is waited for.
        EXPECT_FALSE(media->audio());
        EXPECT_TRUE(test::waitUntil([&] { return !device->running; })) << "the call audio still runs";
        EXPECT_EQ(capture->duplexInput, (std::vector<bool>{true, false})) << "the raw microphone is back";
        EXPECT_TRUE(media->microphoneMuted());
    }
}

TEST_F(CameraCallMediaTest, NothingIsReadForAGuestsSideOrARequestIdThatIsNotAUUID)
{
    {
        SCOPED_TRACE("a request id that would become another stream path");
        // Joined to the prefix this would give "conversation/../talkback/x", which resolves to
        // talkback/x. The call still goes on, but no player is made and the call audio is not
        // opened.
        auto call = hostedCall("../talkback/x");
        MainQueue::drain();
        EXPECT_TRUE(call->callActive());
        EXPECT_TRUE(paths.empty());
        EXPECT_FALSE(call->player());
        EXPECT_FALSE(media->audio());
        EXPECT_TRUE(capture->duplexInput.empty());
        EXPECT_EQ(call->audioStatus, "Call audio is unavailable.");
    }
    {
        SCOPED_TRACE("the guest's own side of a call");
        channel = std::make_shared<FakeMessagingChannel>();
        auto call = TwoWayCamera::create(clock);
        media->install(call);
        // The host is put among the members before the guest opens the channel, so that there is a
        // host to ask when requestJoin() runs.
        channel->members.emplace_back(std::string("host-1"), json{{"host", true}, {"allowsJoin", true}});
        call->open(channel, "guest-1", guestConfiguration(), "");
        call->requestJoin(false, "Ann");
        ASSERT_TRUE(call->outgoingJoin());
        // The answer must carry the id of the guest's own request, which is made inside
        // requestJoin(), so it can be built only after that. The body still has guest-1 as its
        // from, while the delivery names host-1.
        json accepted = conversation("accepted", call->outgoingJoin()->id, "guest-1");
        channel->deliver(TwoWayCamera::conversationMessage, accepted, "host-1");
        MainQueue::drain();
        EXPECT_TRUE(call->callActive());
        EXPECT_TRUE(paths.empty());
        EXPECT_FALSE(media->audio());
        EXPECT_TRUE(capture->duplexInput.empty());
    }
}

TEST_F(CameraCallMediaTest, CallAudioThatCannotStartLeavesTheRawMicrophoneInTheStream)
{
    // A failed start is an answer too: answeredCall() still gets its player, though no call audio
    // exists.
    device->failure = Error{"PipeWire", 3, "No microphone."};
    auto call = answeredCall();
    EXPECT_EQ(paths.size(), 1u) << "the guest is still played, by its own player";
    EXPECT_FALSE(guestSound);
    EXPECT_FALSE(media->audio());
    EXPECT_TRUE(capture->duplexInput.empty());
    EXPECT_EQ(call->audioStatus, "No microphone.");
    // The stream was never switched to the call audio, so ending the call must not send a switch
    // back either.
    call->publishLeft();
    EXPECT_TRUE(capture->duplexInput.empty());
}

TEST_F(CameraCallMediaTest, CallAudioOrderingsNeverHoldTheMainThread)
{
    // A row is a script of these steps. hold blocks the next device start until release,
    // startAgain reports the same call's start a second time, and the two await steps fix how far
    // the opening has come before the next step.
    enum class Step { hold, begin, startAgain, end, awaitHeld, awaitRunning, release };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool runs;
        int opens;   // the call audio's device opened
        int players; // the guest's players made: one per answer of a current run
    };
    using enum Step;
    // Starts run one after another, so in the second row the second call ends while queued and its
    // device never opens: one open, no player. In the last two rows both starts open the device,
    // but the first answer belongs to a run already replaced, which leaves two opens and one
    // player.
    const Case cases[] = {
        {"the call ends while its audio opens", {hold, begin, awaitHeld, end, release}, false, 1, 0},
        {"the call ends before its queued start", {hold, begin, awaitHeld, end, begin, end, release}, false, 1, 0},
        {"a new call after an end", {begin, awaitRunning, end, begin}, true, 2, 2},
        {"a new call while the ended one's audio opens", {hold, begin, awaitHeld, end, begin, release}, true, 2, 1},
        {"the call starts twice while its audio opens", {hold, begin, awaitHeld, startAgain, release}, true, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device = std::make_shared<DrivenDuplexDevice::Driver>();
        paths.clear();
        capture->duplexInput.clear();
        std::shared_ptr<test::HeldGate> gate;
        std::vector<std::shared_ptr<TwoWayCamera>> calls;
        for (const Step step : c.steps) {
            switch (step) {
            case hold:
                gate = std::make_shared<test::HeldGate>();
                device->beforeStart = gate->task();
                break;
            case begin:
                // Each call gets its own channel, so the request delivered for the new call does
                // not go through the one the ended call was opened on. The ended calls stay in the
                // list until the row is over.
                channel = std::make_shared<FakeMessagingChannel>();
                calls.push_back(hostedCall());
                break;
            // Calls the hook directly with the join already accepted, which is how a repeated
            // start of one call reaches the media.
            case startAgain: calls.back()->onCallStarted(*calls.back()->acceptedJoin()); break;
            case end: calls.back()->publishLeft(); break;
            case awaitHeld:
                // The call began while its audio is still opening.
                ASSERT_TRUE(test::waitUntil([&] { return gate->held(); })) << "the main thread waited for the device";
                break;
            case awaitRunning: ASSERT_TRUE(answered([&] { return media->audio() != nullptr; })); break;
            case release:
                EXPECT_TRUE(gate->held()) << "the main thread waited for the device";
                gate->release();
                break;
            }
        }
        ASSERT_TRUE(test::waitUntil([&] { return device->starts == c.opens; }))
            << "the call audio opened " << device->starts << " times";
        // Draining here runs the answers that the opening thread posted. An answer for an ended or
        // replaced run must add no player and leave no audio behind.
        EXPECT_TRUE(answered([&] { return int(paths.size()) == c.players && (media->audio() != nullptr) == c.runs; }))
            << "the media shows another state than what runs: " << paths.size() << " players";
        EXPECT_TRUE(test::waitUntil([&] { return device->running == c.runs; })) << "the call audio";
        // An empty list counts as the raw microphone as well: a call that ended while its audio
        // was opening never switched the stream.
        EXPECT_EQ(!capture->duplexInput.empty() && capture->duplexInput.back(), c.runs) << "the stream's microphone";
        EXPECT_EQ(calls.back()->audioStatus == "Echo cancellation on", c.runs);
        EXPECT_EQ(calls.back()->player() != nullptr, c.runs);
        // The media goes before the calls are left, so it must stop the device of a call that is
        // still active.
        media->uninstall();
        EXPECT_TRUE(test::waitUntil([&] { return !device->running; })) << "the call audio outlived its call";
        for (auto& call : calls) call->leave();
        MainQueue::drain();
    }
}

} // namespace
} // namespace velmora
