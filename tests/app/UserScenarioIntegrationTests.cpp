// The app as a user meets it on one machine, on a private Xvfb: scripts/run brings up the
// local stack and the window; the permissions screen, then the entry screen; "Share my
// camera" gives a code; a second instance watches it by code and shows the picture with its
// sound; the first ends the share, the second says it ended, and the first's exit fade logs
// its four steps; a link opened with xdg-open reaches the running app. Clicks and keys come
// from xdotool; what each instance logs is what the test waits for. Screenshots of each
// screen go to <build>/tests/app/screenshots/.
//
// Where a button is comes from the same widgets laid out at the window's size in this
// process (same fonts, same display), so the clicks follow the layout.
#include "Velmora/app/AppWindow.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/DeviceRedeemView.h"
#include "Velmora/ui/shell/MacPermissionsView.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/XvfbServer.h"

#include <QApplication>
#include <QDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <regex>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr int windowWidth = 1000;
constexpr int windowHeight = 680;
constexpr int secondWindowTop = 700; // the second instance's window sits below the first

std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool udpPortFree(int port)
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
QPoint centreOf(QWidget& root, const char* name)
{
    auto* child = root.findChild<QWidget*>(name);
    EXPECT_TRUE(child) << name;
    if (!child) return {};
    return child->mapTo(&root, child->rect().center());
}

class UserScenario : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {"Xvfb", "xdotool", "xdg-open", "xdg-mime", "openssl", "pipewire", "ffmpeg"})
            if (!test::ChildProcess::available(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        if (!udpPortFree(8890)) GTEST_SKIP() << "the media server's port 8890 is taken on this machine";
        xvfb = std::make_unique<test::XvfbServer>(1024, 1400);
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
    }

    // The positions of the keys the user presses, from the same widgets at the window's size.
    void layOut()
    {
        MacPermissionsView permissions(PermissionsScreenModel::Dependencies{}, {});
        permissions.resize(windowWidth, windowHeight);
        permissions.show();
        QApplication::processEvents();
        continueKey = centreOf(permissions, "continueKey");

        UserDefaults defaults(home / "layout-defaults.json");
        test::FakeKeyring keyring;
        DeviceRecordStore store(keyring);
        DeviceSession::Dependencies sd;
        sd.store = &store;
        sd.defaults = &defaults;
        sd.makeClient = [&] { return CameraShareClient::standard(); };
        DeviceSession session(sd);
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

        // The stand-in camera screen's keys sit in its bottom corners, 24 points in.
        MidnightKeyButton start("Start", "", MidnightKeyStyle{false, true, MidnightTone::program, false});
        MidnightKeyButton end("End share", "xmark", MidnightKeyStyle{false, false, MidnightTone::warning, false});
        const QSize s = start.sizeHint();
        const QSize e = end.sizeHint();
        startKey = {24 + s.width() / 2, windowHeight - 24 - s.height() / 2};
        endShareKey = {windowWidth - 24 - e.width() / 2, windowHeight - 24 - e.height() / 2};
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
        return {"DISPLAY=" + xvfb->display(), "HOME=" + home.path().string(),
                "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_DATA_HOME=" + (home / "data").string(), "QT_QPA_PLATFORM=xcb",
                // No desktop session bus: no keyring (sessions stay in memory) and no portals.
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
    }
    bool waitForLog(const std::string& log, const std::string& text, std::chrono::seconds limit = 90s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (readFile(home / log).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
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
    void screenshot(const std::string& name, int top = 0)
    {
        const std::string file = screenshots + "/" + name + ".png";
        const auto r = test::runCommand("ffmpeg -loglevel error -y -f x11grab -video_size " + std::to_string(windowWidth) +
                                        "x" + std::to_string(windowHeight) + " -i " + xvfb->display() + ".0+0," +
                                        std::to_string(top) + " -frames:v 1 " + test::shellQuote(file), 60, true);
        EXPECT_EQ(r.exitCode, 0) << r.output;
    }
    std::vector<std::string> windows()
    {
        const auto r = test::runCommand("DISPLAY=" + xvfb->display() + " xdotool search --onlyvisible --name '^KIVO Camera$'");
        std::vector<std::string> ids;
        std::istringstream in(r.output);
        for (std::string id; in >> id;) ids.push_back(id);
        return ids;
    }
    static std::vector<double> fadeTimes(const std::string& log)
    {
        std::vector<double> times;
        const std::regex step(R"(\[CallExit\] (fade requested|black cover reached|main screen selected|main screen revealed) ([0-9.]+))");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), step); it != std::sregex_iterator(); ++it)
            times.push_back(std::stod((*it)[2]));
        return times;
    }

    test::TemporaryDirectory home;
    std::unique_ptr<test::XvfbServer> xvfb;
    std::string screenshots;
    std::unique_ptr<test::ChildProcess> first;
    std::unique_ptr<test::ChildProcess> second;
    QPoint continueKey, shareCameraKey, enterCodeKey, introContinueKey, startKey, endShareKey;
};

TEST_F(UserScenario, ShareWatchByCodeEndAndOpenALink)
{
    first = launch({}, "first.log");
    ASSERT_TRUE(waitForLog("first.log", "[App] window shown", 120s));
    std::this_thread::sleep_for(1s); // the first frame reaches the screen
    screenshot("1-permissions");
    click(continueKey);
    screenshot("2-entry");
    click(shareCameraKey);
    screenshot("3-quality-introduction");
    click(introContinueKey);
    ASSERT_TRUE(waitForLog("first.log", "[Ably] joined room", 120s));
    ASSERT_TRUE(waitForLog("first.log", "[CameraManager] started camera", 60s));
    std::this_thread::sleep_for(1s);
    screenshot("4-camera");
    click(startKey);
    ASSERT_TRUE(waitForLog("first.log", "publish:kivo-camera/acme/cam-a/live", 60s)) << "the camera streams";

    const auto firstWindow = windows();
    ASSERT_EQ(firstWindow.size(), 1u);
    second = launch({"--profile", "viewer"}, "second.log");
    ASSERT_TRUE(waitForLog("second.log", "[App] window shown", 120s));
    std::string secondWindow;
    for (int i = 0; i < 50 && secondWindow.empty(); ++i) {
        for (const auto& id : windows())
            if (id != firstWindow[0]) secondWindow = id;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(secondWindow.empty());
    test::runCommand("DISPLAY=" + xvfb->display() + " xdotool windowmove " + secondWindow + " 0 " +
                     std::to_string(secondWindowTop));
    std::this_thread::sleep_for(1s);
    click(continueKey, secondWindowTop);
    click(enterCodeKey, secondWindowTop);
    type("123456");
    ASSERT_TRUE(waitForLog("second.log", "[Watch] first picture", 120s)) << "the second instance shows the picture";
    EXPECT_TRUE(waitForLog("second.log", "[AudioDecoder] engine STARTED", 30s)) << "and plays the sound";
    std::this_thread::sleep_for(1s);
    screenshot("5-watching", secondWindowTop);

    click(endShareKey);
    ASSERT_TRUE(waitForLog("first.log", "[CallExit] main screen revealed", 60s));
    EXPECT_TRUE(waitForLog("second.log", "[Watch] stream ended", 60s)) << "the viewer shows the end";
    screenshot("6-ended", secondWindowTop);
    screenshot("7-first-after-exit");
    const auto times = fadeTimes(readFile(home / "first.log"));
    ASSERT_EQ(times.size(), 4u) << "the exit fade's four steps, in order";
    // The animations take at least their durations whatever the machine's speed.
    EXPECT_GE(times[1] - times[0], 0.54) << "fade to black 0.55 s";
    EXPECT_GE(times[3] - times[2], 0.54) << "0.1 s pause and 0.45 s reveal";
    EXPECT_LE(times[1], times[2]);
    const std::string firstLog = readFile(home / "first.log");
    EXPECT_LT(firstLog.find("[CallExit] main screen selected"), firstLog.find("[CallExit] root cleanup started", firstLog.find("[CallExit] black cover reached")))
        << "the clean-up follows the switch";

    // A link the desktop opens reaches the running (first) app, which watches the code.
    const auto applications = home / "data" / "applications";
    std::filesystem::create_directories(applications);
    {
        std::string entry = readFile(std::string(VELMORA_SOURCE_DIR) + "/packaging/kivo-camera.desktop");
        entry = std::regex_replace(entry, std::regex("Exec=kivo-camera"), "Exec=" + std::string(VELMORA_BINARY_DIR) + "/bin/kivo-camera");
        std::ofstream(applications / "kivo-camera.desktop") << entry;
    }
    std::string env;
    for (const auto& e : environment()) env += test::shellQuote(e) + " ";
    auto r = test::runCommand("env " + env + "xdg-mime default kivo-camera.desktop x-scheme-handler/velmora-camera", 30, true);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = test::runCommand("env " + env + "xdg-open velmora-camera://watch/123456", 60, true);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(waitForLog("first.log", "[App] a later launch handed over a link", 30s));
    const auto readsAfterLink = [&] {
        const std::string log = readFile(home / "first.log");
        const auto handed = log.find("[App] a later launch handed over a link");
        return handed != std::string::npos && log.find("streamID=read:kivo-camera/acme/cam-a/live", handed) != std::string::npos;
    };
    for (int i = 0; i < 300 && !readsAfterLink(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(readsAfterLink()) << "the running app watches the linked code";
    screenshot("8-link-opened");
    EXPECT_EQ(windows().size(), 2u) << "the launch that carried the link has gone";
}

} // namespace
} // namespace velmora
