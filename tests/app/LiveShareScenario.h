// The whole app as a user meets it on one machine, on a private Xvfb: scripts/run brings up the
// local stack (relay, messaging and web-API stand-ins, a private PipeWire with the synthetic
// devices) and the window; clicks and keys come from xdotool, and what each instance logs is
// what a test waits for. Screenshots go to <build>/tests/app/screenshots/.
//
// Where a key is comes from the same widgets laid out at the window's size in this process
// (same fonts, same display), so the clicks follow the layout; the camera screen's keys come
// from its view over a model in the states the app goes through.
//
// Header-only: the fixture of the scenario test programs (LiveShareScenario), with the journeys
// they share (going live, watching by code from a second instance).
#pragma once

#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraScreenAlert.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/DeviceRedeemView.h"
#include "Velmora/ui/shell/PermissionsView.h"
#include "base/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XvfbServer.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <QApplication>
#include <QImage>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::scenario {

using namespace std::chrono_literals;

constexpr int windowWidth = 1000;
constexpr int windowHeight = 680;
constexpr int secondWindowTop = 700; // the second instance's window sits below the first

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool udpPortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Where a named child of `root` is, as a point inside the window.
inline QPoint centreOf(QWidget& root, const char* name)
{
    auto* child = root.findChild<QWidget*>(name);
    EXPECT_TRUE(child) << name;
    if (!child) return {};
    return child->mapTo(&root, child->rect().center());
}

inline QPoint centreOf(QWidget& root, QWidget* child)
{
    EXPECT_TRUE(child);
    if (!child) return {};
    return child->mapTo(&root, child->rect().center());
}

// The share of side-by-side pixel pairs in a screenshot's middle whose grey levels differ
// sharply: the synthetic camera's fine diagonal stripes make about a third of them, a dark
// screen with a few words a few in a hundred.
inline double stripedShare(const std::string& png)
{
    const QImage image = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull()) return 0;
    const QRect middle(image.width() / 5, image.height() / 5, image.width() * 3 / 5, image.height() * 3 / 5);
    double pairs = 0, sharp = 0;
    for (int y = middle.top(); y <= middle.bottom(); ++y) {
        const uchar* line = image.constScanLine(y);
        for (int x = middle.left(); x < middle.right(); ++x, ++pairs)
            if (std::abs(int(line[x + 1]) - int(line[x])) > 24) ++sharp;
    }
    return sharp / pairs;
}

// A device session over a keyring in memory, for laying out the screens that read one.
struct LayoutSession {
    explicit LayoutSession(const std::filesystem::path& settings) : defaults(settings) {}
    UserDefaults defaults;
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    DeviceSession session{DeviceSession::Dependencies{&store, &defaults, [] { return CameraShareClient::standard(); }, {}, &Clock::system()}};
};

class LiveShareScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "xdotool", "xdg-open", "xdg-mime", "openssl", "pipewire", "pw-record", "ffmpeg"})
            if (!test::ChildProcess::available(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        if (!udpPortFree(8890)) GTEST_SKIP() << "the media server's port 8890 is taken on this machine";
        // One display for the test program: its Qt application stays connected to it.
        static std::unique_ptr<test::XvfbServer> display = std::make_unique<test::XvfbServer>(1024, 1400);
        xvfb = display.get();
        ASSERT_TRUE(xvfb->ok()) << xvfb->failure();
        qputenv("DISPLAY", QByteArray::fromStdString(xvfb->display()));
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "user-scenario";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) new QApplication(argc, argv);
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        screenshots = std::string(VELMORA_BINARY_DIR) + "/tests/app/screenshots";
        std::filesystem::create_directories(screenshots);
        layOut();
    }
    void TearDown() override
    {
        if (second) second->stop(SIGTERM, 30s);
        if (first) first->stop(SIGTERM, 30s);
        // What the instances logged stays beside the screenshots.
        for (const std::string& file : kept) {
            std::error_code ignored;
            std::filesystem::copy_file(home / file, screenshots + "/" + file, std::filesystem::copy_options::overwrite_existing,
                                       ignored);
        }
    }

    // The positions of the keys the user presses, from the same widgets at the window's size.
    void layOut()
    {
        PermissionsView permissions(PermissionsScreenModel::Dependencies{}, {});
        permissions.resize(windowWidth, windowHeight);
        permissions.show();
        QApplication::processEvents();
        continueKey = centreOf(permissions, "continueKey");

        LayoutSession layoutSession(home / "layout-defaults.json");
        UserDefaults& defaults = layoutSession.defaults;
        DeviceSession& session = layoutSession.session;
        DeviceRedeemView::Dependencies d;
        d.redeem.session = &session;
        d.redeem.defaults = &defaults;
        d.redeem.createShare = [](const std::string&, auto) {};
        d.settings.defaults = &defaults;
        DeviceRedeemView entry(d, std::nullopt);
        entry.resize(windowWidth, windowHeight);
        entry.show();
        QApplication::processEvents();
        shareCameraKey = centreOf(entry, "shareCameraKey");
        enterCodeKey = centreOf(entry, "enterCodeKey");
        entry.model().startShare(false); // the quality introduction
        QApplication::processEvents();
        QApplication::processEvents();
        ASSERT_TRUE(entry.sheet());
        introContinueKey = centreOf(entry, "qualityIntroContinueKey");

        // The camera screen's control bar: Start while the share is ready, Stop once it is live.
        TestClock clock;
        test::FakeCameraScreenServices services;
        CameraScreenModel model(CameraScreenModel::Dependencies{&clock, [](std::function<void()> work) { work(); }, &services});
        CameraScreenView::Parts parts;
        parts.picture = new QWidget;
        parts.defaults = &defaults;
        CameraScreenView camera(model, parts);
        model.onChange = [&] { camera.refresh(); };
        camera.resize(windowWidth, windowHeight);
        CameraScreenInputs in;
        in.record = test::openShareRecord();
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        in.studioTakeAvailable = true; // the app's studio takes: the bar holds the record key
        model.appear(in);
        camera.show();
        QApplication::processEvents();
        startKey = centreOf(camera, camera.controlBar()->key(ControlBarKey::Role::start));
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        model.update(in);
        QApplication::processEvents();
        QApplication::processEvents();
        stopKey = centreOf(camera, camera.controlBar()->key(ControlBarKey::Role::stop));
        // The remote-control question's "Allow".
        in.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-1", "operator", "conn", "Desk"};
        model.update(in);
        QApplication::processEvents();
        ASSERT_TRUE(camera.controlAlert());
        allowKey = centreOf(camera, camera.controlAlert()->acceptKey());
        // Above the share-code card and the control bar: a click here only brings the chrome back.
        pictureSpot = {windowWidth / 2, windowHeight / 4};
        model.onChange = nullptr;
    }

    std::unique_ptr<test::ChildProcess> launch(const std::vector<std::string>& arguments, const std::string& log)
    {
        std::vector<std::string> argv{std::string(VELMORA_SOURCE_DIR) + "/scripts/run", "--no-build"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test::ChildProcess::Options options;
        options.stdoutPath = (home / log).string();
        options.quiet = false;
        options.environment = environment();
        // Standard error too: the app's log lines and the script's notes.
        auto wrapped = std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return std::make_unique<test::ChildProcess>(wrapped, options);
    }
    std::vector<std::string> environment() const
    {
        // PIPEWIRE_RUNTIME_DIR as on a machine without PipeWire: scripts/run starts its own.
        return {"DISPLAY=" + xvfb->display(), "HOME=" + home.path().string(),
                "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "PIPEWIRE_RUNTIME_DIR=" + (home / "runtime").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_DATA_HOME=" + (home / "data").string(), "QT_QPA_PLATFORM=xcb",
                // Without a bus of the test's: no keyring (sessions stay in memory) and no portals.
                "DBUS_SESSION_BUS_ADDRESS=" + (sessionBus.empty() ? "unix:path=" + (home / "no-bus").string() : sessionBus)};
    }
    bool logHas(const std::string& log, const std::string& text, std::chrono::seconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (readFile(home / log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    bool waitForLog(const std::string& log, const std::string& text, std::chrono::seconds limit = 90s)
    {
        if (logHas(log, text, limit)) return true;
        ADD_FAILURE() << "no \"" << text << "\" in " << log << ":\n" << readFile(home / log);
        return false;
    }
    void click(QPoint p, int top = 0)
    {
        test::runCommand("DISPLAY=" + xvfb->display() + " xdotool mousemove " + std::to_string(p.x()) + " " +
                         std::to_string(p.y() + top) + " click 1");
        std::this_thread::sleep_for(300ms); // lets the press and release land as separate events
    }
    void type(const std::string& text)
    {
        test::runCommand("DISPLAY=" + xvfb->display() + " xdotool type --delay 60 " + test::shellQuote(text));
    }
    std::string screenshot(const std::string& name, int top = 0)
    {
        const std::string file = screenshots + "/" + name + ".png";
        const auto r = test::runCommand("ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size " + std::to_string(windowWidth) +
                                        "x" + std::to_string(windowHeight) + " -i " + xvfb->display() + ".0+0," +
                                        std::to_string(top) + " -frames:v 1 " + test::shellQuote(file), 60, true);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return file;
    }
    std::vector<std::string> windows()
    {
        const auto r = test::runCommand("DISPLAY=" + xvfb->display() + " xdotool search --onlyvisible --name '^KIVO Camera$'");
        std::vector<std::string> ids;
        std::istringstream in(r.output);
        for (std::string id; in >> id;) ids.push_back(id);
        return ids;
    }

    // The first instance from its permissions screen to live: "Share my camera", the quality
    // introduction, then Start once the camera screen has read that the capture is ready.
    // Screenshots named `shots` + the step, when `shots` is given.
    void goLive(const std::string& log, const std::optional<std::string>& shots = std::nullopt)
    {
        first = launch({}, log);
        ASSERT_TRUE(waitForLog(log, "[App] window shown", 120s));
        std::this_thread::sleep_for(1s); // the first frame reaches the screen
        if (shots) screenshot(*shots + "1-permissions");
        click(continueKey);
        if (shots) screenshot(*shots + "2-entry");
        click(shareCameraKey);
        if (shots) screenshot(*shots + "3-quality-introduction");
        click(introContinueKey);
        ASSERT_TRUE(waitForLog(log, "[Ably] joined room", 120s));
        ASSERT_TRUE(waitForLog(log, "[CameraManager] started camera", 60s));
        // The camera screen is on show once the capture fan-out runs on the camera.
        ASSERT_TRUE(waitForLog(log, "[CaptureCoordinator] installOutputs", 60s));
        std::this_thread::sleep_for(1s); // the screen reads the controller ten times a second
        if (shots) screenshot(*shots + "4-camera");
        // Start counts only once the screen has read that the capture is ready; until then the
        // key does nothing, and the bar (and so the key's place) stays as it was.
        bool started = false;
        for (int attempt = 0; attempt < 4 && !started; ++attempt) {
            click(startKey);
            started = logHas(log, "[Ably] SRT stream started", 15s);
        }
        ASSERT_TRUE(started) << readFile(home / log);
        ASSERT_TRUE(waitForLog(log, "publish:kivo-camera/acme/cam-a/live", 60s)) << "the camera streams";
    }
    // A second instance (its own profile, its window below the first's) watches the code; its
    // window's id.
    std::string watchByCode(const std::string& log)
    {
        const auto firstWindow = windows();
        EXPECT_EQ(firstWindow.size(), 1u);
        if (firstWindow.size() != 1) return {};
        second = launch({"--profile", "viewer"}, log);
        if (!waitForLog(log, "[App] window shown", 120s)) return {};
        std::string secondWindow;
        for (int i = 0; i < 50 && secondWindow.empty(); ++i) {
            for (const auto& id : windows())
                if (id != firstWindow[0]) secondWindow = id;
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_FALSE(secondWindow.empty());
        if (secondWindow.empty()) return {};
        test::runCommand("DISPLAY=" + xvfb->display() + " xdotool windowmove " + secondWindow + " 0 " +
                         std::to_string(secondWindowTop));
        std::this_thread::sleep_for(1s);
        click(continueKey, secondWindowTop);
        click(enterCodeKey, secondWindowTop);
        type("123456");
        EXPECT_TRUE(waitForLog(log, "[KIVO Watch] play kivo-camera/acme/cam-a/live", 120s))
            << "the viewer screen plays the code's stream";
        return secondWindow;
    }

    test::TemporaryDirectory home;
    test::XvfbServer* xvfb = nullptr;
    std::string screenshots;
    /// The session bus the app gets (a test's private keyring); none by default.
    std::string sessionBus;
    /// Files of `home` copied beside the screenshots at the end.
    std::vector<std::string> kept{"first.log", "second.log"};
    std::unique_ptr<test::ChildProcess> first;
    std::unique_ptr<test::ChildProcess> second;
    QPoint continueKey, shareCameraKey, enterCodeKey, introContinueKey, startKey, stopKey, pictureSpot, allowKey;
};

} // namespace velmora::scenario
