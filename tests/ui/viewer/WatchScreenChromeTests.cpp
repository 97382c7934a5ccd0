// The viewer's chrome: chat sending and the name prompt, toasts, taps on the picture, zoom
// and pan, closing, the virtual-device keys and the record key.

#include "tests/ui/viewer/WatchScreenFixture.h"
#include "Velmora/ui/viewer/WatchTexts.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::WatchScreenFixture;
using namespace std::chrono_literals;

// Most tests here need a viewer already watching with the camera's chat channel in place. Tests
// that need no stream or chat use the bare WatchScreenFixture instead.
struct Playing : WatchScreenFixture {
    // Appears, plays "studio-a", then brings the camera in, in that order. The stream name is
    // fixed whatever `p` holds, because sentTexts() and the release counters read the "studio-a"
    // channel.
    WatchScreenModel& start(WatchScreenModel::Parameters p = {})
    {
        WatchScreenModel& m = make(std::move(p));
        m.handleAppear();
        m.play("studio-a", true);
        cameraPresent("studio-a");
        return m;
    }
    // Reads what this side published on the channel, so lines a test delivers from another viewer
    // do not count as sent.
    std::vector<std::string> sentTexts()
    {
        std::vector<std::string> out;
        for (const auto& d : cameraChannel("studio-a").sent("camera:viewerMessage")) out.push_back(d["message"]);
        return out;
    }
};

TEST(WatchScreenChrome, TheSendKeyTreatsBlanksAndLineBreaksAsEmpty)
{
    Playing f;
    WatchScreenModel& m = f.start();
    // sendChat() is called even though the key is off, so the send itself must refuse a blank line
    // and not lean on the key's state.
    for (const char* blank : {"", "   ", " \t ", "\n", "\n\n\n", "\r\n \r\n"}) {
        m.setChatText(blank);
        EXPECT_FALSE(m.canSendChat()) << '"' << blank << '"';
        m.sendChat();
    }
    EXPECT_TRUE(f.sentTexts().empty());
    // This viewer has no name yet, so a real line would have raised the prompt. Blank text has to
    // be turned away before the name is looked at.
    EXPECT_FALSE(m.state().askName);
    // Line breaks around real text do not make it blank.
    m.setChatText("\nhello\n");
    EXPECT_TRUE(m.canSendChat());
}

TEST(WatchScreenChrome, TheFirstLineOfANamelessViewerGoesThroughTheNamePrompt)
{
    Playing f;
    WatchScreenModel& m = f.start();
    m.setChatText("first line");
    m.sendChat();
    EXPECT_TRUE(m.state().askName);
    EXPECT_EQ(m.state().chatText, "first line");
    // A name of spaces counts as no name: the prompt closes, nothing goes out, and the typed line
    // stays in the field for another try.
    m.setNameDraft("   ");
    m.saveNameAndSend();
    EXPECT_FALSE(m.state().askName);
    EXPECT_TRUE(f.sentTexts().empty());
    EXPECT_EQ(m.state().chatText, "first line");

    // No name was stored by the blank attempt, so sending again must bring the prompt back before
    // a draft can be saved.
    m.sendChat();
    m.setNameDraft("  Ana ");
    m.saveNameAndSend();
    // The held line goes out exactly once, and the name is kept without its surrounding spaces,
    // both in the defaults and in the state.
    EXPECT_EQ(f.sentTexts(), std::vector<std::string>{"first line"});
    EXPECT_EQ(f.defaults.stringForKey("kivo_watch_name"), "Ana");
    EXPECT_EQ(m.state().viewerName, "Ana");
    EXPECT_EQ(m.state().chatText, "");
    ASSERT_EQ(m.state().viewerToasts.size(), 1u) << "our own line shows at once";
    EXPECT_EQ(m.state().viewerToasts[0].senderName, "Ana");

    // The service's echo of that line adds no second toast.
    f.cameraChannel("studio-a").deliver("camera:viewerMessage", f.cameraChannel("studio-a").sent("camera:viewerMessage")[0],
                                        f.chat->clientId(), "me");
    EXPECT_EQ(m.state().viewerToasts.size(), 1u);
}

TEST(WatchScreenChrome, ALineSentWithoutAChatRoomClearsTheFieldAndShowsNothing)
{
    // Nothing is played here, so the model has no chat room to send to.
    WatchScreenFixture f;
    // Stored before the model is made, so that the send is not held up by the name prompt and
    // really reaches the case without a room.
    f.defaults.set("kivo_watch_name", "Ana");
    WatchScreenModel& named = f.make();
    named.setChatText("hello");
    named.sendChat();
    EXPECT_EQ(named.state().chatText, "");
    EXPECT_TRUE(named.state().viewerToasts.empty());
}

TEST(WatchScreenChrome, ToastsKeepTheThreeNewestAndLeaveAfterFourAndAHalfSeconds)
{
    Playing f;
    WatchScreenModel& m = f.start();
    // Lines m0 to m4 arrive at 0, 0.1, 0.2, 0.3 and 0.4 s, and the clock stands at 0.5 s after the
    // loop.
    for (int i = 0; i < 5; ++i) {
        f.cameraChannel("studio-a").deliver("camera:viewerMessage",
                                            {{"id", "m" + std::to_string(i)}, {"name", "B"}, {"message", "line"}},
                                            "viewer-2", "c2");
        f.advance(100ms);
    }
    std::vector<std::string> ids;
    for (const auto& t : m.state().viewerToasts) ids.push_back(t.id);
    // The two oldest were pushed out by the limit of three, long before their time was up; the
    // rest stay in order of arrival.
    EXPECT_EQ(ids, (std::vector<std::string>{"m2", "m3", "m4"}));
    // The clock now reads 0.5 + 4.25 = 4.75 s, which falls between the two departures. One timer
    // shared by all toasts would fail here.
    f.advance(4250ms); // m2 (shown at 0.2 s) leaves at 4.7 s, m3 at 4.8 s: each on its own
    ids.clear();
    for (const auto& t : m.state().viewerToasts) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"m3", "m4"}));
    // At 5.75 s the last one, m4, due at 4.9 s, is gone too.
    f.advance(1s);
    EXPECT_TRUE(m.state().viewerToasts.empty());

    // The same id shown twice must not leave a toast behind: a single dismissal clears it, however
    // the second showing was handled.
    const CameraViewerMessage twin{.id = "same", .senderName = "A", .senderInitial = "A", .message = "x"};
    m.showViewerToast(twin);
    m.showViewerToast(twin);
    m.dismissViewerToast("same");
    EXPECT_TRUE(m.state().viewerToasts.empty());
}

TEST(WatchScreenChrome, ATapShowsTheControlsWhileStartingAndTogglesThemWhilePlaying)
{
    Playing f;
    WatchScreenModel& m = f.start({.initialStreamPath = "studio-a"});
    EXPECT_FALSE(m.state().controlsVisible);
    // Two taps, because a plain toggle would show the controls on the first and hide them again on
    // the second.
    m.handlePlayerTap();
    m.handlePlayerTap();
    EXPECT_TRUE(m.state().controlsVisible) << "starting: a tap only shows";
    // The line describes the state the tap met, not the one it left: the controls were still
    // hidden when the first tap came.
    EXPECT_EQ(f.stdoutLines.front(), "[KIVO Watch] click: controls hidden, attention true, chat false");

    // Both the connection and the first picture are reported before the next tap, which moves the
    // screen from starting to playing and lets taps hide the controls.
    f.report(f.player(), true);
    m.handleFirstFrame(f.player().get());
    m.handlePlayerTap();
    EXPECT_FALSE(m.state().controlsVisible);
    EXPECT_EQ(f.stdoutLines.back(), "[KIVO Watch] click: controls shown, attention false, chat false");
    m.handlePlayerTap();
    EXPECT_TRUE(m.state().controlsVisible);
    EXPECT_EQ(m.state().waveLabelReveal, 4);

    // Hiding the controls gives up a talkback turn the viewer asked for; showing them does not.
    auto releases = [&f] {
        int n = 0;
        // Adds 1 for each message whose action is "release"; a message without an action reads as
        // "" and adds nothing.
        for (const auto& d : f.cameraChannel("studio-a").sent("camera:talkback")) n += d.value("action", "") == "release";
        return n;
    };
    f.talkback->setPressed(true);
    f.talkback->requestTurn("Ana");
    m.handlePlayerTap();
    EXPECT_FALSE(m.state().controlsVisible);
    EXPECT_EQ(releases(), 1);
    // The turn is asked for again while the controls are hidden, so the next tap shows them with a
    // turn there to lose. The count staying at 1 proves it was kept.
    f.talkback->requestTurn("Ana");
    m.handlePlayerTap();
    EXPECT_TRUE(m.state().controlsVisible);
    EXPECT_EQ(releases(), 1);

    // The controls are showing at this point, so without the open chat this tap would hide them.
    m.openChatComposer();
    m.handlePlayerTap();
    EXPECT_TRUE(m.state().controlsVisible) << "never hidden while the chat is open";
}

TEST(WatchScreenChrome, ZoomStaysWithinOneToFiveAndPanOnlyMovesAZoomedPicture)
{
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    // The pinch multiplies the zoom: 1 x 6 would be 6 and is held at 5.
    m.commitPinch(6);
    EXPECT_DOUBLE_EQ(m.state().zoom, 5.0);
    m.commitDrag({30, -20}, m.zoomed());
    EXPECT_EQ(m.state().pan, (WatchScreenState::Size{30, -20}));
    // 5 x (1.0005 / 5) gives 1.0005. A zoom this close to 1 must land on exactly 1, and the pan
    // goes back to zero with it, or the unzoomed picture would stay shifted.
    m.commitPinch(1.0005 / 5.0);
    EXPECT_DOUBLE_EQ(m.state().zoom, 1.0);
    EXPECT_EQ(m.state().pan, WatchScreenState::Size{});
    // The same kind of drag that moved the picture at zoom 5 is dropped at zoom 1.
    m.commitDrag({30, 30}, m.zoomed());
    EXPECT_EQ(m.state().pan, WatchScreenState::Size{});

    m.toggleDoubleTapZoom(m.zoomed());
    EXPECT_DOUBLE_EQ(m.state().zoom, 2.5);
    // A pinch still under way is limited too: 2.5 x 3 = 7.5 shows as 5.
    m.setPinch(3);
    EXPECT_DOUBLE_EQ(m.effectiveZoom(), 5.0);
    // Back to a neutral pinch. The drag that follows gives the second double tap a pan to clear
    // along with the zoom.
    m.setPinch(1);
    m.commitDrag({5, 5}, m.zoomed());
    m.toggleDoubleTapZoom(m.zoomed());
    EXPECT_DOUBLE_EQ(m.state().zoom, 1.0);
    EXPECT_EQ(m.state().pan, WatchScreenState::Size{});
}

TEST(WatchScreenChrome, CloseLeavesThroughTheAppOrStopsEverything)
{
    {
        Playing f;
        int closes = 0;
        // -1 means the app's close has not run yet, so only the first close records its count and
        // the later backToMain() cannot overwrite it.
        int releasesAtClose = -1;
        auto releases = [&f] {
            int n = 0;
            for (const auto& d : f.cameraChannel("studio-a").sent("camera:talkback")) n += d.value("action", "") == "release";
            return n;
        };
        WatchScreenModel& m = f.start({.initialStreamPath = "studio-a", .onClose = [&] {
                                           ++closes;
                                           // Counted inside the callback: a release sent after
                                           // onClose returned would leave 0 here, while a count
                                           // taken after closeViewer() could not tell the two
                                           // orders apart.
                                           if (releasesAtClose < 0) releasesAtClose = releases();
                                       }});
        f.talkback->setPressed(true);
        f.talkback->requestTurn("Ana");
        m.closeViewer();
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(releasesAtClose, 1) << "the talk turn is given up before the app starts leaving";
        EXPECT_TRUE(f.player()) << "the app's close does the rest";
        m.backToMain();
        EXPECT_EQ(closes, 2);
    }
    {
        Playing f;
        // With no onClose given, closeViewer() itself has to drop the player and close the chat
        // connection.
        WatchScreenModel& m = f.start();
        m.closeViewer();
        EXPECT_EQ(f.player(), nullptr);
        EXPECT_TRUE(f.network.last().closed);
        m.backToMain(); // nothing to call
    }
}

TEST(WatchScreenChrome, TheSendKeyChecksTheDevicesFirst)
{
    struct Row {
        bool camera, microphone, active;
        std::vector<std::string> calls;
        std::string tooltip;
    };
    // The press depends on the devices: one missing is enough to open the installer, even when
    // sending is marked active. The tooltip looks at active first, so the last row reads "Sending"
    // while its press still opens the installer.
    for (const Row& row : std::vector<Row>{
             {true, true, false, {"start"}, "Send to Velmora Camera and Audio"},
             {true, true, true, {"stop"}, "Sending to Velmora Camera and Audio"},
             {true, false, false, {"open installer"}, "Install Velmora Camera and Audio (opens the installer)"},
             {false, false, true, {"open installer"}, "Sending to Velmora Camera and Audio"},
         }) {
        WatchScreenFixture f;
        WatchScreenModel& m = f.make();
        f.avSend->camera = row.camera;
        f.avSend->microphone = row.microphone;
        f.avSend->isActive = row.active;
        EXPECT_EQ(m.sendKeyTooltip(), row.tooltip);
        m.toggleVirtualDeviceSend();
        EXPECT_EQ(f.avSend->calls, row.calls);
    }
    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    f.avSend->isActive = true;
    // A problem text wins over the active state in the tooltip.
    f.avSend->problemText = "Install Velmora Camera and Audio first.";
    EXPECT_EQ(m.sendKeyTooltip(), "Install Velmora Camera and Audio first.");
    EXPECT_EQ(watchtexts::sendKeyAccessibility(false), "Send to Velmora Camera and Audio");
    m.toggleVirtualCameraHDR();
    m.toggleVirtualCameraHDR();
    EXPECT_EQ(f.avSend->calls, (std::vector<std::string>{"hdr on", "hdr off"}));
}

TEST(WatchScreenChrome, TheRecordKeyDecidesOnTheRecordersOwnFlagAndLabelsWithTheCode)
{
    struct Row {
        std::optional<std::string> shareCode;
        // A code typed into the query field, for a screen opened without a share code; empty means
        // nothing is typed.
        std::string waited;
        std::string label;
    };
    // The label is the session's share code when there is one, otherwise the submitted query,
    // otherwise empty. An empty label still starts a recording.
    for (const Row& row : std::vector<Row>{{"482913", "", "482913"}, {"", "", ""}, {std::nullopt, "123456", "123456"},
                                           {std::nullopt, "", ""}}) {
        WatchScreenFixture f;
        WatchScreenModel& m = f.make({.initialShareCode = row.shareCode});
        if (!row.waited.empty()) {
            m.setQuery(row.waited);
            m.submitQuery();
        }
        m.toggleRecording();
        m.toggleRecording(); // the published value has not followed yet: the flag decides
        EXPECT_EQ(f.recorder->calls, (std::vector<std::string>{"start " + row.label, "stop"}));
    }

    WatchScreenFixture f;
    WatchScreenModel& m = f.make();
    EXPECT_EQ(m.recordKeyTooltip(), "Record the stream as it arrives (HEVC untouched) to /home/viewer/Videos/Velmora");
    // Sets the published value alone, without pressing the key: the tooltip follows this value,
    // whereas the key's press follows the recorder's flag.
    f.recorder->ui = true;
    EXPECT_EQ(m.recordKeyTooltip(), "Recording to /home/viewer/Videos/Velmora \xE2\x80\x94 click to stop");
    // Set while `ui` is still true, so the problem must win over the recording text.
    f.recorder->problemText = "Can't write to /nowhere";
    EXPECT_EQ(m.recordKeyTooltip(), "Can't write to /nowhere");

    m.chooseRecordFolder();
    EXPECT_FALSE(f.defaults.stringForKey("recordFolder")) << "cancelled";
    f.chosenFolder = "/media/recordings";
    m.chooseRecordFolder();
    EXPECT_EQ(f.chooserStarts.back(), "/home/viewer/Videos/Velmora");
    EXPECT_EQ(f.defaults.stringForKey("recordFolder"), "/media/recordings");
    m.showRecordings();
    EXPECT_EQ(f.opened, std::vector<std::string>{"/home/viewer/Videos/Velmora"});

    const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1000));
    EXPECT_EQ(watchtexts::recordKeyLabel(std::nullopt, start), "REC");
    // 3723.5 s is 1 h, 2 min and 3 s with half a second left; the last field counts 30 to the
    // second, so the half reads 15.
    EXPECT_EQ(watchtexts::recordKeyLabel(start, start + 3723500ms), "\xE2\x97\x8F 01:02:03:15");
}

// The folder chooser answers later, without an event loop of its own: an answer that comes
// after the screen closed is dropped, and one that comes while it is open is kept.
TEST(WatchScreenChrome, AFolderChosenAfterTheScreenClosedIsDropped)
{
    WatchScreenFixture f;
    // The chooser's callback is kept in heldChooser, and the test decides when the answer comes.
    f.holdChooser = true;
    f.chosenFolder = "/media/recordings";
    f.make().chooseRecordFolder();
    ASSERT_TRUE(f.heldChooser);
    // The model is destroyed while the answer is outstanding, so the callback must notice that its
    // screen is gone and not touch it.
    f.model.reset();
    f.heldChooser("/media/late");
    EXPECT_FALSE(f.defaults.stringForKey("recordFolder"));

    // A new screen on the same defaults, which still hold no folder, so the value found at the end
    // can only come from this answer.
    WatchScreenModel& m = f.make();
    m.chooseRecordFolder();
    ASSERT_TRUE(f.heldChooser);
    f.heldChooser("/media/kept");
    EXPECT_EQ(f.defaults.stringForKey("recordFolder"), "/media/kept");
}

TEST(WatchScreenChrome, TheTextsOfTheLANRowAndTheOverlay)
{
    LANFeed feed{.id = "x", .name = "Cam", .streamPath = "s", .host = "cam.local", .port = 9000, .width = 3840,
                 .height = 2160, .fps = 60, .codec = LANFeed::Codec::h265, .hasAudio = true};
    EXPECT_EQ(watchtexts::lanFeedDetail(feed), "H265 \xC2\xB7 3840x2160@60 \xC2\xB7 audio \xC2\xB7 cam.local:9000");
    // Only the codec and the audio flag change, so the other parts of the text must stay as they
    // were.
    feed.codec = LANFeed::Codec::h264;
    feed.hasAudio = false;
    EXPECT_EQ(watchtexts::lanFeedDetail(feed), "H264 \xC2\xB7 3840x2160@60 \xC2\xB7 no audio \xC2\xB7 cam.local:9000");
    EXPECT_EQ(watchtexts::overlayTitle(CameraSharingState::paused), "Live camera is paused");
    EXPECT_EQ(watchtexts::overlayTitle(CameraSharingState::ending), "Live camera is ending");
    // No sharing state at all reads as an ended camera.
    EXPECT_EQ(watchtexts::overlayTitle(std::nullopt), "Live camera ended");
    EXPECT_EQ(watchtexts::overlaySymbol(CameraSharingState::paused), "pause.circle");
}

} // namespace
} // namespace velmora
