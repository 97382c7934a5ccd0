// The whole app as a user drives it, for scenario tests: scripts/run (the local stack of relay,
// messaging and web-API stand-ins, a private PipeWire with the synthetic devices, and the app)
// on the process's private Xvfb, clicks and keys from xdotool, screenshots with ffmpeg, and
// the app's log, which is what a test waits for. Where a key is comes from the same widgets
// laid out at the window's size in this process (same fonts, same display).
//
// A fixture derives from it next to ::testing::Test. Threads: main thread; waits run the Qt
// event loop, so clients steered through it (the JavaScript messaging client) keep going.
#pragma once

#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/camera/CameraAudioStatus.h"
#include "Velmora/ui/camera/CameraControlBar.h"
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
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/XvfbApplication.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::test {

class RecordingScenario {
public:
    static constexpr int windowWidth = 1000;
    static constexpr int windowHeight = 680;

    /// Why the scenario cannot run here (a missing program, the media server's port taken);
    /// empty when it can. Makes the process's application on its Xvfb.
    static std::string unavailable()
    {
        for (const char* program : {"Xvfb", "xdotool", "pipewire", "ffmpeg", "ffprobe", "openssl"})
            if (!ChildProcess::available(program)) return std::string(program) + " is not installed (scripts/install-deps)";
        if (!udpPortFree(8890)) return "the media server's port 8890 is taken on this machine";
        std::string why;
        if (!startXvfbApplication(why, 1024, 800)) return why;
        testing::QtTestLoop::runMainQueue();
        return {};
    }

    static std::string readFile(const std::filesystem::path& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    /// Where a child of `root` is, as a point inside the window.
    static QPoint centreOf(QWidget& root, QWidget* child)
    {
        EXPECT_TRUE(child);
        return child ? child->mapTo(&root, child->rect().center()) : QPoint();
    }

    /// The keys of the screens before the camera's, where they are in the window.
    struct EntryKeys {
        QPoint continueKey;      // the permissions screen's Continue
        QPoint shareCameraKey;   // the entry screen's "Share my camera"
        QPoint enterCodeKey;     // and its "Enter a code"
        QPoint introContinueKey; // the quality introduction's Continue
    };
    /// Lays the permissions and entry screens out at the window's size (their settings in
    /// `defaultsFile`) and reads where their keys are.
    static EntryKeys layOutEntryKeys(const std::filesystem::path& defaultsFile)
    {
        EntryKeys keys;
        PermissionsView permissions(PermissionsScreenModel::Dependencies{}, {});
        permissions.resize(windowWidth, windowHeight);
        permissions.show();
        QApplication::processEvents();
        keys.continueKey = centreOf(permissions, permissions.findChild<QWidget*>("continueKey"));

        UserDefaults defaults(defaultsFile);
        FakeKeyring keyring;
        DeviceRecordStore store(keyring);
        DeviceSession::Dependencies sd;
        sd.store = &store;
        sd.defaults = &defaults;
        sd.makeClient = [] { return CameraShareClient::standard(); };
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
        keys.shareCameraKey = centreOf(entry, entry.findChild<QWidget*>("shareCameraKey"));
        keys.enterCodeKey = centreOf(entry, entry.findChild<QWidget*>("enterCodeKey"));
        entry.model().startShare(false); // the quality introduction
        QApplication::processEvents();
        QApplication::processEvents();
        EXPECT_TRUE(entry.sheet());
        keys.introContinueKey = centreOf(entry, entry.findChild<QWidget*>("qualityIntroContinueKey"));
        return keys;
    }

    /// The camera screen over a scripted model at the window's size, to read where its keys
    /// are in the states the app goes through.
    class CameraScreenLayout {
    public:
        CameraScreenLayout(const std::filesystem::path& defaultsFile, const CameraAudioStatus* talkback = nullptr)
            : defaults_(defaultsFile),
              model_(CameraScreenModel::Dependencies{&clock_, [](std::function<void()> work) { work(); }, &services_}),
              view_(model_, parts(talkback))
        {
            model_.onChange = [this] { view_.refresh(); };
            view_.resize(windowWidth, windowHeight);
        }
        ~CameraScreenLayout() { model_.onChange = nullptr; }
        /// Shows the screen in the state `in` (the first call makes it appear).
        void show(const CameraScreenInputs& in)
        {
            if (appeared_) {
                model_.update(in);
            } else {
                model_.appear(in);
                view_.show();
                appeared_ = true;
            }
            QApplication::processEvents();
            QApplication::processEvents();
        }
        QPoint key(ControlBarKey::Role role) { return centreOf(view_, view_.controlBar()->key(role)); }
        CameraScreenView& view() { return view_; }

    private:
        CameraScreenView::Parts parts(const CameraAudioStatus* talkback)
        {
            CameraScreenView::Parts p;
            p.picture = new QWidget;
            p.defaults = &defaults_;
            p.talkbackStatus = talkback;
            return p;
        }

        TestClock clock_;
        FakeCameraScreenServices services_;
        UserDefaults defaults_;
        CameraScreenModel model_;
        CameraScreenView view_;
        bool appeared_ = false;
    };

    /// scripts/run with `extraEnvironment`, its standard output and error in `log`.
    void launch(const std::vector<std::string>& extraEnvironment, const std::string& log = "app.log")
    {
        ChildProcess::Options options;
        options.stdoutPath = (home / log).string();
        options.quiet = false;
        // PIPEWIRE_RUNTIME_DIR as on a machine without PipeWire: scripts/run starts its own.
        options.environment = {"DISPLAY=" + display(), "HOME=" + home.path().string(),
                               "XDG_RUNTIME_DIR=" + runtime().string(), "PIPEWIRE_RUNTIME_DIR=" + runtime().string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_DATA_HOME=" + (home / "data").string(),
                               "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home / "no-bus").string()};
        options.environment.insert(options.environment.end(), extraEnvironment.begin(), extraEnvironment.end());
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        app = std::make_unique<ChildProcess>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", std::string(VELMORA_SOURCE_DIR) + "/scripts/run",
                                     "--no-build"},
            options);
    }
    /// Stops the app (and the stack with it) and keeps its log beside the screenshots, under
    /// the running test's name.
    void quit(const std::string& log = "app.log")
    {
        if (app) app->stop(SIGTERM, std::chrono::seconds(30));
        app.reset();
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string kept = test ? std::string(test->name()) + "-" + log : log;
        std::error_code ignored;
        std::filesystem::copy_file(home / log, screenshots() / kept, std::filesystem::copy_options::overwrite_existing, ignored);
    }

    std::filesystem::path runtime() const { return home / "runtime"; }
    /// A value of the local stack's settings (VELMORA_ABLY_ENDPOINT, VELMORA_ABLY_KEY, ...).
    std::string stackSetting(const std::string& name) const
    {
        std::istringstream lines(readFile(runtime() / "kivo-camera-stack" / "env"));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
        return {};
    }

    /// How often `text` occurs in `log` (the app's by default).
    std::size_t occurrences(const std::string& text, const std::string& log = "app.log") const
    {
        const std::string all = readFile(home / log);
        std::size_t n = 0;
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    /// Runs the event loop until `text` occurs `times` times in `log`, or the limit passes.
    bool waitForLog(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(90), std::size_t times = 1,
                    const std::string& log = "app.log")
    {
        if (testing::QtTestLoop::runUntil([&] { return occurrences(text, log) >= times; }, limit)) return true;
        ADD_FAILURE() << "no \"" << text << "\" (x" << times << ") in " << log << ":\n" << readFile(home / log);
        return false;
    }
    /// Lets `duration` of real time pass with the event loop running (for content, not sync).
    static void pass(std::chrono::milliseconds duration)
    {
        testing::QtTestLoop::runUntil([] { return false; }, duration);
    }

    void xdotool(const std::string& arguments) { runCommand("DISPLAY=" + display() + " xdotool " + arguments); }
    void click(QPoint p)
    {
        xdotool("mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
        pass(std::chrono::milliseconds(300)); // lets the press and release land as separate events
    }
    /// The id of the visible window titled exactly `title`, waiting up to `limit` for it.
    std::string window(const std::string& title, std::chrono::seconds limit = std::chrono::seconds(60))
    {
        std::string id;
        testing::QtTestLoop::runUntil(
            [&] {
                std::istringstream ids(
                    runCommand("DISPLAY=" + display() + " xdotool search --onlyvisible --name " + shellQuote("^" + title + "$"))
                        .output);
                ids >> id;
                return !id.empty();
            },
            limit);
        return id;
    }
    /// A picture of the screen's `width` x `height` top-left corner in the build tree.
    std::filesystem::path screenshot(const std::string& name, int width = windowWidth, int height = windowHeight)
    {
        std::filesystem::create_directories(screenshots());
        const auto file = screenshots() / (name + ".png");
        const auto r = runCommand("ffmpeg -loglevel error -y -f x11grab -draw_mouse 0 -video_size " + std::to_string(width) + "x" +
                                      std::to_string(height) + " -i " + display() + ".0+0,0 -frames:v 1 " +
                                      shellQuote(file.string()),
                                  60, true);
        EXPECT_EQ(r.exitCode, 0) << r.output;
        return file;
    }
    static std::filesystem::path screenshots()
    {
        return std::filesystem::path(VELMORA_BINARY_DIR) / "tests" / "app" / "screenshots";
    }
    static std::string display() { return xvfbDisplay()->display(); }

    TemporaryDirectory home;
    std::unique_ptr<ChildProcess> app;

    /// Whether a UDP port of this network namespace is free (the media server's 8890).
    static bool udpPortFree(int port)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }
};

} // namespace velmora::test
