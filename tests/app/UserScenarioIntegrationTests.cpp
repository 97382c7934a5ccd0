// The app as a user meets it on one machine, on a private Xvfb: scripts/run brings up the
// local stack and the window; the permissions screen, then the entry screen; "Share my
// camera" gives a code and the camera screen; Start puts it on air; a second instance watches
// it by code on its viewer screen, which shows the picture (read off the display) and plays
// the synthetic microphone's 440 Hz tone (recorded from the monitor of the stack's private
// PipeWire sink), and a click on its picture brings its controls back (filmed off the display
// from before the click, so a slow start of the grabber cannot miss them); Stop on the camera
// screen ends the share, the viewer screen says so and
// closes itself, and the first's exit fade logs its four steps; a link opened with xdg-open
// reaches the running app; both instances quit on TERM, with no thread of theirs still running
// as their exit begins, and the local stack goes with the first.
// Clicks and keys come from xdotool; what each instance logs is
// what the test waits for. Screenshots of each screen go to <build>/tests/app/screenshots/.
//
// The synthetic camera is plain (no frame-number blocks) under scripts/run, so the
// screenshots are the README's pictures as they stand.
//
// Where a button is comes from the same widgets laid out at the window's size in this
// process (same fonts, same display), so the clicks follow the layout; the camera screen's
// keys come from its view over a model in the states the app goes through.
#include "tests/app/AppScenario.h"

#include "Velmora/app/AppWindow.h"

#include <QApplication>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <regex>
#include <set>
#include <sstream>
#include <cstring>
#include <functional>
#include <sys/wait.h>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

using test::centreOf;
using test::readTextFile;
using test::stripedShare;

// How many 8 x 8 blocks of a screenshot below its top rows are flat (their green channel within
// a few levels): the camera's fine diagonal stripes leave none, the viewer's control keys and
// pills dozens.
int flatBlocks(const QImage& shot)
{
    const QImage image = shot.convertToFormat(QImage::Format_RGB32);
    int flat = 0;
    for (int y = 24; y + 8 <= image.height(); y += 8) {
        for (int x = 0; x + 8 <= image.width(); x += 8) {
            int low = 255, high = 0;
            for (int j = 0; j < 8; ++j) {
                const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y + j));
                for (int i = 0; i < 8; ++i) {
                    low = std::min(low, qGreen(line[x + i]));
                    high = std::max(high, qGreen(line[x + i]));
                }
            }
            if (high - low < 12) ++flat;
        }
    }
    return flat;
}

// The loudest second of 48 kHz mono samples: its level and its strongest frequency between
// 100 Hz and 2 kHz (Goertzel, 10 Hz apart), which a dropout or a click does not move.
struct Heard {
    double rms = 0;
    double frequency = 0;
};

Heard loudestSecond(const std::vector<std::int16_t>& samples)
{
    constexpr std::size_t second = 48000;
    Heard best;
    std::size_t bestStart = 0;
    for (std::size_t start = 0; start + second <= samples.size(); start += second / 4) {
        double squares = 0;
        for (std::size_t i = start; i < start + second; ++i) squares += double(samples[i]) * samples[i];
        const double rms = std::sqrt(squares / second);
        if (rms > best.rms) {
            best.rms = rms;
            bestStart = start;
        }
    }
    if (best.rms == 0) return best;
    double strongest = 0;
    for (int hz = 100; hz <= 2000; hz += 10) {
        const double k = 2 * std::cos(2 * M_PI * hz / 48000.0);
        double s1 = 0, s2 = 0;
        for (std::size_t i = bestStart; i < bestStart + second; ++i) {
            const double s0 = samples[i] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        if (power > strongest) {
            strongest = power;
            best.frequency = hz;
        }
    }
    return best;
}

// The threads (by their names as the system shows them, cut to 15 characters) still running as
// the app's exit begins that no call of ours can end; every other thread the app starts, its
// process-wide workers among them, has been joined by then. Any thread alive then that is not
// here belongs to something that ended without joining it.
const std::set<std::string> processWideServices = {
    // GLib's worker context, started inside the libraries that use GIO; GLib has no call that
    // ends it, and it touches only GLib's own state.
    "gmain",
    // Qt's D-Bus manager, a Qt global: only Qt's own static teardown ends (and joins) it, after
    // the application object is gone, before the state it works on goes.
    "QDBusConnection",
};

class UserScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "xdg-open", "xdg-mime", "openssl", "pipewire", "pw-record", "ffmpeg"}, "");
        if (IsSkipped() || HasFatalFailure()) return;
        layOut();
    }
    void TearDown() override
    {
        if (recorder) recorder->stop(SIGINT, 10s);
        if (second) second->stop(SIGTERM, 30s);
        if (first) first->stop(SIGTERM, 30s);
        // What both instances logged, and what the speakers played, stay beside the screenshots.
        for (const char* log : {"first.log", "second.log", "speakers.wav", "first-threads-at-exit.txt",
                                "second-threads-at-exit.txt"})
            keep(log);
    }

    // The positions of the keys the user presses, from the same widgets at the window's size.
    void layOut()
    {
        layOutCameraShareKeys();
        // Above the share-code card and the control bar: a click here only brings the chrome back.
        pictureSpot = {windowWidth / 2, windowHeight / 4};
    }

    // What a filmed click brought: the picture after the click that `score` rated highest, its
    // score, and how many pictures were filmed after the click.
    struct Filmed {
        QImage best;
        int score = -1;
        std::size_t pictures = 0;
    };
    // Clicks `p` while filming the window at ten pictures a second, from before the click
    // until `log` has logged `reaction` once more and a picture taken after the click scores
    // at least `wanted` (or the minute a click may take has passed). The film follows the
    // app's own report and what it shows, not the clock: on a busy machine the click, the
    // app's drawing and the grabber may each come late, and what the click brought is filmed
    // all the same. The grabber writes each picture it takes, uncompressed, and no copies to
    // keep a frame rate (a PNG grabber on a starved machine fell seconds behind and filled the
    // gaps with copies); each picture is read and scored once, and one written again unchanged
    // (the screen did not change) is not scored again: judging every picture again after the
    // film once took longer than the test's own time limit.
    Filmed clickFilmed(QPoint p, int top, const std::string& log, const std::string& reaction,
                       const std::function<int(const QImage&)>& score, int wanted)
    {
        const auto frames = home / "film";
        std::filesystem::remove_all(frames);
        std::filesystem::create_directories(frames);
        test::ChildProcess::Options options;
        options.quiet = false;
        options.stdoutPath = (home / "film.log").string();
        auto film = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "10",
                                     "-video_size", std::to_string(windowWidth) + "x" + std::to_string(windowHeight), "-i",
                                     display() + ".0+0," + std::to_string(top), "-t", "120", "-fps_mode", "passthrough",
                                     (frames / "%03d.bmp").string()},
            options);
        // The grabber runs once its first picture is written.
        const auto first = frames / "001.bmp";
        for (int i = 0; i < 300 && !std::filesystem::exists(first); ++i) std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(std::filesystem::exists(first)) << "ffmpeg filmed nothing: " << readTextFile(home / "film.log");
        std::size_t before = 0;
        for (const auto& entry : std::filesystem::directory_iterator(frames)) (void)entry, ++before;
        const auto reactions = [&] { return occurrences(log, reaction); };
        const std::size_t earlier = reactions();
        // A click the starved X server or app loses is clicked again after a while, as a user
        // would; the film keeps every picture, so controls shown by any of them are seen.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (int attempt = 0; attempt < 4 && reactions() == earlier; ++attempt) {
            click(p, top);
            const auto retry = std::min(deadline, std::chrono::steady_clock::now() + 15s);
            while (reactions() == earlier && std::chrono::steady_clock::now() < retry) std::this_thread::sleep_for(100ms);
        }
        EXPECT_GT(reactions(), earlier) << "the click never reached the app (no \"" << reaction << "\" in " << log << ")";
        // The pictures written before the click showed the screen as it was.
        const auto pictures = [&] {
            std::vector<std::filesystem::path> files;
            for (const auto& entry : std::filesystem::directory_iterator(frames)) files.push_back(entry.path());
            std::sort(files.begin(), files.end());
            files.erase(files.begin(), files.begin() + std::ptrdiff_t(std::min(before, files.size())));
            return files;
        };
        Filmed filmed;
        std::size_t looked = 0;
        std::string previous;
        const auto judge = [&](const std::filesystem::path& file) {
            std::string bytes = readTextFile(file);
            if (bytes == previous) return;
            const QImage picture = QImage::fromData(reinterpret_cast<const uchar*>(bytes.data()), int(bytes.size()), "BMP");
            previous = std::move(bytes);
            const int rated = score(picture);
            if (rated > filmed.score) filmed = {picture, rated, 0};
        };
        // The newest file may still be being written: only those before it are looked at.
        while (filmed.score < wanted && reactions() > earlier && std::chrono::steady_clock::now() < deadline) {
            const auto files = pictures();
            for (; filmed.score < wanted && looked + 1 < files.size(); ++looked) judge(files[looked]);
            if (filmed.score < wanted) std::this_thread::sleep_for(100ms);
        }
        film->stop(SIGINT, 30s);
        film.reset();
        // What the grabber wrote after the search stopped is judged too, within a minute more.
        const auto files = pictures();
        const auto judged = std::chrono::steady_clock::now() + 60s;
        for (; filmed.score < wanted && looked < files.size() && std::chrono::steady_clock::now() < judged; ++looked)
            judge(files[looked]);
        EXPECT_TRUE(filmed.score >= wanted || looked == files.size())
            << "judged " << looked << " of the " << files.size() << " pictures filmed after the click in time";
        filmed.pictures = files.size();
        return filmed;
    }
    // Records the monitor of the stack's private PipeWire sink (where the app's sound goes)
    // until it holds `seconds` of sound, and returns it as 48 kHz mono samples.
    std::vector<std::int16_t> recordSpeakers(int seconds)
    {
        const std::string pipewire = privatePipeWire();
        EXPECT_FALSE(pipewire.empty()) << "scripts/run started no private PipeWire";
        if (pipewire.empty()) return {};
        const auto wav = home / "speakers.wav";
        test::ChildProcess::Options options;
        options.environment = {"PIPEWIRE_RUNTIME_DIR=" + pipewire};
        options.quiet = false;
        recorder = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"pw-record", "--target", "kivo-camera-speakers", "-P", "{ stream.capture.sink=true }",
                                     "--rate", "48000", "--channels", "1", "--format", "s16", wav.string()},
            options);
        const std::uintmax_t wanted = 48000u * 2u * std::uintmax_t(seconds);
        for (int i = 0; i < 600; ++i) {
            std::error_code error;
            const std::uintmax_t size = std::filesystem::file_size(wav, error);
            if (!error && size > wanted) break;
            std::this_thread::sleep_for(100ms);
        }
        recorder->stop(SIGINT, 10s);
        recorder.reset();
        // ffmpeg reads whatever header pw-record wrote.
        return test::monoSamples(wav, home / "speakers.raw");
    }
    std::vector<std::string> windows() { return appWindows(); }
    /// The switch that has an instance write the threads still running as its exit begins.
    std::string threadsAtExit(const std::string& instance) const
    {
        return "VELMORA_THREADS_AT_EXIT_FILE=" + (home / (instance + "-threads-at-exit.txt")).string();
    }
    static std::vector<double> fadeTimes(const std::string& log)
    {
        std::vector<double> times;
        const std::regex step(R"(\[CallExit\] (fade requested|black cover reached|main screen selected|main screen revealed) ([0-9.]+))");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), step); it != std::sregex_iterator(); ++it)
            times.push_back(std::stod((*it)[2]));
        return times;
    }

    std::unique_ptr<test::ChildProcess> first;
    std::unique_ptr<test::ChildProcess> second;
    std::unique_ptr<test::ChildProcess> recorder;
    QPoint pictureSpot;
};

TEST_F(UserScenario, ShareWatchByCodeEndAndOpenALink)
{
    ASSERT_NO_FATAL_FAILURE(reachACameraShare(first, "first.log", {threadsAtExit("first")}, true, ""));
    ASSERT_TRUE(waitForLog("first.log", "[CameraManager] started camera", 60s));
    // The camera screen is on show once the capture fan-out runs on the camera.
    ASSERT_TRUE(waitForLog("first.log", "[CaptureCoordinator] installOutputs", 60s));
    std::this_thread::sleep_for(1s); // the screen reads the controller ten times a second
    screenshot("4-camera");
    // Start counts only once the screen has read that the capture is ready; until then the
    // key does nothing, and the bar (and so the key's place) stays as it was.
    ASSERT_TRUE(clickUntilLogged(startKey, "first.log", "[Ably] SRT stream started")) << readTextFile(home / "first.log");
    ASSERT_TRUE(waitForLog("first.log", "publish:kivo-camera/acme/cam-a/live", 60s)) << "the camera streams";
    // The live chrome hides after a few seconds; a click on the picture brings it back.
    click(pictureSpot);
    std::this_thread::sleep_for(500ms);
    screenshot("5-camera-live");

    const auto firstWindow = windows();
    ASSERT_EQ(firstWindow.size(), 1u);
    second = launch({"--profile", "viewer"}, "second.log", {threadsAtExit("second")});
    ASSERT_TRUE(waitForLog("second.log", "[App] window shown", 120s));
    std::string secondWindow;
    for (int i = 0; i < 50 && secondWindow.empty(); ++i) {
        for (const auto& id : windows())
            if (id != firstWindow[0]) secondWindow = id;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(secondWindow.empty());
    test::runCommand("DISPLAY=" + display() + " xdotool windowmove " + secondWindow + " 0 " +
                     std::to_string(secondWindowTop));
    std::this_thread::sleep_for(1s);
    click(continueKey, secondWindowTop);
    click(enterCodeKey, secondWindowTop);
    type("123456");
    ASSERT_TRUE(waitForLog("second.log", "[KIVO Watch] play kivo-camera/acme/cam-a/live", 120s))
        << "the viewer screen plays the code's stream";
    ASSERT_TRUE(waitForLog("second.log", "[AudioDecoder] engine STARTED", 60s)) << "the sound starts";

    // The picture: the camera's stripes fill the viewer screen's middle.
    double striped = 0;
    for (int i = 0; i < 60 && striped < 0.15; ++i) {
        striped = stripedShare(screenshot("6-watching", secondWindowTop));
        if (striped < 0.15) std::this_thread::sleep_for(1s);
    }
    EXPECT_GE(striped, 0.15) << "the viewer screen shows no picture (see 6-watching.png)";
    // The sound: the synthetic microphone's 440 Hz tone reaches the speakers.
    const Heard heard = loudestSecond(recordSpeakers(4));
    EXPECT_GT(heard.rms, 300) << "the viewer plays no sound";
    EXPECT_NEAR(heard.frequency, 440, 10) << "the viewer plays something other than the camera's tone";
    // Capture on the camera; playback and the virtual devices' presence asked by the viewer's
    // keys on the other: each app process holds one PipeWire connection.
    const auto clients = pipeWireClientsOf("kivo-camera");
    EXPECT_EQ(clients.size(), 2u) << "two app processes with PipeWire clients";
    for (const auto& [pid, count] : clients) EXPECT_EQ(count, 1) << "PipeWire clients of app process " << pid;
    // The viewer's controls hide a few seconds after the picture starts; a click on the
    // picture brings them back (and they hide again three seconds later). The pointer rests on
    // the picture first: a move over the window brings the controls back by itself, and the
    // click would then hide them.
    xdotool("mousemove " + std::to_string(pictureSpot.x()) + " " + std::to_string(pictureSpot.y() + secondWindowTop));
    int bare = 0;
    for (int i = 0; i < 30; ++i) {
        bare = flatBlocks(QImage(QString::fromStdString(screenshot("6-watching", secondWindowTop))));
        if (bare < 10) break;
        std::this_thread::sleep_for(1s);
    }
    EXPECT_LT(bare, 10) << "the viewer's controls never hid (see 6-watching.png)";
    // Filmed after the viewer logs the click until a picture shows the controls.
    const Filmed filmed = clickFilmed(pictureSpot, secondWindowTop, "second.log", "[KIVO Watch] click:", flatBlocks, 40);
    ASSERT_GT(filmed.pictures, 0u) << "nothing filmed after the click";
    EXPECT_GE(filmed.score, 40) << "a click on the picture did not bring the viewer's controls back "
                                   "(see 6-watching-controls.png)";
    EXPECT_TRUE(filmed.best.save(QString::fromStdString(screenshots + "/6-watching-controls.png")));

    // Stop on the camera screen ends the share: a click on the picture brings the hidden
    // chrome back first.
    click(pictureSpot);
    std::this_thread::sleep_for(500ms);
    click(stopKey);
    ASSERT_TRUE(waitForLog("first.log", "[CallExit] Stop received", 30s)) << "Stop reached the controller";
    // The viewer screen shows the end, then closes by itself five seconds later (the exit fade
    // of the second instance): the last picture of it before that shows the end.
    double endedStriped = 1;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline &&
           readTextFile(home / "second.log").find("[CallExit] fade requested") == std::string::npos) {
        endedStriped = stripedShare(screenshot("7-viewer-ended", secondWindowTop));
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_TRUE(waitForLog("second.log", "[CallExit] fade requested", 5s)) << "the viewer screen never closed on the end";
    EXPECT_LT(endedStriped, 0.1) << "the viewer screen still showed the picture when it closed (see 7-viewer-ended.png)";
    ASSERT_TRUE(waitForLog("first.log", "[CallExit] main screen revealed", 60s));
    EXPECT_TRUE(waitForLog("second.log", "[CallExit] main screen revealed", 60s));
    screenshot("8-first-after-exit");
    screenshot("9-second-after-exit", secondWindowTop);
    const auto times = fadeTimes(readTextFile(home / "first.log"));
    ASSERT_EQ(times.size(), 4u) << "the exit fade's four steps, in order";
    // The animations take at least their durations whatever the machine's speed.
    EXPECT_GE(times[1] - times[0], 0.54) << "fade to black 0.55 s";
    EXPECT_GE(times[3] - times[2], 0.54) << "0.1 s pause and 0.45 s reveal";
    EXPECT_LE(times[1], times[2]);
    const std::string firstLog = readTextFile(home / "first.log");
    EXPECT_LT(firstLog.find("[CallExit] main screen selected"), firstLog.find("[CallExit] root cleanup started", firstLog.find("[CallExit] black cover reached")))
        << "the clean-up follows the switch";

    // A link the desktop opens reaches the running (first) app, which watches the code.
    const auto applications = home / "data" / "applications";
    std::filesystem::create_directories(applications);
    {
        std::string entry = readTextFile(std::string(VELMORA_SOURCE_DIR) + "/packaging/kivo-camera.desktop");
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
        const std::string log = readTextFile(home / "first.log");
        const auto handed = log.find("[App] a later launch handed over a link");
        return handed != std::string::npos && log.find("streamID=read:kivo-camera/acme/cam-a/live", handed) != std::string::npos;
    };
    for (int i = 0; i < 300 && !readsAfterLink(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(readsAfterLink()) << "the running app watches the linked code";
    screenshot("10-link-opened");
    EXPECT_EQ(windows().size(), 2u) << "the launch that carried the link has gone";

    // Both quit on TERM the ordinary way (nothing left for a SIGKILL), and the first takes
    // its local stack with it: the relay's port is free again.
    // How long each took from TERM to its exit goes to the test's output.
    for (std::unique_ptr<test::ChildProcess>* instance : {&second, &first}) {
        const auto asked = std::chrono::steady_clock::now();
        const int status = (*instance)->stop(SIGTERM, 60s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        std::printf("%s instance quit in %lld ms\n", instance == &second ? "second" : "first",
                    static_cast<long long>(took.count()));
        EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "an instance did not quit on TERM";
        instance->reset();
    }
    EXPECT_TRUE(relayPortReleased(10s)) << "the local stack outlived the app";
    // Neither the camera that shared nor the viewer that played (and then watched a link)
    // left a thread running as its exit began: not of a share, a stream, a player or an ask,
    // nor of the process-wide workers (ended before main returned); only what no call ends.
    for (const char* instance : {"first", "second"}) {
        SCOPED_TRACE(instance);
        const auto file = home / (std::string(instance) + "-threads-at-exit.txt");
        ASSERT_TRUE(std::filesystem::exists(file)) << "the app's exit was never reached";
        std::istringstream names(readTextFile(file));
        std::vector<std::string> unexpected;
        for (std::string name; std::getline(names, name);)
            if (!processWideServices.contains(name)) unexpected.push_back(name);
        EXPECT_TRUE(unexpected.empty()) << "threads alive at exit: " << ::testing::PrintToString(unexpected);
    }
}

} // namespace
} // namespace velmora
