// A live share's life through the whole app, as a user meets it (AppScenario: scripts/run's
// local stack, the window on a private Xvfb, clicks from xdotool):
// - quit during a live share, start again: the share is closed on the service (the web-API
//   stand-in sees the end with the share's device token), with the token the first run kept
//   in the desktop's keyring (the real gnome-keyring-daemon on a private bus);
// - minimise and restore the camera window during a live share: a second instance watching by
//   code never stops playing (its picture keeps moving while the camera window is minimised)
//   and an operator (the official JavaScript client) keeps control and its answers;
// - a watch link reaching the app while it shares asks first; "End share and watch" ends the
//   share so that its viewer is told, and the app goes on to the code.
// Xvfb runs no window manager: the test does what one does to iconify a window (unmaps it and
// marks it iconic in WM_STATE) and to restore it.
#include "tests/app/AppScenario.h"

#include "Velmora/app/AppWindow.h"
#include "Velmora/app/CameraApp.h"
#include "tests/app/FakeSessionServices.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <regex>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using test::centreOf;
using test::readTextFile;
using test::stripedShare;

// What a window manager does to iconify a window (ICCCM): unmap it and set WM_STATE to
// iconic; to restore it: map it and set WM_STATE to normal. Through this process's own
// connection to the display.
void setIconic(const std::string& window, bool iconic)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11);
    xcb_connection_t* c = x11->connection();
    const auto w = static_cast<xcb_window_t>(std::stoul(window));
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 8, "WM_STATE"), nullptr);
    ASSERT_TRUE(atom);
    const xcb_atom_t wmState = atom->atom;
    std::free(atom);
    const std::uint32_t state[2] = {iconic ? 3u : 1u, 0u}; // IconicState or NormalState, no icon window
    if (iconic) xcb_unmap_window(c, w);
    else xcb_map_window(c, w);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, wmState, wmState, 32, 2, state);
    xcb_flush(c);
}

std::int64_t wallMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LiveShareLife : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "xdg-open", "xdg-mime", "openssl", "pipewire", "pw-record", "ffmpeg"},
                     "live-share-life");
        if (IsSkipped() || HasFatalFailure()) return;
        layOut();
    }
    void TearDown() override
    {
        operatorClient.reset();
        if (second) second->stop(SIGTERM, 30s);
        if (first) first->stop(SIGTERM, 30s);
        // What the instances logged stays beside the screenshots.
        for (const char* log : {"first.log", "second.log", "first-again.log"}) keep(log);
        keyring.reset();
    }

    // The positions of the keys the user presses, from the same widgets at the window's size.
    void layOut()
    {
        layOutCameraShareKeys();
        ASSERT_TRUE(allowKey) << "the remote-control question did not show";
    }

    // The first instance from its permissions screen to live: "Share my camera", the quality
    // introduction, then Start once the camera screen has read that the capture is ready.
    // Screenshots named `shots` + the step, when `shots` is given.
    void goLive(const std::string& log, const std::optional<std::string>& shots = std::nullopt)
    {
        ASSERT_NO_FATAL_FAILURE(reachACameraShare(first, log, {}, true, shots));
        ASSERT_TRUE(waitForLog(log, "[CameraManager] started camera", 60s));
        // The camera screen is on show once the capture fan-out runs on the camera.
        ASSERT_TRUE(waitForLog(log, "[CaptureCoordinator] installOutputs", 60s));
        pass(1s); // the screen reads the controller ten times a second
        if (shots) screenshot(*shots + "4-camera");
        // Start counts only once the screen has read that the capture is ready; until then the
        // key does nothing, and the bar (and so the key's place) stays as it was.
        ASSERT_TRUE(clickUntilLogged(startKey, log, "[Ably] SRT stream started")) << readTextFile(home / log);
        ASSERT_TRUE(waitForLog(log, "publish:kivo-camera/acme/cam-a/live", 60s)) << "the camera streams";
    }
    // A second instance (its own profile, its window below the first's) watches the code; its
    // window's id.
    std::string watchByCode(const std::string& log)
    {
        const auto firstWindow = appWindows();
        EXPECT_EQ(firstWindow.size(), 1u);
        if (firstWindow.size() != 1) return {};
        second = launch({"--profile", "viewer"}, log);
        if (!waitForLog(log, "[App] window shown", 120s)) return {};
        const std::string secondWindow = secondWindowBelow(firstWindow[0], 5s);
        EXPECT_FALSE(secondWindow.empty());
        if (secondWindow.empty()) return {};
        pass(1s);
        click(continueKey, secondWindowTop);
        click(enterCodeKey, secondWindowTop);
        type("123456");
        EXPECT_TRUE(waitForLog(log, "[KIVO Watch] play kivo-camera/acme/cam-a/live", 120s))
            << "the viewer screen plays the code's stream";
        return secondWindow;
    }

    std::unique_ptr<test::ChildProcess> first;
    std::unique_ptr<test::ChildProcess> second;
    std::unique_ptr<test::PrivateKeyring> keyring;
    std::unique_ptr<testing::JsPuppet> operatorClient;
};

// Where "End share and watch" is: the window's question at the window's size, over an app that
// holds a share.
QPoint watchKeyOfTheLinkQuestion(const std::filesystem::path& folder, int width, int height)
{
    test::LayoutSession layout(folder / "question-defaults.json");
    DeviceSession& session = layout.session;
    test::FakeSessionServices services;
    CameraApp app(session, services, layout.defaults);
    ScreenFactory screens;
    screens.permissions = [](std::function<void()>, QWidget* parent) { return new QWidget(parent); };
    screens.entry = [](std::optional<std::string>, std::function<void()>, QWidget* parent) { return new QWidget(parent); };
    screens.camera = [](const ScreenFactory::CameraArguments&, QWidget* parent) { return new QWidget(parent); };
    screens.viewer = [](const ScreenFactory::ViewerArguments&, QWidget* parent) { return new QWidget(parent); };
    AppWindow window(app, screens, Clock::system());
    window.resize(width, height);
    window.show();
    app.start();
    session.adoptShareRecord(test::openShareRecord());
    app.openURL("velmora-camera://watch/123456");
    QApplication::processEvents();
    return centreOf(window, "linkWatchKey");
}

TEST_F(LiveShareLife, AQuitDuringALiveShareIsClosedWithItsStoredTokenAtTheNextStart)
{
    if (const std::string why = test::PrivateKeyring::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    keyring = test::PrivateKeyring::start();
    ASSERT_TRUE(keyring) << "the private keyring did not come up";
    sessionBus = keyring->busAddress();
    const std::vector<std::string> lookUpRecord{"secret-tool", "lookup", "account", DeviceRecordStore::deviceTokenAccount};
    const std::vector<std::string> lookUpClosures{"secret-tool", "lookup", "account", DeviceRecordStore::pendingClosuresAccount};

    goLive("first.log", "life-quit-");
    if (HasFatalFailure()) return;
    // The live share's record, with its device token, is in the keyring while it runs.
    const auto [found, record] = keyring->run(lookUpRecord);
    EXPECT_EQ(found, 0);
    EXPECT_NE(record.find("dt-123456-secret"), std::string::npos) << "the live share's record is not stored";
    EXPECT_EQ(stackFile("webapi.out").find("received end"), std::string::npos);

    // Quit the ordinary way; the local stack (and with it the web-API stand-in) goes too.
    first->stop(SIGTERM, 60s);
    first.reset();
    ASSERT_TRUE(relayPortReleased(30s)) << "the local stack outlived the app";

    // The next start closes the share on the (new) stand-in with the stored token.
    first = launch({}, "first-again.log");
    ASSERT_TRUE(waitForLog("first-again.log", "[App] window shown", 120s));
    ASSERT_TRUE(waitForLog("first-again.log", "[Duplex] backend closure completed in ", 60s));
    const std::string served = stackFile("webapi.out");
    std::smatch end;
    ASSERT_TRUE(std::regex_search(served, end, std::regex("received end ([^\n]*)"))) << served;
    const json body = json::parse(end[1].str(), nullptr, false);
    EXPECT_EQ(body.value("deviceToken", ""), "dt-123456-secret") << end[1];
    EXPECT_EQ(body.value("code", ""), "123456") << end[1];
    screenshot("life-quit-5-next-start");
    // Confirmed: neither the record nor a share to close is left in the keyring.
    EXPECT_NE(keyring->run(lookUpRecord).first, 0);
    EXPECT_NE(keyring->run(lookUpClosures).first, 0);
}

TEST_F(LiveShareLife, MinimisingTheCameraWindowKeepsTheViewerPlayingAndTheOperatorInControl)
{
    std::string problem;
    const std::string modules = testing::JsPuppet::install(problem);
    if (modules.empty()) GTEST_SKIP() << "the JavaScript messaging client cannot be had: " << problem;

    goLive("first.log", "life-minimise-");
    if (HasFatalFailure()) return;
    const auto cameraWindow = appWindows();
    ASSERT_EQ(cameraWindow.size(), 1u);
    ASSERT_FALSE(watchByCode("second.log").empty());

    // The operator joins the camera's channel and is allowed control by a click on "Allow".
    std::smatch room;
    const std::string log = readTextFile(home / "first.log");
    ASSERT_TRUE(std::regex_search(log, room, std::regex(R"(\[Ably\] joined room: ([^\s]+))"))) << log;
    const std::string channel = "kivo:camera:" + room[1].str();
    const std::string endpoint = stackSetting("VELMORA_ABLY_ENDPOINT");
    const int port = std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str());
    operatorClient = std::make_unique<testing::JsPuppet>(modules, port, "desk-op", stackSetting("VELMORA_ABLY_KEY"),
                                                         std::vector<std::string>{channel});
    testing::JsPuppet& op = *operatorClient;
    const auto cameraPresence = [&] {
        return op.last([](const json& e) { return e.value("event", "") == "presence" && e["data"].value("role", "") == "camera"; });
    };
    ASSERT_TRUE(waitUntil([&] { return op.ready() && cameraPresence(); }, 90s)) << "the operator never saw the camera";
    const std::string sessionID = (*cameraPresence())["data"].value("sessionID", "");
    const auto lease = [&](json data) {
        data["sessionID"] = sessionID;
        data["requestID"] = "req-1";
        data["ts"] = wallMillis();
        return data;
    };
    op.publish(channel, "controller:controlRequest", lease({{"name", "Desk"}}));
    bool allowed = false;
    for (int attempt = 0; attempt < 4 && !allowed; ++attempt) {
        pass(2s); // the screen reads the controller ten times a second
        screenshot("life-minimise-5-control-question");
        click(*allowKey);
        allowed = waitUntil([&] { return !op.messages("controller:authResult").empty(); }, 10s);
    }
    ASSERT_TRUE(allowed) << "the click on Allow never reached the camera";
    ASSERT_EQ(op.messages("controller:authResult").back()["approved"], true);

    // A status answer with the camera screen's part (its cameras), control and the stream.
    const auto statusNow = [&](const char* when) {
        op.publish(channel, "controller:heartbeat", lease(json::object()));
        const std::size_t before = op.messages("camera:state").size();
        op.publish(channel, "producer:command", {{"type", "camera:requestStatus"}});
        EXPECT_TRUE(waitUntil([&] { return op.messages("camera:state").size() > before; }, 30s)) << when;
        const auto states = op.messages("camera:state");
        if (states.empty()) return;
        const json status = states.back();
        EXPECT_EQ(status.value("controlGranted", false), true) << when;
        EXPECT_EQ(status.value("isStreaming", false), true) << when;
        EXPECT_TRUE(status.contains("availableCameras") && !status["availableCameras"].empty())
            << when << ": the camera screen's handlers are gone";
    };
    statusNow("before minimising");
    // The viewer shows the camera's picture before the camera's window goes: its first picture
    // may take a while on a busy machine, which is not what this test is about.
    bool showing = false;
    for (int look = 0; look < 60 && !showing; ++look) {
        showing = stripedShare(screenshot("life-minimise-5-viewer-before", secondWindowTop)) >= 0.15;
        if (!showing) pass(1s);
    }
    ASSERT_TRUE(showing) << "the viewer never showed the camera's picture";

    const std::string firstBefore = readTextFile(home / "first.log");
    const std::size_t plays = occurrences("second.log", "[KIVO Watch] play ");
    setIconic(cameraWindow[0], true);
    if (HasFatalFailure()) return;
    // The viewer's picture keeps moving while the camera window is minimised.
    pass(3s);
    const std::string a = screenshot("life-minimise-6-viewer-while-minimised-a", secondWindowTop);
    EXPECT_GE(stripedShare(a), 0.15) << "the viewer shows no picture (see " << a << ")";
    // A later picture differs: the stream goes on. At load a second may pass without a new
    // picture on screen, so it is looked for a while; a stream that stopped never gives one.
    bool moved = false;
    for (int look = 0; look < 20 && !moved; ++look) {
        pass(1s);
        const std::string b = screenshot("life-minimise-6-viewer-while-minimised-b", secondWindowTop);
        moved = QImage(QString::fromStdString(a)) != QImage(QString::fromStdString(b));
    }
    EXPECT_TRUE(moved) << "the viewer's picture stood still";
    statusNow("while minimised");

    setIconic(cameraWindow[0], false);
    pass(2s);
    screenshot("life-minimise-7-camera-restored");
    statusNow("after restoring");
    EXPECT_GE(stripedShare(screenshot("life-minimise-8-viewer-after", secondWindowTop)), 0.15);

    // Nothing was torn down on the camera's side, and the viewer never had to play again.
    const std::string since = readTextFile(home / "first.log").substr(firstBefore.size());
    for (const char* teardown : {"syncCaptureContext session=nil", "[SRTContribution] stopped", "[Duplex] local teardown",
                                 "[Ably] stopStream"})
        EXPECT_EQ(since.find(teardown), std::string::npos) << "\"" << teardown << "\" while minimised:\n" << since;
    EXPECT_EQ(occurrences("second.log", "[KIVO Watch] play "), plays);
    EXPECT_TRUE(op.messages("controller:authResult").size() == 1u) << "control was revoked";
}

TEST_F(LiveShareLife, AWatchLinkWhileLiveAsksAndEndingTellsTheViewer)
{
    const QPoint watchKey = watchKeyOfTheLinkQuestion(home.path(), windowWidth, windowHeight);
    goLive("first.log", "life-link-");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(watchByCode("second.log").empty());

    // A later launch hands the link to the running app, which asks first.
    auto later = launch({"velmora-camera://watch/123456"}, "later.log");
    ASSERT_TRUE(waitForLog("first.log", "[App] a later launch handed over a link", 60s));
    later->stop(SIGTERM, 30s);
    pass(1s);
    screenshot("life-link-5-question");
    EXPECT_EQ(readTextFile(home / "first.log").find("[CallExit] Stop received"), std::string::npos) << "ended without asking";
    bool ended = false;
    for (int attempt = 0; attempt < 4 && !ended; ++attempt) {
        click(watchKey);
        ended = logHas("first.log", "[CallExit] Stop received", 10s);
    }
    ASSERT_TRUE(ended) << "\"End share and watch\" never reached the app";
    // The viewer is told the share ended (its screen closes itself), and the app goes on to the
    // code once its share has ended.
    EXPECT_TRUE(waitForLog("second.log", "[CallExit] fade requested", 90s)) << "the viewer was not told";
    EXPECT_TRUE(waitForLog("first.log", "[CallExit] main screen revealed", 90s));
    ASSERT_TRUE(waitForLog("first.log", "[KIVO Watch] play ", 60s));
    pass(1s);
    const std::string waiting = screenshot("life-link-6-watching-the-code");
    // The code's camera (its own, ended) does not start: the viewer's controls, with Back,
    // come by themselves.
    pass(7s);
    const std::string wayBack = screenshot("life-link-7-way-back");
    EXPECT_NE(QImage(QString::fromStdString(waiting)), QImage(QString::fromStdString(wayBack)))
        << "the waiting viewer shows no controls (see " << wayBack << ")";
}

} // namespace
} // namespace velmora
