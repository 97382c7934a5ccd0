// The camera screen's view model on a test clock: what pins the live chrome and when it hides,
// the muted toast, the device choice, the alerts and sheets, the conversation's start and end,
// the share's end and the screen going away.
#include "Velmora/ui/camera/model/CameraScreenModel.h"

#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::openShareRecord;
using Role = ControlBarKey::Role;

// Tests set the inputs first and get the model on first use. Resetting model_ within a test starts
// a new screen on the same clock and services, with whatever the inputs hold by then.
class CameraScreenModelTest : public ::testing::Test {
protected:
    // The common start is an open share that is ready but not streaming, with cam-a and mic-a in
    // use.
    CameraScreenModelTest()
    {
        in.record = openShareRecord();
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        in.currentCameraID = "cam-a";
        in.currentMicrophoneID = "mic-a";
    }

    // Builds the model on the first call and makes it appear with the inputs as they are then.
    // Later edits to the inputs do not reach it until apply() passes them on.
    CameraScreenModel& model()
    {
        if (!model_) {
            model_ = std::make_unique<CameraScreenModel>(CameraScreenModel::Dependencies{&clock, executor, &services});
            model_->appear(in);
        }
        return *model_;
    }
    void apply(const std::function<void(CameraScreenInputs&)>& change)
    {
        // The model must have seen the old inputs before they change. Without this call a test's
        // first apply() would build the model from the changed inputs, and the change would be a
        // starting state instead of a transition.
        model();
        change(in);
        model().update(in);
    }
    // Both values change in one update, so the model does not see a stream running under a share
    // that is still ready.
    void startStreaming()
    {
        apply([](auto& i) {
            i.isStreaming = true;
            i.sharingState = CameraSharingState::live;
        });
    }

    // The model gets pointers to the clock and the services, so they are declared before it and
    // outlive it.
    TestClock clock;
    Timer::Executor executor = [](std::function<void()> work) { work(); };
    test::FakeCameraScreenServices services;
    // Changes add up here from one apply() to the next, and they survive a reset of the model.
    CameraScreenInputs in;
    std::unique_ptr<CameraScreenModel> model_;
};

TEST_F(CameraScreenModelTest, ChromeHidesFourSecondsAfterTheLastReveal)
{
    startStreaming();
    EXPECT_TRUE(model().liveChromeVisible());
    clock.advance(std::chrono::milliseconds(3900));
    // The reveal comes 3.9 s into the first wait. At the next check 7.8 s have passed since the
    // start but 3.9 s since the reveal, so 100 ms more completes the 4 s.
    model().revealLiveChrome();
    clock.advance(std::chrono::milliseconds(3900));
    EXPECT_TRUE(model().liveChromeVisible()) << "the second reveal restarted the wait";
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(model().liveChromeVisible());
    EXPECT_FALSE(model().liveChromeRevealed());

    // The sharing state stays live; turning the stream off is enough to bring the chrome back
    // without a reveal.
    apply([](auto& i) { i.isStreaming = false; });
    EXPECT_TRUE(model().liveChromeVisible()) << "always visible while the stream is off";
}

TEST_F(CameraScreenModelTest, WhatPinsTheChrome)
{
    // A pin comes either from the inputs or from a call on the model. Each row uses one of the two
    // and passes none for the other.
    struct Row {
        const char* what;
        std::function<void(CameraScreenInputs&)> inputs;
        std::function<void(CameraScreenModel&)> action;
    };
    // Generic, so it fits both function types although their arguments differ.
    auto none = [](auto&) {};
    const std::vector<Row> rows = {
        {"muted", [](auto& i) { i.isAudioMuted = true; }, none},
        {"a stream start error", [](auto& i) { i.streamStartError = "refused"; }, none},
        {"a share end error", [](auto& i) { i.shareEndError = "offline"; }, none},
        {"a control request", [](auto& i) { i.pendingControllerAuthRequest = PendingControllerAuthRequest{"r", "c", "n", "Desk"}; }, none},
        {"paused", [](auto& i) { i.sharingState = CameraSharingState::paused; }, none},
        {"interrupted", [](auto& i) { i.sharingState = CameraSharingState::interrupted; }, none},
        {"a low battery", [](auto& i) { i.batteryLevel = 0.1; }, none},
        {"the settings panel", none, [](auto& m) { m.setShowSettings(true); }},
        {"an operator toast on screen when the wait ends", none,
         [this](auto& m) {
             // The wait ends 4 s after this reveal, while the toast sent at 1 s is still up. The
             // hide is put off and nothing in this row asks again, so the chrome is still there a
             // minute later with the toast gone.
             m.revealLiveChrome();
             clock.advance(std::chrono::milliseconds(1000));
             CameraViewerMessage msg;
             msg.id = "x";
             msg.message = "hi";
             m.enqueueOperatorToast(msg);
         }},
    };
    for (const auto& row : rows) {
        // A new model for each row, so no pin or running wait carries over from the row before.
        model_.reset();
        in = CameraScreenInputs{};
        in.record = openShareRecord();
        in.isCaptureReady = true;
        startStreaming();
        // Applied after the stream has started, so the pin arrives while the hide is already
        // waiting.
        apply(row.inputs);
        row.action(model());
        clock.advance(std::chrono::milliseconds(3990));
        EXPECT_TRUE(model().liveChromeVisible()) << row.what;
        // Well past the 4 s wait: a pin that merely delayed the hide would fail here.
        clock.advance(std::chrono::milliseconds(60000));
        EXPECT_TRUE(model().liveChromeVisible()) << row.what << " keeps the chrome";
    }
    // Unpinned and a healthy battery: hides.
    model_.reset();
    in = CameraScreenInputs{};
    in.record = openShareRecord();
    // The counterpart of the rows above: 0.5 does not pin where 0.1 did, and with no other pin the
    // chrome goes after exactly 4 s. Without this case a chrome that never hides would pass.
    in.batteryLevel = 0.5;
    startStreaming();
    clock.advance(std::chrono::milliseconds(4000));
    EXPECT_FALSE(model().liveChromeVisible());
}

TEST_F(CameraScreenModelTest, AHideAHoldPutOffWaitsAgainFromAPointerMoveOverTheChrome)
{
    startStreaming();
    // The toast comes 1 s into the wait, so it is still on screen when the wait ends at 4 s.
    clock.advance(std::chrono::milliseconds(1000));
    CameraViewerMessage msg;
    msg.id = "x";
    msg.message = "hi";
    model().enqueueOperatorToast(msg);
    clock.advance(std::chrono::milliseconds(60000)); // the wait ended under the toast; the toast is gone
    // Nothing holds the chrome any more, so its still being visible below comes from the put-off
    // hide alone.
    ASSERT_FALSE(model().chromeMustStayVisible());
    EXPECT_TRUE(model().liveChromeVisible()) << "a put-off hide waits for something to look again";
    EXPECT_FALSE(model().hasChromeHideTask()) << "a put-off hide is not waiting";

    // No hide is waiting, so this starts a full new wait: 3990 ms is just short of it and 10 ms
    // more ends it.
    model().resumeChromeHide();
    EXPECT_TRUE(model().hasChromeHideTask());
    clock.advance(std::chrono::milliseconds(3990));
    EXPECT_TRUE(model().liveChromeVisible());
    clock.advance(std::chrono::milliseconds(10));
    EXPECT_FALSE(model().liveChromeVisible()) << "4 s after the move the chrome hides";

    // A hide still waiting keeps its time: moves do not hold the chrome up.
    model().revealLiveChrome();
    clock.advance(std::chrono::milliseconds(3000));
    // Called 3 s into a running wait, it must change nothing: the chrome hides 1 s later, at 4 s
    // from the reveal. Had the call restarted the wait, the chrome would stay until 7 s.
    model().resumeChromeHide();
    clock.advance(std::chrono::milliseconds(1000));
    EXPECT_FALSE(model().liveChromeVisible());
    model().resumeChromeHide();
    EXPECT_FALSE(model().liveChromeVisible()) << "hidden chrome is the reveal's to bring back";
}

TEST_F(CameraScreenModelTest, SettingsPanelHoldsTheChromeAndClosingRestartsTheWait)
{
    startStreaming();
    // Half of the first wait is used up before the panel opens. Closing it gives a whole 4 s
    // again, not the 2 s that were left.
    clock.advance(std::chrono::milliseconds(2000));
    model().setShowSettings(true);
    clock.advance(std::chrono::milliseconds(10000));
    EXPECT_TRUE(model().liveChromeRevealed());
    model().setShowSettings(false);
    clock.advance(std::chrono::milliseconds(3990));
    EXPECT_TRUE(model().liveChromeVisible());
    clock.advance(std::chrono::milliseconds(10));
    EXPECT_FALSE(model().liveChromeVisible());
}

TEST_F(CameraScreenModelTest, ACameraSwitchThatSucceedsClearsTheEarlierFailureSoTheChromeHidesAgain)
{
    startStreaming();
    // The fake services keep the request and its completion, so a switch stays in progress until
    // the test ends it. The completion takes nothing for success and a text for failure.
    model().chooseLocalCamera("cam-b");
    ASSERT_EQ(services.switches.size(), 1u);
    services.switches[0].second(std::string("The camera is not available."));
    EXPECT_EQ(model().cameraControlError(), "Couldn\u2019t switch camera: The camera is not available.");
    clock.advance(std::chrono::milliseconds(30000));
    EXPECT_TRUE(model().liveChromeVisible()) << "an error pins the chrome";

    model().chooseLocalCamera("cam-c");
    // The success removes the error, and with it the pin. The old wait ran out long ago, so the
    // hide 4 s later shows that a new wait begins here.
    services.switches[1].second(std::nullopt);
    EXPECT_FALSE(model().cameraControlError());
    EXPECT_FALSE(model().errorLine());
    clock.advance(std::chrono::milliseconds(4000));
    EXPECT_FALSE(model().liveChromeVisible()) << "hides again once the error is gone";
}

TEST_F(CameraScreenModelTest, DeviceChoiceGuardsAndCalls)
{
    // The flag picks the microphone or the camera method. The calls are compared as an exact
    // sequence and an empty list means the choice was ignored, with or without a status line to
    // say why.
    struct Row {
        const char* what;
        bool microphone;
        std::string id;
        std::optional<std::int64_t> countdown;
        std::vector<std::string> calls;
        std::vector<std::string> statusTexts;
    };
    const std::vector<Row> rows = {
        {"empty id", false, "", std::nullopt, {}, {}},
        {"the camera in use", false, "cam-a", std::nullopt, {}, {}},
        {"countdown running", false, "cam-b", 3, {}, {"Locked during countdown"}},
        {"countdown, microphone", true, "mic-b", 3, {}, {"Locked during countdown"}},
        {"another camera", false, "cam-b", std::nullopt, {"switchCamera:cam-b", "publishCameraState"}, {}},
        {"another microphone", true, "mic-b", std::nullopt,
         {"switchMicrophone:mic-b", "syncCaptureContext", "publishCameraState"}, {}},
    };
    in.sharingState = CameraSharingState::live; // no share-code hint among the status lines
    for (const auto& row : rows) {
        model_.reset();
        // Written before the model is built, so the countdown is already running when the screen
        // appears.
        in.recordingCountdownRemaining = row.countdown;
        model();
        // Appearing makes service calls of its own; they are dropped here so that the comparison
        // sees just those of the choice.
        services.clear();
        services.switches.clear();
        if (row.microphone) model().chooseLocalMicrophone(row.id);
        else model().chooseLocalCamera(row.id);
        // Pending switches end in success before the calls are compared, so the list also covers
        // what the model does after a good switch.
        for (auto& [id, done] : services.switches) done(std::nullopt);
        EXPECT_EQ(services.calls, row.calls) << row.what;
        std::vector<std::string> texts;
        for (const auto& t : model().statusToasts().toasts()) texts.push_back(t.text);
        EXPECT_EQ(texts, row.statusTexts) << row.what;
    }
}

TEST_F(CameraScreenModelTest, MicrophoneSwitchLogsAndReportsFailure)
{
    // Capturing starts before the model is built. The lines are compared as a whole, so any extra
    // line logged while the model appears or switches would fail the test too.
    test::LogCapture logs;
    model().chooseLocalMicrophone("mic-b");
    services.switches[0].second(std::nullopt);
    model().chooseLocalMicrophone("mic-c");
    services.switches[1].second(std::string("busy"));
    const std::vector<std::string> want = {"[KIVO UI] selecting local microphone -> mic-b", "[KIVO UI] local microphone applied -> mic-b",
                                           "[KIVO UI] selecting local microphone -> mic-c",
                                           "[KIVO UI] local microphone switch failed -> busy"};
    EXPECT_EQ(logs.lines(), want);
    EXPECT_EQ(model().cameraControlError(), "Couldn\u2019t switch microphone: busy");
}

TEST_F(CameraScreenModelTest, ASwitchEndingAfterTheScreenIsGoneChangesNothing)
{
    model().chooseLocalCamera("cam-b");
    // A copy, so the completion can still be called after the services' records are cleared.
    auto done = services.switches[0].second;
    // Resets the pointer itself and does not call model() afterwards, since that would build a new
    // screen for the late end to land on.
    model_.reset();
    services.clear();
    done(std::string("late"));
    EXPECT_TRUE(services.calls.empty());
}

// While a switch runs the model says which device it is moving to (the settings panel shows
// it in progress); a second choice meanwhile is its own switch, and only the last one's end
// clears the progress. Choosing the device being switched to again asks nothing.
TEST_F(CameraScreenModelTest, ASwitchInProgressIsShownUntilItEnds)
{
    model().chooseLocalCamera("cam-b");
    EXPECT_EQ(model().switchingCamera(), "cam-b");
    EXPECT_FALSE(model().switchingMicrophone());
    // The same camera is already being switched to, so the request count stays at one.
    model().chooseLocalCamera("cam-b");
    ASSERT_EQ(services.switches.size(), 1u);
    model().chooseLocalCamera("cam-c");
    ASSERT_EQ(services.switches.size(), 2u);
    // The first switch ends after the second began. Its end must leave cam-c in progress, so an
    // end has to be matched to its own switch.
    services.switches[0].second(std::nullopt);
    EXPECT_EQ(model().switchingCamera(), "cam-c") << "an earlier switch's end left the later one's progress";
    // A failed end clears the progress just as a good one does, and leaves the error behind.
    services.switches[1].second(std::string("The camera is not available."));
    EXPECT_FALSE(model().switchingCamera());
    EXPECT_TRUE(model().cameraControlError());

    model().chooseLocalMicrophone("mic-b");
    EXPECT_EQ(model().switchingMicrophone(), "mic-b");
    // Index 2, because camera and microphone switches are kept in one list in the order they were
    // asked for.
    services.switches[2].second(std::nullopt);
    EXPECT_FALSE(model().switchingMicrophone());
}

TEST_F(CameraScreenModelTest, MutedToastWaitsForOperatorToastsThenHidesAfterThreeSeconds)
{
    // The model has appeared unmuted by the time this changes, so the toast answers a change to
    // muted.
    apply([](auto& i) { i.isAudioMuted = true; });
    EXPECT_TRUE(model().mutedToastVisible());
    EXPECT_EQ(model().mutedToastText(), "Microphone muted");
    CameraViewerMessage msg;
    msg.id = "m";
    msg.message = "hello";
    model().enqueueOperatorToast(msg);
    EXPECT_FALSE(model().mutedToastVisible()) << "the operator toast goes first";
    // Once the operator toast's 4220 ms are over, the muted toast returns. Its 3 s count from this
    // return: counted from the muting they would already have run out.
    clock.advance(std::chrono::milliseconds(4220));
    EXPECT_TRUE(model().mutedToastVisible());
    clock.advance(std::chrono::milliseconds(2990));
    EXPECT_TRUE(model().mutedToastVisible());
    clock.advance(std::chrono::milliseconds(10));
    EXPECT_FALSE(model().mutedToastVisible());

    // Muting again after an unmute brings the toast back, although its time had run out before.
    apply([](auto& i) { i.isAudioMuted = false; });
    apply([](auto& i) { i.isAudioMuted = true; });
    EXPECT_TRUE(model().mutedToastVisible());
    apply([](auto& i) { i.isAudioMuted = false; });
    EXPECT_FALSE(model().mutedToastVisible()) << "unmuting hides it at once";

    model_.reset();
    // The last change left the inputs unmuted, so the next one is again a change to muted; the
    // missing share is what keeps the toast away.
    in.record->sharing.reset();
    apply([](auto& i) { i.isAudioMuted = true; });
    EXPECT_FALSE(model().mutedToastVisible()) << "only an open-share source shows it";
}

TEST_F(CameraScreenModelTest, ControlRequestAlertAnswers)
{
    // No request is in the inputs, yet both answers go through to the services. The decline is the
    // last call and the approval is counted on its own.
    model().allowControl();
    model().declineControl();
    EXPECT_EQ(services.calls.back(), "denyControllerRequest");
    EXPECT_EQ(services.count("approveControllerRequest"), 1u);
}

TEST_F(CameraScreenModelTest, JoinIsAcceptedOnlyWithAShare)
{
    services.joinToAccept = ConversationJoinRequest{"j", "guest", "Ana", true};
    // Removed before the model is built, so the join is answered by a screen that never had a
    // share. It must be declined and the call to accept it never made.
    in.record->sharing.reset();
    model().acceptJoinRequest();
    EXPECT_EQ(services.count("acceptJoin"), 0u) << "no share: the guest is never told yes";
    EXPECT_EQ(services.count("declineJoin"), 1u);
    EXPECT_FALSE(model().twoWayStarted());

    // The request was not accepted above, so it is still there for this part and need not be set
    // again.
    model_.reset();
    in.record = openShareRecord();
    // Muted before the conversation: the model has to remember this, since ending a conversation
    // restores the capture to its earlier state.
    in.isAudioMuted = true;
    model();
    services.clear();
    model().acceptJoinRequest();
    // The order matters: the guest is accepted, then the two-way configuration is set, and the
    // call begins last.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"acceptJoin", "setTwoWay", "beginCall"}));
    ASSERT_TRUE(services.twoWay);
    EXPECT_EQ(*services.twoWay, (TwoWayConfiguration{"123456", "acme/cam1", true, true, true, true}));
    EXPECT_TRUE(model().preConversationMuted());

    // No new request is set after the accepted one, so the accept finds none and must stop before
    // configuring or starting a call.
    model_.reset();
    model();
    services.clear();
    model().acceptJoinRequest();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"acceptJoin"})) << "nothing to accept: nothing changes";
}

TEST_F(CameraScreenModelTest, HostRoomWithoutAStreamNameIsTheTenant)
{
    // With neither a stream id nor a stream name in the address, the room falls back to the tenant
    // alone: acme, where the record as it comes gives acme/cam1.
    in.record->endpoints.streamId.reset();
    in.record->endpoints.srtUrl = "srt://relay:8890";
    services.joinToAccept = ConversationJoinRequest{"j", "guest", "Ana", false};
    model().acceptJoinRequest();
    ASSERT_TRUE(services.twoWay);
    EXPECT_EQ(services.twoWay->hostRoom, "acme");
}

TEST_F(CameraScreenModelTest, EndingAConversationRestoresTheShareInOrder)
{
    startStreaming();
    services.joinToAccept = ConversationJoinRequest{"j", "guest", "Ana", true};
    model().acceptJoinRequest();
    // Drops the calls of starting the conversation, so the list below is the ending alone.
    services.clear();
    model().endConversationKeepSharing();
    // The guest is told first. The share is then rebuilt step by step, with the capture going back
    // to unmuted as it was before the join, and new joins are let in last, once the configuration
    // is cleared.
    EXPECT_EQ(services.calls, (std::vector<std::string>{"publishLeft", "setDuplexInput:off", "restoreCapture:unmuted",
                                                        "enableTalkback", "setTwoWay:none", "setJoinsAllowed:on"}));
    EXPECT_FALSE(model().twoWayStarted());
}

TEST_F(CameraScreenModelTest, MessageTypedOutsideACallIsKept)
{
    // A conversation is configured but its call is not active, which is the state where a message
    // has nowhere to go.
    apply([](auto& i) { i.twoWay = TwoWayConfiguration{"123456", "acme", true, true, true, false}; });
    model().press(Role::message);
    ASSERT_TRUE(model().showConversationChat());
    model().sendConversationMessage("Ana", "hello");
    // Nothing is sent, and the sheet stays open with a notice so that the typed text is not lost.
    EXPECT_EQ(services.count("sendCallMessage"), 0u);
    EXPECT_TRUE(model().showConversationChat()) << "the sheet stays with the text";
    EXPECT_TRUE(model().messageSheetNotice());

    apply([](auto& i) { i.callActive = true; });
    model().sendConversationMessage("Ana", "hello");
    // The fake records the text first and the sender second, the reverse of the arguments above.
    EXPECT_EQ(services.sentMessages, (std::vector<std::pair<std::string, std::string>>{{"hello", "Ana"}}));
    EXPECT_FALSE(model().showConversationChat());
    EXPECT_FALSE(model().messageSheetNotice());

    model().press(Role::message);
    // A name of spaces counts as blank. The one message already sent is still the only one.
    model().sendConversationMessage("  ", "hello");
    EXPECT_EQ(services.sentMessages.size(), 1u) << "a blank name sends nothing";
}

TEST_F(CameraScreenModelTest, ControlBarActions)
{
    // The setup edits the inputs before the screen appears, so each key is pressed in a starting
    // state and not after a change.
    struct Row {
        const char* what;
        std::function<void(CameraScreenInputs&)> setUp;
        Role role;
        std::vector<std::string> calls;
    };
    // One key can lead to different calls. Start resets the session when the record cannot stream
    // over SRT, pause resumes a paused share, and stop takes a guest back to the viewer before
    // stopping the stream.
    const std::vector<Row> rows = {
        {"start", [](auto&) {}, Role::start, {"toggleStreaming"}},
        {"start without a stream id resets", [](auto& i) { i.record->capabilities.srt = false; }, Role::start, {"resetSession"}},
        {"cancel", [](auto&) {}, Role::cancel, {"stopStreaming"}},
        {"mute", [](auto&) {}, Role::mute, {"toggleAudioMute"}},
        {"camera", [](auto&) {}, Role::camera, {"toggleCallCamera"}},
        {"pause while streaming", [](auto& i) { i.isStreaming = true; }, Role::pause, {"pauseSharing"}},
        {"resume while paused", [](auto& i) { i.sharingState = CameraSharingState::paused; }, Role::pause, {"toggleStreaming"}},
        {"stop", [](auto&) {}, Role::stop, {"stopStreaming"}},
        {"leave as a guest",
         [](auto& i) { i.twoWay = TwoWayConfiguration{"654321", "other", false, true, true, false}; }, Role::stop,
         {"returnToViewer:on", "stopStreaming"}},
        {"retry the share end", [](auto&) {}, Role::retryShareEnd, {"endSharedSession"}},
        {"call microphone", [](auto&) {}, Role::callMicrophone, {"toggleCallSpeaking"}},
    };
    for (const auto& row : rows) {
        model_.reset();
        in = CameraScreenInputs{};
        in.record = openShareRecord();
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        row.setUp(in);
        model();
        // Drops the calls made while appearing, so the key's own calls are compared alone.
        services.clear();
        model().press(row.role);
        EXPECT_EQ(services.calls, row.calls) << row.what;
    }
}

TEST_F(CameraScreenModelTest, ShareEndingHandsOverAndStartsAnAttemptEachTime)
{
    services.joinToAccept = ConversationJoinRequest{"j", "guest", "Ana", true};
    model().acceptJoinRequest();
    services.clear();
    // The change to ending, not a key, sets off the flow. The call's player is handed over before
    // the call is left, and the share is ended last.
    apply([](auto& i) { i.sharingState = CameraSharingState::ending; });
    EXPECT_EQ(services.calls, (std::vector<std::string>{"moveCallPlayerToSession", "leaveCall", "endSharedSession"}));
    // Going back to live stands for an attempt that failed. The next change to ending must ask
    // again, which makes two since the last clear.
    apply([](auto& i) { i.sharingState = CameraSharingState::live; });
    apply([](auto& i) { i.sharingState = CameraSharingState::ending; });
    EXPECT_EQ(services.count("endSharedSession"), 2u);
}

// The screen coming on show runs the share-end flow once, so a share left ending while the
// screen was away is ended (the flow itself does nothing unless sharing is ending).
TEST_F(CameraScreenModelTest, AppearingRunsTheShareEndOnce)
{
    // Set before the model is built, so the flow has to run from appearing, with no change of
    // state to start it.
    in.sharingState = CameraSharingState::ending;
    model();
    EXPECT_EQ(services.count("endSharedSession"), 1u);
    model().disappear();
    // Cleared between the two appearances, so the count of one below belongs to the second and not
    // to both.
    services.clear();
    model().appear(in);
    EXPECT_EQ(services.count("endSharedSession"), 1u);
}

TEST_F(CameraScreenModelTest, CodeCardOpensOncePerCodeAndClosesAtTheFirstViewer)
{
    // A ready share with the capture ready opens the card as soon as the screen appears, with the
    // hint as its one status line.
    EXPECT_TRUE(model().codeCardOpen());
    ASSERT_EQ(model().statusToasts().toasts().size(), 1u);
    EXPECT_EQ(model().statusToasts().toasts()[0].text, CameraScreenModel::codeCardHint);
    model().closeCodeCard();
    // The capture going away and coming back repeats the condition that opened the card; the code
    // already shown must keep it closed.
    apply([](auto& i) { i.isCaptureReady = false; });
    apply([](auto& i) { i.isCaptureReady = true; });
    EXPECT_FALSE(model().codeCardOpen()) << "not again for the same code";
    apply([](auto& i) { i.record->sharing->code = "999999"; });
    EXPECT_TRUE(model().codeCardOpen()) << "again for a new code";
    apply([](auto& i) { i.viewerCount = 1; });
    EXPECT_FALSE(model().codeCardOpen());
    // The viewer is still there: it closed the card once but does not stop the key from opening it
    // by hand.
    model().pressShareKey();
    EXPECT_TRUE(model().codeCardOpen()) << "the share key toggles the card";
    // The card was just reopened by hand, so this shows that an ending share closes that one as
    // well.
    apply([](auto& i) { i.sharingState = CameraSharingState::ending; });
    EXPECT_FALSE(model().codeCardOpen());
}

TEST_F(CameraScreenModelTest, LiveStartToastAndPresenceNotices)
{
    model();
    // Set before the stream starts, because the live line is put together at the start: the studio
    // quality with HLG on gives 4K HDR.
    apply([](auto& i) {
        i.streamingQuality = StreamingQualityPreset::studio;
        i.isHLGEnabled = true;
    });
    startStreaming();
    // The last line is read because the hint of the code card may still stand before it.
    EXPECT_EQ(model().statusToasts().toasts().back().text, "Live \u00b7 Landscape \u00b7 4K HDR");
    apply([](auto& i) { i.hdrAvailabilityNotice = "HDR isn\u2019t available at 4K. Stop streaming to switch to SDR."; });
    EXPECT_EQ(model().operatorToastText(), "HDR isn\u2019t available at 4K. Stop streaming to switch to SDR.");
    // The HDR notice, the presence notice and the chat message share one queue. Each holds the
    // place for 4220 ms, and the next then follows in the order they came.
    model().showPresenceNotice("Ana joined");
    CameraViewerMessage chat;
    chat.id = "c1";
    chat.senderName = "Ana";
    chat.message = "hi";
    model().enqueueOperatorToast(chat);
    clock.advance(std::chrono::milliseconds(4220));
    EXPECT_EQ(model().operatorToastText(), "Ana joined");
    clock.advance(std::chrono::milliseconds(4220));
    EXPECT_EQ(model().operatorToastText(), "Ana: hi");
}

// The user learns on the screen, not only in the log, that the encoder drops late pictures:
// while live, when the app's count of them grows, at most once every 30 s. Drops from before
// the stream (another encoder's) say nothing about this one.
TEST_F(CameraScreenModelTest, LateEncoderDropsWhileLiveAreShownAtMostEveryThirtySeconds)
{
    // Counts the lines on screen now, not those shown so far, so it falls back to 0 when a line's
    // time is over.
    const auto shown = [&] {
        int n = 0;
        for (const auto& t : model().statusToasts().toasts()) n += t.text == CameraScreenModel::encoderBehindText;
        return n;
    };
    // The model appears with 40 drops already counted, so the later 41 is the first growth during
    // the stream.
    in.encoderLateDrops = 40;
    model();
    startStreaming();
    EXPECT_EQ(shown(), 0) << "drops from before the stream";
    apply([](auto& i) { i.encoderLateDrops = 41; });
    EXPECT_EQ(shown(), 1);
    clock.advance(std::chrono::seconds(3)); // the line has gone
    apply([](auto& i) { i.encoderLateDrops = 60; });
    EXPECT_EQ(shown(), 0) << "again within 30 s";
    // 3 s and 27 s make exactly 30 s since the line was shown, so the limit is tested at its edge:
    // at 30 s it may show again. The refused line at 3 s did not restart the time.
    clock.advance(std::chrono::seconds(27));
    apply([](auto& i) { i.encoderLateDrops = 61; });
    EXPECT_EQ(shown(), 1) << "again after 30 s";
    // Lets the 30 s limit run out, so the silence below can come only from the stopped stream.
    clock.advance(std::chrono::seconds(60));
    apply([](auto& i) {
        i.isStreaming = false;
        i.sharingState = CameraSharingState::ready;
        i.encoderLateDrops = 90;
    });
    EXPECT_EQ(shown(), 0) << "not once the stream has stopped";
}

TEST_F(CameraScreenModelTest, StatusToastsAreCappedAtTwo)
{
    // Each choice during a countdown is refused with a status line, so five of them would pile up
    // without the cap.
    in.recordingCountdownRemaining = 3;
    model();
    for (int i = 0; i < 5; ++i) model().chooseLocalCamera("cam-b");
    EXPECT_EQ(model().statusToasts().toasts().size(), 2u);
}

TEST_F(CameraScreenModelTest, DisappearingLeavesTheCallAndDropsPendingWork)
{
    startStreaming();
    CameraViewerMessage msg;
    msg.id = "m";
    msg.message = "hi";
    model().enqueueOperatorToast(msg);
    model().showStatusToast("status");
    // A copy taken before the screen goes, to compare with the lines after it.
    const auto lines = model().statusToasts().toasts();
    services.clear();
    model().disappear();
    EXPECT_EQ(services.calls, (std::vector<std::string>{"leaveCall", "syncCaptureContext", "publishCameraState"}))
        << "no duplex reset without a call started here";
    // The operator toast and the waiting hide are dropped at once, unlike the status lines checked
    // below.
    EXPECT_FALSE(model().operatorToasts().shown());
    EXPECT_FALSE(model().hasChromeHideTask());
    EXPECT_EQ(model().statusToasts().toasts(), lines) << "status lines finish on their own";

    model_.reset();
    services.joinToAccept = ConversationJoinRequest{"j", "guest", "Ana", true};
    model().acceptJoinRequest();
    services.clear();
    model().disappear();
    // Just the first two calls are fixed: with a conversation started here, the duplex input is
    // switched off straight after the call is left.
    EXPECT_EQ(services.calls[0], "leaveCall");
    EXPECT_EQ(services.calls[1], "setDuplexInput:off");
}

TEST_F(CameraScreenModelTest, SettingsActions)
{
    model().setShowSettings(true);
    model().changeSessionCode();
    EXPECT_FALSE(model().showSettings());
    EXPECT_EQ(services.calls.back(), "stopStreaming") << "an open share stops, keeping the record";
    model_.reset();
    // Without an open share there is no record to keep, so the same action resets the session
    // instead of stopping the stream.
    in.record->sharing.reset();
    model().changeSessionCode();
    EXPECT_EQ(services.calls.back(), "resetSession");
    model().revokeControl();
    EXPECT_EQ(services.calls.back(), "endControl:revoked");
    model().setCameraOn(false);
    // One switch in the settings turns off two things, the shared camera first and then the
    // call's.
    EXPECT_EQ(services.calls[services.calls.size() - 2], "setSharedCameraEnabled:off");
    EXPECT_EQ(services.calls.back(), "setCallCameraEnabled:off");
    model().chooseQuality(StreamingQualityPreset::studio);
    EXPECT_EQ(services.calls.back(), "setStreamingQuality:studio");
    services.clear();
    apply([](auto& i) { i.isRecording = true; });
    // Cleared once more because the update to recording may make calls of its own; what remains is
    // the quality choice's doing.
    services.clear();
    model().chooseQuality(StreamingQualityPreset::mobile);
    EXPECT_TRUE(services.calls.empty()) << "locked while recording";
}


// The permissions sheet: its done action closes it and reads the device lists again (a camera
// allowed there is listed at once); a second done (Escape after "Continue") reads nothing more.
TEST_F(CameraScreenModelTest, PermissionsSheetDoneClosesItAndRefreshesTheDeviceLists)
{
    model().setShowSettings(true);
    EXPECT_FALSE(model().showPermissionsSheet());
    model().openPermissions();
    EXPECT_TRUE(model().showPermissionsSheet());
    EXPECT_TRUE(model().showSettings()) << "the panel stays under the sheet";
    // Compared by difference, so the test does not depend on how often the lists were read before.
    const int revision = model().deviceCatalogRevision();
    model().permissionsDone();
    EXPECT_FALSE(model().showPermissionsSheet());
    EXPECT_EQ(model().deviceCatalogRevision(), revision + 1);
    // The sheet is already closed, so this must not count as another refresh.
    model().permissionsDone();
    EXPECT_EQ(model().deviceCatalogRevision(), revision + 1);
}
TEST_F(CameraScreenModelTest, SceneLeavingActiveStopsSpeakingOnlyInAConversation)
{
    model().scenePhaseChanged(false);
    EXPECT_EQ(services.count("stopSpeaking"), 0u);
    // A default configuration is enough for the model to count as in a conversation.
    apply([](auto& i) { i.twoWay = TwoWayConfiguration{}; });
    model().scenePhaseChanged(false);
    // Becoming active again stops nothing, so the count stays at the one from leaving.
    model().scenePhaseChanged(true);
    EXPECT_EQ(services.count("stopSpeaking"), 1u);
}

TEST_F(CameraScreenModelTest, ScreenChooserTakesTheBottomChromeUntilAScreenIsPicked)
{
    // The first three flags are set in the inputs and the last three are what the model must
    // answer.
    struct Row {
        const char* name;
        bool screenSource, screenReady, openShare;
        bool pending, chooser, cancels;
    };
    const std::vector<Row> rows = {
        {"camera source", false, false, true, false, false, true},
        {"screen not picked, open share", true, false, true, true, true, true},
        {"screen not picked, no share", true, false, false, true, true, false},
        {"screen picked", true, true, true, false, false, true},
    };
    // The rows share one model, which works because each sets the three inputs it depends on,
    // putting back the share that the row before may have removed.
    for (const Row& row : rows) {
        apply([&row](auto& i) {
            i.isScreenSource = row.screenSource;
            i.isScreenCaptureReady = row.screenReady;
            if (row.openShare) i.record = test::openShareRecord();
            else i.record->sharing.reset();
        });
        EXPECT_EQ(model().screenSelectionPending(), row.pending) << row.name;
        EXPECT_EQ(model().showsScreenChooser(), row.chooser) << row.name;
        EXPECT_EQ(model().screenChooserCancels(), row.cancels) << row.name;
        services.clear();
        model().cancelScreenChoice();
        // Cancelling depends on the open share and not on the chooser: the camera source row shows
        // no chooser and still stops the stream, while the row without a share makes no call at
        // all.
        EXPECT_EQ(services.calls, row.cancels ? std::vector<std::string>{"stopStreaming"} : std::vector<std::string>{}) << row.name;
    }
    // While streaming with the chrome hidden, the chooser goes with it.
    apply([](auto& i) {
        i.isScreenSource = true;
        i.isScreenCaptureReady = false;
        i.record = test::openShareRecord();
        i.isStreaming = true;
        i.sharingState = CameraSharingState::live;
    });
    // The chrome's 4 s wait runs out with no screen picked yet, so the chooser goes although the
    // choice is still pending.
    clock.advance(std::chrono::seconds(4));
    EXPECT_FALSE(model().showsScreenChooser());
}

TEST_F(CameraScreenModelTest, CallAudioWaveWhileTheSharedCameraIsOff)
{
    EXPECT_FALSE(model().showsCallAudioWave());
    // An open share with its camera off has no picture to show, which is when the wave comes.
    apply([](auto& i) { i.isSharedCameraEnabled = false; });
    EXPECT_TRUE(model().showsCallAudioWave());
    // The camera is still off, so the viewer role alone takes the wave away.
    apply([](auto& i) { i.record->sharing->role = CameraSessionRole::viewer; });
    EXPECT_FALSE(model().showsCallAudioWave()) << "only for this computer's own open share";
}

TEST_F(CameraScreenModelTest, ConversationCodeCardShowsUntilTheGuestsPictureComes)
{
    struct Row {
        const char* name;
        CameraSharingState state;
        bool isHost, guestPicture;
        bool shown;
    };
    const std::vector<Row> rows = {
        {"share ready", CameraSharingState::ready, false, true, true},
        {"host waiting for the guest", CameraSharingState::live, true, false, true},
        {"host with the guest's picture", CameraSharingState::live, true, true, false},
        {"guest, live", CameraSharingState::live, false, false, false},
    };
    // One model goes through all rows. Each sets the call, the state and the player together, so
    // nothing is left over from the row before.
    for (const Row& row : rows) {
        apply([&row](auto& i) {
            TwoWayConfiguration call;
            call.hostCode = "654321";
            call.isHost = row.isHost;
            call.joinedFromShare = true;
            i.twoWay = call;
            i.sharingState = row.state;
            i.callHasPlayer = row.guestPicture;
        });
        EXPECT_EQ(model().conversationCodeCard().has_value(), row.shown) << row.name;
        // Falls back to an empty text, so a missing card is reported as a mismatch and not read
        // without a value.
        EXPECT_EQ(model().conversationCodeCard().value_or(""), row.shown ? "654321" : "") << row.name;
    }
    apply([](auto& i) { i.twoWay.reset(); });
    EXPECT_FALSE(model().conversationCodeCard()) << "outside a conversation the share's own card is used";
    // The last row left the share live and without the guest's picture, so a host's call is enough
    // to bring the card back before it is pressed.
    apply([](auto& i) {
        TwoWayConfiguration call;
        call.hostCode = "654321";
        call.isHost = true;
        i.twoWay = call;
    });
    model().pressConversationCodeCard();
    EXPECT_TRUE(model().showMidnightShare());
}

TEST_F(CameraScreenModelTest, RecordKeyTogglesTheTakeAndSaysWhyOneCannotStart)
{
    in.studioTakeAvailable = true;
    startStreaming();
    clock.advance(std::chrono::seconds(3)); // the stream's own status line has gone
    services.clear();
    model().press(Role::record);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"toggleStudioTake"}));
    EXPECT_TRUE(model().statusToasts().toasts().empty());
    // From here the fake refuses to start a take, and this text is its reason. The model shows it
    // unchanged as a status line, where the press before showed none.
    services.takeRefusal = "No studio session for this camera";
    model().press(Role::record);
    ASSERT_EQ(model().statusToasts().toasts().size(), 1u);
    EXPECT_EQ(model().statusToasts().toasts()[0].text, "No studio session for this camera");
}

} // namespace
} // namespace velmora
