// "Share my screen" through the whole app on a private Xvfb (scripts/run with its local
// stack): the permissions screen, the entry screen's "Share my screen", the quality
// introduction, the camera screen's screen chooser, the picker dialog (a double click on the
// first display or window), Start; the relay then carries the screen as H.264 or HEVC with
// the desktop's sound in Opus, read back from it with ffmpeg and checked with ffprobe. The
// desktop's sound is a 660 Hz tone played into the stack's speakers (not the synthetic
// microphone's 440 Hz), so the sound heard is the screen's and not the microphone's.
// Screenshots of each step go to <build>/tests/app/screenshots/screen-share/.
//
// Where a key is comes from the same widgets laid out at the window's size in this process.
#include "tests/app/AppScenario.h"

#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/capture/picker/ScreenPickerDialog.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/camera/screen/ScreenSelection.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/FakeScreenCapture.h"

#include <QListWidget>

#include <cmath>
#include <csignal>
#include <cstring>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::centreOf;
using test::readTextFile;

constexpr int toneHz = 660;
constexpr const char* sharedStreamPath = "kivo-camera/acme/cam-a/live";

// The power of one frequency in 48 kHz samples (Goertzel).
double powerAt(const std::vector<std::int16_t>& samples, double hz)
{
    const double k = 2 * std::cos(2 * M_PI * hz / 48000.0);
    double s1 = 0, s2 = 0;
    for (std::int16_t sample : samples) {
        const double s0 = sample + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

class ScreenShareScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "openssl", "pipewire", "pw-play", "ffmpeg", "ffprobe"}, "screen-share");
        if (IsSkipped() || HasFatalFailure()) return;
        layOut();
    }
    void TearDown() override
    {
        if (tone) tone->stop(SIGINT, 10s);
        if (app) app->stop(SIGTERM, 30s);
        keep("app.log");
    }

    // The keys the user presses, from the same widgets at the window's size.
    void layOut()
    {
        keys = test::layOutEntryKeys(windowWidth, windowHeight, home / "layout-defaults.json", true);

        // The camera screen with the screen as source: the chooser until a screen is picked,
        // then the control bar with Start.
        UserDefaults defaults(home / "layout-defaults.json");
        TestClock clock;
        test::FakeScreenCaptureBackend backend;
        test::FakeScreenContentSharingPicker picker;
        test::CameraScreenLayout camera(windowWidth, windowHeight, defaults,
                                        ScreenCapture::create(backend, picker, clock, defaults));
        CameraScreenInputs in;
        in.sharingState = CameraSharingState::ready;
        in.isScreenSource = true;
        CameraScreenView& view = camera.show(in);
        ASSERT_TRUE(view.screenChooser());
        chooseKey = centreOf(view, view.screenChooser()->chooseKey());
        in.isScreenCaptureReady = true;
        in.isCaptureReady = true;
        camera.show(in);
        startKey = camera.key(ControlBarKey::Role::start);
        pictureSpot = {windowWidth / 2, windowHeight / 4};

        // The picker dialog's first entry, the display (the dialog is moved to the display's
        // corner), with a thumbnail of the display's shape.
        ScreenContent display;
        display.title = "screen";
        const double aspect = double(displayWidth) / displayHeight;
        const int thumbnailWidth = std::min(ScreenPickerDialog::thumbnailWidth, int(ScreenPickerDialog::thumbnailHeight * aspect));
        const int thumbnailHeight = std::min(ScreenPickerDialog::thumbnailHeight, int(ScreenPickerDialog::thumbnailWidth / aspect));
        ScreenPickerDialog dialog({{display, PixelBuffer::create(thumbnailWidth, thumbnailHeight, PixelFormat::bgra)}});
        dialog.show();
        QApplication::processEvents();
        QListWidgetItem* first = dialog.list()->item(0);
        ASSERT_TRUE(first);
        firstEntry = dialog.list()->viewport()->mapTo(&dialog, dialog.list()->visualItemRect(first).center());
    }

    // The desktop's sound: a long 660 Hz tone into the stack's speakers, whose monitor the
    // screen capture records.
    void playTone()
    {
        const std::string pipewire = privatePipeWire();
        ASSERT_FALSE(pipewire.empty()) << "scripts/run started no private PipeWire";
        const auto wav = home / "tone.wav";
        const auto made = test::runCommand("ffmpeg -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(toneHz) +
                                           ":duration=300:sample_rate=48000 -af volume=0.5 -ac 2 " +
                                           test::shellQuote(wav.string()), 60, true);
        ASSERT_EQ(made.exitCode, 0) << made.output;
        test::ChildProcess::Options options;
        options.environment = {"PIPEWIRE_RUNTIME_DIR=" + pipewire};
        options.quiet = false;
        options.stdoutPath = (home / "tone.log").string();
        tone = std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"pw-play", "--target", "kivo-camera-speakers", wav.string()}, options);
    }

    std::unique_ptr<test::ChildProcess> app;
    std::unique_ptr<test::ChildProcess> tone;
    test::EntryKeys keys;
    QPoint chooseKey, startKey, pictureSpot, firstEntry;
};

TEST_F(ScreenShareScenario, ShareMyScreenReachesTheRelayWithPictureAndSound)
{
    app = launch({}, "app.log");
    ASSERT_TRUE(waitForLog("app.log", "[App] window shown", 120s));
    ASSERT_NO_FATAL_FAILURE(playTone());
    std::this_thread::sleep_for(1s); // the first frame reaches the screen
    screenshot("1-permissions");
    click(keys.continueKey);
    screenshot("2-entry");
    click(keys.shareScreenKey);
    screenshot("3-quality-introduction");
    click(keys.introContinueKey);
    ASSERT_TRUE(waitForLog("app.log", "[Ably] joined room", 120s));
    EXPECT_FALSE(logHas("app.log", "[CameraManager] started camera", 0s)) << "a screen share starts no camera";

    // The camera screen shows the screen chooser; its key opens the picker dialog (clicked
    // again while the screen is still being put up).
    std::vector<std::string> dialogs;
    for (int attempt = 0; attempt < 20 && dialogs.empty(); ++attempt) {
        if (attempt == 0) {
            std::this_thread::sleep_for(1s);
            screenshot("4-screen-chooser");
        }
        click(chooseKey);
        for (int i = 0; i < 30 && dialogs.empty(); ++i) {
            dialogs = windowsNamed("^Choose what to share$");
            if (dialogs.empty()) std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_EQ(dialogs.size(), 1u) << "the chooser's key opened no picker:\n" << readTextFile(home / "app.log");
    xdotool("windowmove " + dialogs[0] + " 0 0");
    std::this_thread::sleep_for(1s);
    screenshot("5-picker", 0, displayWidth, 800);
    // A double click on the first entry shares it.
    for (int attempt = 0; attempt < 4 && !logHas("app.log", "[ScreenCapture] sharing", 0s); ++attempt) {
        xdotool("mousemove " + std::to_string(firstEntry.x()) + " " + std::to_string(firstEntry.y()) +
                " click --repeat 2 --delay 80 1");
        logHas("app.log", "[ScreenCapture] sharing", 15s);
    }
    ASSERT_TRUE(waitForLog("app.log", "[ScreenCapture] sharing", 5s)) << "the picked screen is not shared";
    std::this_thread::sleep_for(1s); // the screen reads the controller ten times a second
    screenshot("6-screen-picked");

    // Start: counted once the screen has read that the capture is ready.
    ASSERT_TRUE(clickUntilLogged(startKey, "app.log", "[Ably] SRT stream started")) << readTextFile(home / "app.log");
    ASSERT_TRUE(waitForLog("app.log", std::string("publish:") + sharedStreamPath, 30s));
    click(pictureSpot); // the live chrome hides after a few seconds; a click brings it back
    std::this_thread::sleep_for(500ms);
    screenshot("7-screen-live");

    // The relay's copy of the stream, as a viewer reads it: from the first key frame the
    // reader meets (a stream copy leaves out what comes before it) for 150 pictures, however
    // long a busy machine takes to encode them: at most 60 a second, so at least 2.5 s of
    // stream, of which the sound below needs one.
    const auto relayed = home / "relay.ts";
    const auto read = test::runCommand("ffmpeg -loglevel error -y -i " +
                                           test::shellQuote(relayReadURL(sharedStreamPath)) +
                                           " -c copy -frames:v 150 " + test::shellQuote(relayed.string()),
                                       240, true);
    ASSERT_EQ(read.exitCode, 0) << read.output;
    // The reader joins the live stream anywhere and the copy starts at its first key frame,
    // while the sound is copied from the first packet: on a busy machine, whose encoder makes
    // few pictures a second, the file holds many seconds of sound before its first picture,
    // past what ffprobe reads by default (5 s) to learn the picture's size. It reads the file.
    const auto probed = test::runCommand("ffprobe -v error -probesize 1000M -analyzeduration 600M "
                                         "-show_entries stream=codec_type,codec_name,width,height "
                                         "-of csv=p=0 " + test::shellQuote(relayed.string()), 60, true);
    ASSERT_EQ(probed.exitCode, 0) << probed.output;
    std::string video, audio;
    std::istringstream lines(probed.output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(",video") != std::string::npos) video = line;
        if (line.find(",audio") != std::string::npos) audio = line;
    }
    EXPECT_TRUE(video.rfind("h264,", 0) == 0 || video.rfind("hevc,", 0) == 0) << "no H.264 or HEVC picture:\n" << probed.output;
    EXPECT_NE(video.find(",1920,1080"), std::string::npos) << "the WiFi preset's size:\n" << probed.output;
    EXPECT_EQ(audio.rfind("opus,", 0), 0u) << "no Opus sound:\n" << probed.output;

    // A picture of what the relay carries, to look at beside the screenshots.
    const auto frame = test::runCommand("ffmpeg -loglevel error -y -i " + test::shellQuote(relayed.string()) +
                                        " -vf " + test::shellQuote("select=gte(n\\,20)") + " -frames:v 1 " +
                                        test::shellQuote(screenshots + "/8-relay-frame.png"), 60, true);
    EXPECT_EQ(frame.exitCode, 0) << frame.output;

    // The sound is the desktop's tone, not the microphone's.
    const std::vector<std::int16_t> samples = test::monoSamples(relayed, home / "relay.raw");
    ASSERT_GE(samples.size(), 48000u) << "less than a second of sound";
    double squares = 0;
    for (std::int16_t s : samples) squares += double(s) * s;
    EXPECT_GT(std::sqrt(squares / double(samples.size())), 300) << "the relay's sound is silent";
    EXPECT_GT(powerAt(samples, toneHz), 20 * powerAt(samples, 440)) << "the sound is not the desktop's tone";
}

} // namespace
} // namespace velmora
