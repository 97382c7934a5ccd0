// A live share's life through the whole app, as a user meets it (LiveShareScenario: scripts/run's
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
#include "Velmora/app/AppWindow.h"
#include "Velmora/app/CameraApp.h"
#include "tests/app/LiveShareScenario.h"
#include "tests/app/FakeSessionServices.h"
#include "tests/support/ably/JsPuppet.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using namespace scenario;
using json = nlohmann::json;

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

std::int64_t nowMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::size_t occurrences(const std::string& text, const std::string& what, std::size_t from = 0)
{
    std::size_t n = 0;
    for (auto at = text.find(what, from); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class LiveShareLife : public LiveShareScenario {
protected:
    void TearDown() override
    {
        operatorClient.reset();
        kept.push_back("first-again.log");
        LiveShareScenario::TearDown();
        keyring.reset();
    }
    // Runs the Qt loop (the JavaScript client's events arrive on it) until `done` or `limit`.
    bool waitFor(const std::function<bool()>& done, std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string stackFile(const std::string& name) const { return readFile(home / "runtime" / "kivo-camera-stack" / name); }
    std::string stackSetting(const std::string& key) const
    {
        std::smatch m;
        const std::string env = stackFile("env");
        return std::regex_search(env, m, std::regex("(^|\n)" + key + "=([^\n]*)")) ? m[2].str() : std::string();
    }

    std::unique_ptr<test::PrivateKeyring> keyring;
    std::unique_ptr<testing::JsPuppet> operatorClient;
};

// Where "End share and watch" is: the window's question at the window's size, over an app that
// holds a share.
QPoint watchKeyOfTheLinkQuestion(const std::filesystem::path& folder)
{
    LayoutSession layout(folder / "question-defaults.json");
    DeviceSession& session = layout.session;
    test::FakeSessionServices services;
    CameraApp app(session, services, layout.defaults);
    ScreenFactory screens;
    screens.permissions = [](std::function<void()>) { return new QWidget; };
    screens.entry = [](std::optional<std::string>, std::function<void()>) { return new QWidget; };
    screens.camera = [](const ScreenFactory::CameraArguments&) { return new QWidget; };
    screens.viewer = [](const ScreenFactory::ViewerArguments&) { return new QWidget; };
    AppWindow window(app, screens, Clock::system());
    window.resize(windowWidth, windowHeight);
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
    EXPECT_EQ(occurrences(stackFile("webapi.out"), "received end"), 0u);

    // Quit the ordinary way; the local stack (and with it the web-API stand-in) goes too.
    first->stop(SIGTERM, 60s);
    first.reset();
    bool released = false;
    for (int i = 0; i < 300 && !released; ++i) {
        released = udpPortFree(8890);
        if (!released) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(released) << "the local stack outlived the app";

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
    const auto cameraWindow = windows();
    ASSERT_EQ(cameraWindow.size(), 1u);
    ASSERT_FALSE(watchByCode("second.log").empty());

    // The operator joins the camera's channel and is allowed control by a click on "Allow".
    std::smatch room;
    const std::string log = readFile(home / "first.log");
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
    ASSERT_TRUE(waitFor([&] { return op.ready() && cameraPresence(); }, 90s)) << "the operator never saw the camera";
    const std::string sessionID = (*cameraPresence())["data"].value("sessionID", "");
    const auto lease = [&](json data) {
        data["sessionID"] = sessionID;
        data["requestID"] = "req-1";
        data["ts"] = nowMillis();
        return data;
    };
    op.publish(channel, "controller:controlRequest", lease({{"name", "Desk"}}));
    bool allowed = false;
    for (int attempt = 0; attempt < 4 && !allowed; ++attempt) {
        waitFor([] { return false; }, 2s); // the screen reads the controller ten times a second
        screenshot("life-minimise-5-control-question");
        click(allowKey);
        allowed = waitFor([&] { return !op.messages("controller:authResult").empty(); }, 10s);
    }
    ASSERT_TRUE(allowed) << "the click on Allow never reached the camera";
    ASSERT_EQ(op.messages("controller:authResult").back()["approved"], true);

    // A status answer with the camera screen's part (its cameras), control and the stream.
    const auto statusNow = [&](const char* when) {
        op.publish(channel, "controller:heartbeat", lease(json::object()));
        const std::size_t before = op.messages("camera:state").size();
        op.publish(channel, "producer:command", {{"type", "camera:requestStatus"}});
        EXPECT_TRUE(waitFor([&] { return op.messages("camera:state").size() > before; }, 30s)) << when;
        const auto states = op.messages("camera:state");
        if (states.empty()) return;
        const json status = states.back();
        EXPECT_EQ(status.value("controlGranted", false), true) << when;
        EXPECT_EQ(status.value("isStreaming", false), true) << when;
        EXPECT_TRUE(status.contains("availableCameras") && !status["availableCameras"].empty())
            << when << ": the camera screen's handlers are gone";
    };
    statusNow("before minimising");

    const std::string firstBefore = readFile(home / "first.log");
    const std::size_t plays = occurrences(readFile(home / "second.log"), "[KIVO Watch] play ");
    setIconic(cameraWindow[0], true);
    if (HasFatalFailure()) return;
    // The viewer's picture keeps moving while the camera window is minimised.
    waitFor([] { return false; }, 3s);
    const std::string a = screenshot("life-minimise-6-viewer-while-minimised-a", secondWindowTop);
    waitFor([] { return false; }, 1s);
    const std::string b = screenshot("life-minimise-6-viewer-while-minimised-b", secondWindowTop);
    EXPECT_GE(stripedShare(a), 0.15) << "the viewer shows no picture (see " << a << ")";
    EXPECT_NE(QImage(QString::fromStdString(a)), QImage(QString::fromStdString(b))) << "the viewer's picture stood still";
    statusNow("while minimised");

    setIconic(cameraWindow[0], false);
    waitFor([] { return false; }, 2s);
    screenshot("life-minimise-7-camera-restored");
    statusNow("after restoring");
    EXPECT_GE(stripedShare(screenshot("life-minimise-8-viewer-after", secondWindowTop)), 0.15);

    // Nothing was torn down on the camera's side, and the viewer never had to play again.
    const std::string since = readFile(home / "first.log").substr(firstBefore.size());
    for (const char* teardown : {"syncCaptureContext session=nil", "[SRTContribution] stopped", "[Duplex] local teardown",
                                 "[Ably] stopStream"})
        EXPECT_EQ(since.find(teardown), std::string::npos) << "\"" << teardown << "\" while minimised:\n" << since;
    EXPECT_EQ(occurrences(readFile(home / "second.log"), "[KIVO Watch] play "), plays);
    EXPECT_TRUE(op.messages("controller:authResult").size() == 1u) << "control was revoked";
}

TEST_F(LiveShareLife, AWatchLinkWhileLiveAsksAndEndingTellsTheViewer)
{
    const QPoint watchKey = watchKeyOfTheLinkQuestion(home.path());
    goLive("first.log", "life-link-");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(watchByCode("second.log").empty());

    // A later launch hands the link to the running app, which asks first.
    auto later = launch({"velmora-camera://watch/123456"}, "later.log");
    ASSERT_TRUE(waitForLog("first.log", "[App] a later launch handed over a link", 60s));
    later->stop(SIGTERM, 30s);
    std::this_thread::sleep_for(1s);
    screenshot("life-link-5-question");
    EXPECT_EQ(readFile(home / "first.log").find("[CallExit] Stop received"), std::string::npos) << "ended without asking";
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
    std::this_thread::sleep_for(1s);
    const std::string waiting = screenshot("life-link-6-watching-the-code");
    // The code's camera (its own, ended) does not start: the viewer's controls, with Back,
    // come by themselves.
    std::this_thread::sleep_for(7s);
    const std::string wayBack = screenshot("life-link-7-way-back");
    EXPECT_NE(QImage(QString::fromStdString(waiting)), QImage(QString::fromStdString(wayBack)))
        << "the waiting viewer shows no controls (see " << wayBack << ")";
}

} // namespace
} // namespace velmora
