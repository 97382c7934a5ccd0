// The whole app on a private Xvfb, as the scenario tests of tests/app/ run it: scripts/run
// brings up the local stack (relay, messaging and web-API stand-ins, a private PipeWire with
// the synthetic devices) and the window; clicks and keys come from xdotool, and what the app
// logs is what a test waits for. Each scenario's stack takes free ports (its relay too, through
// scripts/run --free-ingest-port), so scenarios run side by side. Screenshots go to <build>/tests/app/screenshots/<folder>/.
// Where a key is comes from the same widgets laid out at the window's size in this process
// (same fonts, same display).
//
// Threads: main thread. Waits run the Qt event loop, so clients steered through it (the
// JavaScript messaging client) keep going.
#pragma once

#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraAudioStatus.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraScreenAlert.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/DeviceRedeemView.h"
#include "Velmora/ui/shell/PermissionsView.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/camera/ReadTextFile.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/XvfbApplication.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <QApplication>
#include <QImage>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::test {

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

// Where a child of `root` is, as a point inside the window.
inline QPoint centreOf(QWidget& root, QWidget* child)
{
    EXPECT_TRUE(child);
    if (!child) return {};
    return child->mapTo(&root, child->rect().center());
}

inline QPoint centreOf(QWidget& root, const char* name)
{
    auto* child = root.findChild<QWidget*>(name);
    EXPECT_TRUE(child) << name;
    return centreOf(root, child);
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

// The sound of a media file as 48 kHz mono samples (decoded by ffmpeg through `raw`).
inline std::vector<std::int16_t> monoSamples(const std::filesystem::path& media, const std::filesystem::path& raw)
{
    const auto r = runCommand("ffmpeg -loglevel error -y -i " + shellQuote(media.string()) + " -vn -f s16le -ac 1 -ar 48000 " +
                              shellQuote(raw.string()), 60, true);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const std::string bytes = readTextFile(raw);
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// The entry screens' keys at the window's size: the permissions screen's "Continue", the entry
// screen's choices and the quality introduction's "Continue" (opened for a camera or a
// screen share).
struct EntryKeys {
    QPoint continueKey, shareCameraKey, shareScreenKey, enterCodeKey, introContinueKey;
};

// A device session over a keyring in memory, for laying out the screens that read one.
struct LayoutSession {
    explicit LayoutSession(const std::filesystem::path& settings) : defaults(settings) {}
    UserDefaults defaults;
    FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    DeviceSession session{DeviceSession::Dependencies{&store, &defaults, [] { return CameraShareClient::standard(); }, {}, &Clock::system()}};
};

inline EntryKeys layOutEntryKeys(int width, int height, const std::filesystem::path& defaultsFile, bool screenShare)
{
    EntryKeys keys;
    PermissionsView permissions(PermissionsScreenModel::Dependencies{}, {});
    permissions.resize(width, height);
    permissions.show();
    QApplication::processEvents();
    keys.continueKey = centreOf(permissions, "continueKey");

    LayoutSession layout(defaultsFile);
    DeviceRedeemView::Dependencies d;
    d.redeem.session = &layout.session;
    d.redeem.defaults = &layout.defaults;
    d.redeem.createShare = [](const std::string&, auto) {};
    d.settings.defaults = &layout.defaults;
    DeviceRedeemView entry(d, std::nullopt);
    entry.resize(width, height);
    entry.show();
    QApplication::processEvents();
    keys.shareCameraKey = centreOf(entry, "shareCameraKey");
    keys.shareScreenKey = centreOf(entry, "shareScreenKey");
    keys.enterCodeKey = centreOf(entry, "enterCodeKey");
    entry.model().startShare(screenShare); // the quality introduction
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(entry.sheet());
    keys.introContinueKey = centreOf(entry, "qualityIntroContinueKey");
    return keys;
}

// The camera screen at the window's size over a model put in the states the app goes
// through, for where its keys are; with the screen as source when `screen` is given, and
// `talkback` as talkback's status line when given.
class CameraScreenLayout {
public:
    CameraScreenLayout(int width, int height, UserDefaults& defaults, std::shared_ptr<ScreenCapture> screen = nullptr,
                       const CameraAudioStatus* talkback = nullptr)
    {
        CameraScreenView::Parts parts;
        parts.picture = new QWidget;
        parts.defaults = &defaults;
        parts.screenCapture = std::move(screen);
        parts.talkbackStatus = talkback;
        view_ = std::make_unique<CameraScreenView>(model_, parts);
        model_.onChange = [this] { view_->refresh(); };
        view_->resize(width, height);
    }
    ~CameraScreenLayout() { model_.onChange = nullptr; }

    /// Puts the screen in the state `in` (an open share with the app's studio takes) and
    /// lays it out.
    CameraScreenView& show(CameraScreenInputs in)
    {
        in.record = openShareRecord();
        in.studioTakeAvailable = true; // the app's studio takes: the bar holds the record key
        if (appeared_) {
            model_.update(in);
        } else {
            model_.appear(in);
            view_->show();
            appeared_ = true;
        }
        QApplication::processEvents();
        QApplication::processEvents();
        return *view_;
    }
    QPoint key(ControlBarKey::Role role) { return centreOf(*view_, view_->controlBar()->key(role)); }
    CameraScreenView& view() { return *view_; }

private:
    TestClock clock_;
    FakeCameraScreenServices services_;
    CameraScreenModel model_{CameraScreenModel::Dependencies{&clock_, [](std::function<void()> work) { work(); }, &services_}};
    std::unique_ptr<CameraScreenView> view_;
    bool appeared_ = false;
};

// The camera screen's keys for a camera share at the window's size: Start while the share is
// ready, Stop once it is live, and the remote-control question's "Allow" (none when the
// question did not show).
struct ShareKeys {
    QPoint startKey, stopKey;
    std::optional<QPoint> allowKey;
};

inline ShareKeys layOutShareKeys(int width, int height, const std::filesystem::path& defaultsFile)
{
    ShareKeys keys;
    UserDefaults defaults(defaultsFile);
    CameraScreenLayout camera(width, height, defaults);
    CameraScreenInputs in;
    in.sharingState = CameraSharingState::ready;
    in.isCaptureReady = true;
    camera.show(in);
    keys.startKey = camera.key(ControlBarKey::Role::start);
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    camera.show(in);
    keys.stopKey = camera.key(ControlBarKey::Role::stop);
    in.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-1", "operator", "conn", "Desk"};
    camera.show(in);
    if (auto* alert = camera.view().controlAlert()) keys.allowKey = centreOf(camera.view(), alert->acceptKey());
    return keys;
}

class AppScenario : public ::testing::Test {
protected:
    static constexpr int windowWidth = 1000;
    static constexpr int windowHeight = 680;
    static constexpr int secondWindowTop = 700; // a second instance's window sits below the first

    /// Skips without the programs the scenario needs; else starts the process's Xvfb (`displayWidth` x `height`, kept for every test of the
    /// program) and this process's Qt on it (for laying out the same widgets).
    void startDisplay(const std::vector<const char*>& programs, const std::string& folder, int height = 1400)
    {
        for (const char* program : programs)
            if (!ChildProcess::available(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
        std::string why;
        ASSERT_TRUE(startXvfbApplication(why, displayWidth, height)) << why;
        testing::QtTestLoop::runMainQueue();
        displayHeight = height;
        std::filesystem::create_directories(home / "runtime");
        std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
        screenshots = std::string(VELMORA_BINARY_DIR) + "/tests/app/screenshots/" + folder;
        std::filesystem::create_directories(screenshots);
    }
    static std::string display() { return xvfbDisplay()->display(); }

    /// scripts/run with `arguments` (and `extraEnvironment`), its standard output and error in
    /// `log` in the test's home.
    std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& arguments, const std::string& log,
                                         const std::vector<std::string>& extraEnvironment = {})
    {
        std::vector<std::string> argv{std::string(VELMORA_SOURCE_DIR) + "/scripts/run", "--no-build", "--free-ingest-port"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess::Options options;
        options.stdoutPath = (home / log).string();
        options.quiet = false;
        options.environment = environment();
        options.environment.insert(options.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        // Standard error too: the app's log lines and the script's notes.
        auto wrapped = std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        return std::make_unique<ChildProcess>(wrapped, options);
    }
    std::vector<std::string> environment() const
    {
        // PIPEWIRE_RUNTIME_DIR as on a machine without PipeWire: scripts/run starts its own.
        return {"DISPLAY=" + display(), "HOME=" + home.path().string(),
                "XDG_RUNTIME_DIR=" + (home / "runtime").string(), "PIPEWIRE_RUNTIME_DIR=" + (home / "runtime").string(),
                "XDG_CONFIG_HOME=" + (home / "config").string(),
                "XDG_DATA_HOME=" + (home / "data").string(), "QT_QPA_PLATFORM=xcb",
                // Without a bus of the test's: no keyring (sessions stay in memory) and no portals.
                "DBUS_SESSION_BUS_ADDRESS=" + (sessionBus.empty() ? "unix:path=" + (home / "no-bus").string() : sessionBus)};
    }
    /// Where the keys of a camera share are at the window's size: the entry screens' and the
    /// camera screen's (Start, Stop and the remote-control question's "Allow").
    void layOutCameraShareKeys()
    {
        const EntryKeys entry = layOutEntryKeys(windowWidth, windowHeight, home / "layout-defaults.json", false);
        continueKey = entry.continueKey;
        shareCameraKey = entry.shareCameraKey;
        enterCodeKey = entry.enterCodeKey;
        introContinueKey = entry.introContinueKey;
        const ShareKeys share = layOutShareKeys(windowWidth, windowHeight, home / "layout-defaults.json");
        startKey = share.startKey;
        stopKey = share.stopKey;
        allowKey = share.allowKey;
    }

    /// The steps to a camera share, as a user takes them: scripts/run with `environment` added
    /// (into `app`, its output in `log`), the window shown, the permissions screen's Continue
    /// (at a `firstStart` only), "Share my camera", the quality introduction's Continue, and
    /// the share's room joined; screenshots of each screen named `shots` + the step
    /// ("1-permissions", "2-entry", "3-quality-introduction") when given. Keys as
    /// layOutCameraShareKeys() found them; call it under ASSERT_NO_FATAL_FAILURE.
    void reachACameraShare(std::unique_ptr<ChildProcess>& app, const std::string& log,
                           const std::vector<std::string>& environment = {}, bool firstStart = true,
                           const std::optional<std::string>& shots = std::nullopt)
    {
        app = launch({}, log, environment);
        ASSERT_NO_FATAL_FAILURE(reachACameraShareOnceLaunched(log, firstStart, shots));
    }
    /// The same steps for an app already launched.
    void reachACameraShareOnceLaunched(const std::string& log, bool firstStart = true,
                                       const std::optional<std::string>& shots = std::nullopt)
    {
        ASSERT_TRUE(waitForLog(log, "[App] window shown", std::chrono::seconds(120)));
        relayPort(); // known for relayPortReleased() after the stack ends
        pass(std::chrono::seconds(1)); // the first frame reaches the screen
        const auto shot = [&](const char* step) {
            if (shots) screenshot(*shots + step);
        };
        if (firstStart) {
            shot("1-permissions");
            click(continueKey);
        }
        shot("2-entry");
        click(shareCameraKey);
        shot("3-quality-introduction");
        click(introContinueKey);
        ASSERT_TRUE(waitForLog(log, "[Ably] joined room: ", std::chrono::seconds(120)));
    }

    /// A file of the local stack scripts/run keeps in the runtime folder.
    std::string stackFile(const std::string& name) const
    {
        return readTextFile(home / "runtime" / "kivo-camera-stack" / name);
    }
    /// The private PipeWire scripts/run started (empty when it started none).
    std::string privatePipeWire() const
    {
        std::string dir = stackFile("pipewire-dir");
        while (!dir.empty() && dir.back() == '\n') dir.pop_back();
        return dir;
    }
    /// How many clients of the stack's private PipeWire each running `binary` process holds
    /// (process id -> clients), read with pw-dump; empty when there is no private PipeWire.
    std::map<int, int> pipeWireClientsOf(const std::string& binary) const
    {
        std::map<int, int> clients;
        const std::string pipewire = privatePipeWire();
        if (pipewire.empty()) return clients;
        const auto dump = runCommand("PIPEWIRE_RUNTIME_DIR='" + pipewire + "' pw-dump", 30);
        const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
        if (!objects.is_array()) return clients;
        for (const auto& object : objects) {
            if (object.value("type", "") != "PipeWire:Interface:Client") continue;
            const auto props = object.value("info", nlohmann::json::object()).value("props", nlohmann::json::object());
            if (props.value("application.process.binary", "") != binary) continue;
            const auto pid = props.value("application.process.id", nlohmann::json());
            // The daemon writes the id as a string or a number, depending on who set it.
            const int id = pid.is_string() ? std::atoi(pid.get<std::string>().c_str()) : pid.is_number() ? pid.get<int>() : 0;
            ++clients[id];
        }
        return clients;
    }
    /// A value of the local stack's settings (VELMORA_ABLY_ENDPOINT, VELMORA_ABLY_KEY, ...).
    std::string stackSetting(const std::string& name) const
    {
        std::istringstream lines(stackFile("env"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
        return {};
    }
    /// The SRT port of the relay of the stack running now (0 when none runs); kept once read,
    /// so that a test can tell after the stack ended that the port was let go.
    int relayPort()
    {
        if (const int port = std::atoi(stackSetting("VELMORA_INGEST_PORT").c_str()); port > 0) lastRelayPort = port;
        return lastRelayPort;
    }
    /// Whether the port of the last stack's relay is free within `limit` (the stack ended).
    bool relayPortReleased(std::chrono::seconds limit)
    {
        const int port = lastRelayPort;
        if (port <= 0) {
            ADD_FAILURE() << "the relay's port was never read while its stack ran";
            return false;
        }
        return waitUntil([port] { return udpPortFree(port); }, limit);
    }
    /// The address a reader of the relay's `path` opens.
    std::string relayReadURL(const std::string& path) { return "srt://127.0.0.1:" + std::to_string(relayPort()) + "?streamid=read:" + path; }

    /// Copies `file` of the test's home beside the screenshots, as `as` (its own name by
    /// default); nothing when the display never started.
    void keep(const std::string& file, const std::string& as = {})
    {
        if (screenshots.empty()) return;
        std::error_code ignored;
        std::filesystem::copy_file(home / file, std::filesystem::path(screenshots) / (as.empty() ? file : as),
                                   std::filesystem::copy_options::overwrite_existing, ignored);
    }

    /// How often `text` occurs in `log`.
    std::size_t occurrences(const std::string& log, const std::string& text) const
    {
        const std::string all = readTextFile(home / log);
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    /// Runs the event loop (clients steered through it keep going) until `done()` holds or
    /// `limit` passes, asking ten times a second (it reads files or runs programs).
    static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        auto next = std::chrono::steady_clock::now();
        return testing::QtTestLoop::runUntil(
            [&] {
                if (std::chrono::steady_clock::now() < next) return false;
                next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                return done();
            },
            limit);
    }
    /// Whether `text` occurs `times` times in `log` within `limit`.
    bool logHas(const std::string& log, const std::string& text, std::chrono::milliseconds limit, std::size_t times = 1)
    {
        return waitUntil([&] { return occurrences(log, text) >= times; }, limit);
    }
    bool waitForLog(const std::string& log, const std::string& text, std::chrono::seconds limit = std::chrono::seconds(90),
                    std::size_t times = 1)
    {
        if (logHas(log, text, limit, times)) return true;
        ADD_FAILURE() << "no \"" << text << "\" (x" << times << ") in " << log << ":\n" << readTextFile(home / log);
        return false;
    }
    /// Lets `duration` of real time pass with the event loop running (for content, not sync).
    static void pass(std::chrono::milliseconds duration)
    {
        testing::QtTestLoop::runUntil([] { return false; }, duration);
    }
    /// The save panel the app opens for a finished clip: the user types where it goes (on a
    /// display 1024 x 800, where the panel's file list and name field were found).
    void saveAs(const std::filesystem::path& file, const std::string& shot, const std::string& log = "app.log")
    {
        const std::string panel = window("Save Recording");
        ASSERT_FALSE(panel.empty()) << "no save panel:\n" << readTextFile(home / log);
        xdotool("windowmove " + panel + " 0 0");
        // Keys count once the panel is drawn: its file list (white where the camera's
        // picture has stripes) fills the square at 200, 200.
        const auto drawn = [&] {
            const QImage picture(QString::fromStdString(screenshot(shot, 0, 1024, 800)));
            for (int y = 190; y < 210; ++y)
                for (int x = 190; x < 210; ++x)
                    if (qGray(picture.pixel(x, y)) < 230) return false;
            return true;
        };
        ASSERT_TRUE(testing::QtTestLoop::runUntil(drawn, std::chrono::seconds(60))) << "the save panel never showed at the top left";
        // The file name field, where Qt's dialog puts it at its first size.
        click({300, 358});
        // Keys go to the focused panel through the X server's test device, press and release
        // alike. Aimed with --window, xdotool picks the way per event: Return's press reaches
        // the focused panel, the panel closes on it, and the release is sent to the closed
        // window instead, so the server holds Return down and repeats it into the app (the
        // next save panel takes its default name at once).
        const auto focus = test::runCommand("DISPLAY=" + display() + " xdotool windowfocus --sync " + panel, 30, true);
        ASSERT_EQ(focus.exitCode, 0) << "the save panel never took the keyboard: " << focus.output;
        xdotool("key ctrl+a");
        xdotool("type --delay 20 " + test::shellQuote(file.string()));
        pass(std::chrono::milliseconds(500));
        screenshot(shot + "-typed", 0, 1024, 800);
        xdotool("key Return");
    }
    void xdotool(const std::string& arguments)
    {
        runCommand("DISPLAY=" + display() + " xdotool " + arguments);
    }
    void click(QPoint p, int top = 0)
    {
        xdotool("mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y() + top) + " click 1");
        pass(std::chrono::milliseconds(300)); // the press and release land as separate events
    }
    /// Clicks `p` until `log` holds `text` once more than before the first click: a click the
    /// app was not ready for, or one a busy X server lost, is clicked again after a while, as a
    /// user would. A line an earlier press already logged (a second take's "take started")
    /// never counts for this one.
    bool clickUntilLogged(QPoint p, const std::string& log, const std::string& text, int attempts = 4,
                          std::chrono::seconds each = std::chrono::seconds(15))
    {
        const std::size_t before = occurrences(log, text);
        for (int attempt = 0; attempt < attempts; ++attempt) {
            click(p);
            if (logHas(log, text, each, before + 1)) return true;
        }
        return false;
    }
    void type(const std::string& text) { xdotool("type --delay 60 " + shellQuote(text)); }
    /// The visible windows whose name matches `pattern` (xdotool's regular expression).
    std::vector<std::string> windowsNamed(const std::string& pattern)
    {
        const auto r = runCommand("DISPLAY=" + display() + " xdotool search --onlyvisible --name " + shellQuote(pattern));
        std::vector<std::string> ids;
        std::istringstream in(r.output);
        for (std::string id; in >> id;) ids.push_back(id);
        return ids;
    }
    /// The app's visible windows.
    std::vector<std::string> appWindows() { return windowsNamed("^KIVO Camera$"); }
    /// The app's window other than `first` (a second instance's), once it shows (none within
    /// `limit`), moved below the first to `secondWindowTop`.
    std::string secondWindowBelow(const std::string& first, std::chrono::seconds limit = std::chrono::seconds(30))
    {
        std::string second;
        waitUntil(
            [&] {
                for (const auto& id : appWindows())
                    if (id != first) second = id;
                return !second.empty();
            },
            limit);
        if (!second.empty()) xdotool("windowmove " + second + " 0 " + std::to_string(secondWindowTop));
        return second;
    }
    /// The id of the visible window titled exactly `title`, waiting up to `limit` for it.
    std::string window(const std::string& title, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::vector<std::string> ids;
        waitUntil(
            [&] {
                ids = windowsNamed("^" + title + "$");
                return !ids.empty();
            },
            limit);
        return ids.empty() ? std::string() : ids.front();
    }
    /// A picture of the display's `width` x `height` area from (0, `top`) in the build tree.
    std::string screenshot(const std::string& name, int top = 0, int width = windowWidth, int height = windowHeight)
    {
        const std::string file = screenshots + "/" + name + ".png";
        const auto r = runCommand("ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size " + std::to_string(width) +
                                  "x" + std::to_string(height) + " -i " + display() + ".0+0," +
                                  std::to_string(top) + " -frames:v 1 " + shellQuote(file), 60, true);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return file;
    }

    static constexpr int displayWidth = 1024;
    int displayHeight = 0; // as startDisplay made it
    int lastRelayPort = 0; // as relayPort() last read it
    TemporaryDirectory home;
    std::string screenshots;
    /// The session bus the app gets (a test's private keyring); none by default.
    std::string sessionBus;
    /// As layOutCameraShareKeys found them.
    QPoint continueKey, shareCameraKey, enterCodeKey, introContinueKey, startKey, stopKey;
    std::optional<QPoint> allowKey;
};

} // namespace velmora::test
