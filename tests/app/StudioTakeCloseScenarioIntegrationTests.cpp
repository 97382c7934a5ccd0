// Studio takes and the window's close through the whole app as scripts/run starts it
// (AppScenario): the user shares the camera and presses the record key, which starts a studio
// take filed under the share's studio (the camera's own clip goes to the save panel, which the
// user cancels);
// - a take stopped with the key is uploaded, sealed, and its local copy's place is said on the
//   camera screen;
// - closing the window (as a window manager asks, WM_DELETE_WINDOW) while the next take
//   records asks first; "Finish the take" stages the take's end and writes its local copy (a
//   file ffprobe reads with both tracks), the camera's own clip is offered, and the app exits
//   while the take still uploads to a slow studio;
// - the next start resumes the closed take's upload and shows its progress and seal on the
//   camera screen, without copying it again;
// - a later start uploads an interrupted take of an earlier run whose studio was on another
//   address (the local stack's web API takes a new port each run) to that address, whole and
//   sealed.
// Screenshots go to <build>/tests/app/screenshots/.
#include "tests/app/AppScenario.h"

#include "Velmora/ui/camera/CameraControlBar.h"
#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/audio/FileMode.h"
#include "tests/support/webapi/WebAPIStandIn.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <algorithm>
#include <regex>
#include <set>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using Role = ControlBarKey::Role;
using test::readTextFile;

// What a window manager sends when the user closes a window (ICCCM WM_DELETE_WINDOW), through
// this process's own connection to the display.
void askToClose(const std::string& window)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_TRUE(x11);
    xcb_connection_t* c = x11->connection();
    const auto atom = [c](const char* name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
        std::free(reply);
        return value;
    };
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = static_cast<xcb_window_t>(std::stoul(window));
    event.type = atom("WM_PROTOCOLS");
    event.data.data32[0] = atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(c, 0, event.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    xcb_flush(c);
}

class StudioTakeCloseScenario : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "pipewire", "ffmpeg", "openssl"}, "", 800);
        if (IsSkipped() || HasFatalFailure()) return;
        const test::EntryKeys entry = test::layOutEntryKeys(windowWidth, windowHeight, home / "layout-defaults.json", false);
        continueKey = entry.continueKey;
        shareCameraKey = entry.shareCameraKey;
        introContinueKey = entry.introContinueKey;
        UserDefaults defaults(home / "layout-defaults.json");
        test::CameraScreenLayout camera(windowWidth, windowHeight, defaults);
        CameraScreenInputs in;
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        camera.show(in);
        recordKey = camera.key(Role::record);
        in.isStudioRecording = true;
        camera.show(in);
        stopRecordingKey = camera.key(Role::record);
    }
    void TearDown() override
    {
        if (app) app->stop(SIGTERM, 30s);
        app.reset();
        for (const char* log : {"first.log", "second.log"})
            keep(log, std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" + log);
    }
    std::filesystem::path recordings() const { return home / "Videos" / "Velmora"; }

    // The app up to the camera screen of a new share (the permissions screen only at the first start).
    void shareTheCamera(const std::string& log, bool firstStart, std::vector<std::string> environment = {})
    {
        std::filesystem::create_directories(home / "tmp");
        environment.push_back("TMPDIR=" + (home / "tmp").string());
        ASSERT_NO_FATAL_FAILURE(reachACameraShare(app, log, environment, firstStart));
        ASSERT_TRUE(waitForLog(log, "[CaptureCoordinator] installOutputs", 60s));
        pass(1s); // the screen reads the controller ten times a second
    }
    // The save panel the camera's own clip opens when the record key stops: cancelled.
    void cancelSavePanel()
    {
        const std::string panel = window("Save Recording");
        ASSERT_FALSE(panel.empty()) << "no save panel";
        const auto focus = test::runCommand("DISPLAY=" + display() + " xdotool windowfocus --sync " + panel, 30, true);
        ASSERT_EQ(focus.exitCode, 0) << focus.output;
        xdotool("key Escape");
        ASSERT_TRUE(waitUntil([&] { return windowsNamed("^Save Recording$").empty(); }, 30s)) << "the save panel stayed";
    }
    // Where the log says a local copy of `participant` was written, if it does.
    std::optional<std::filesystem::path> localCopyOf(const std::string& log, const std::string& participant) const
    {
        const std::string all = readTextFile(home / log);
        const std::regex written(R"(\[RecordingController\] local copy written: ([^\n]+))");
        for (std::sregex_iterator it(all.begin(), all.end(), written), end; it != end; ++it) {
            const std::filesystem::path file = (*it)[1].str();
            if (file.filename() == participant + ".mp4") return file;
        }
        return std::nullopt;
    }
    static std::string slugOf(const std::string& take) { return take.substr(0, take.find('/')); }
    // The record key also records the camera itself, whose recording begins a moment after the
    // take, once the capture reports it (the later the busier the machine). A stop pressed before
    // that would stop the take alone, and the camera's recording, reported afterwards, would
    // start a take of its own. That report is seen as the studio runner's start of a take for
    // the recording, refused because the key's take runs: the `nth` such refusal in `log`.
    void waitForCameraRecording(const std::string& log, std::size_t nth)
    {
        ASSERT_TRUE(logHas(log, "[RecordingController] take not started: A take is already running.", 60s, nth))
            << "the camera's own recording never began";
    }
    // The take folder the log names as started last ("<slug>/<participant>").
    std::string lastTake(const std::string& log) const
    {
        const std::string all = readTextFile(home / log);
        std::string take;
        const std::regex started(R"(\[RecordingController\] take started: ([^\n]+))");
        for (std::sregex_iterator it(all.begin(), all.end(), started), end; it != end; ++it) take = (*it)[1].str();
        return take;
    }

    QPoint recordKey, stopRecordingKey; // the entry keys are the fixture's
    std::unique_ptr<test::ChildProcess> app;
};

TEST_F(StudioTakeCloseScenario, AClosedTakeIsFinishedAndALaterStartUploadsAnEarlierRunsTakeWhereItWasGoing)
{
    // A slow studio (each upload's reply held back 1.5 s), which refuses the takes a file names:
    // the take closed with the window is named there as it starts, so it is still uploading
    // when the app quits, however long the quit takes.
    const auto refused = home / "studio-refuses";
    ASSERT_NO_FATAL_FAILURE(shareTheCamera("first.log", true,
                                           {"VELMORA_WEBAPI_STUDIO_DELAY_MS=1500",
                                            "VELMORA_WEBAPI_STUDIO_REFUSE_FILE=" + refused.string()}));

    // A take stopped with the key: sealed, its local copy's place said on the screen.
    ASSERT_TRUE(clickUntilLogged(recordKey, "first.log", "[RecordingController] take started: "));
    ASSERT_NO_FATAL_FAILURE(waitForCameraRecording("first.log", 1));
    // The take holds a picture fragment before it stops (a busy machine delivers few pictures
    // a second, and the encoder drops its start-up ones): else there is no copy to write.
    ASSERT_TRUE(waitForLog("first.log", "[RecordingController] first fragment cut: ", 120s));
    click(stopRecordingKey);
    ASSERT_TRUE(waitForLog("first.log", "[RecordingController] take stopped, its end staged: ", 60s));
    ASSERT_NO_FATAL_FAILURE(cancelSavePanel());
    ASSERT_TRUE(waitForLog("first.log", "[RecordingController] local copy written: ", 120s));
    const std::string all = readTextFile(home / "first.log");
    const auto at = all.find("[RecordingController] local copy written: ") + 42;
    const std::filesystem::path copy = all.substr(at, all.find('\n', at) - at);
    EXPECT_EQ(copy.parent_path(), recordings()) << "local copies live in the one recordings folder";
    EXPECT_TRUE(std::filesystem::exists(copy)) << copy;
    EXPECT_FALSE(std::filesystem::exists(home / "Videos" / "Velmora Recordings"));
    EXPECT_FALSE(std::filesystem::exists(home / "Videos" / "KIVO Recordings")) << "one folder for every recording";
    pass(1s);
    screenshot("studio-take-1-local-copy-said");

    // Closing while the next take records asks; finishing stages the take's end, then exits.
    ASSERT_TRUE(clickUntilLogged(recordKey, "first.log", "[RecordingController] take started: ", 4, 15s));
    const std::string closed = lastTake("first.log");
    ASSERT_FALSE(closed.empty());
    std::ofstream(refused) << closed.substr(closed.find('/') + 1) << "\n";
    ASSERT_NO_FATAL_FAILURE(waitForCameraRecording("first.log", 2));
    pass(2s);
    const std::vector<std::string> windows = appWindows();
    ASSERT_EQ(windows.size(), 1u);
    askToClose(windows.front());
    ASSERT_TRUE(waitForLog("first.log", "[App] close asked while a studio take records", 30s));
    pass(700ms); // the sheet comes in
    screenshot("studio-take-2-close-asks");
    EXPECT_TRUE(app->running()) << "the question keeps the app open";
    const auto focus = test::runCommand("DISPLAY=" + display() + " xdotool windowfocus --sync " + windows.front(), 30, true);
    ASSERT_EQ(focus.exitCode, 0) << focus.output;
    xdotool("key space"); // "Finish the take", the question's focused key
    ASSERT_TRUE(waitForLog("first.log", "[App] studio take finished: closing", 60s));
    // The camera's own clip, recording along, is finished too and offered before the exit.
    EXPECT_TRUE(app->running()) << "the app went before the clip was offered";
    ASSERT_NO_FATAL_FAILURE(cancelSavePanel());
    EXPECT_TRUE(app->wait(60s).has_value()) << "the app did not exit once the take was finished";
    app.reset();
    // The finished take's staging holds its end, not yet confirmed: a later run finishes the
    // upload and seals it; never an unsealed take.
    const auto staging = recordings() / closed / "cmaf-staging";
    ASSERT_TRUE(std::filesystem::exists(staging / "recovery.json")) << staging;
    EXPECT_TRUE(std::filesystem::exists(staging / "_ended")) << "the closed take was not finished";
    ASSERT_FALSE(CMAFRecoveryItem::uploadCompleted(staging)) << "the studio had the whole take before the quit";
    // Its local copy is the user's: written from the whole staging before the exit, while the
    // studio still refused the take.
    const std::string participant = closed.substr(closed.find('/') + 1);
    const auto closedCopy = localCopyOf("first.log", participant).value_or("");
    EXPECT_FALSE(closedCopy.empty()) << "the closed take's copy waited for the studio:\n" << readTextFile(home / "first.log");
    ASSERT_TRUE(relayPortReleased(30s)) << "the local stack outlived the app";

    // An earlier run's interrupted take, whose studio was on another address than the next
    // run's stack: the next start sends it there, whole, and seals it.
    test::WebAPIStandIn earlier{std::nullopt};
    ASSERT_NE(earlier.port(), 0);
    const CMAFRecoveryItem item{"harbour", "cam-z-1765000000000", earlier.baseURL() + "/api",
                                CMAFRecoveryItem::Staging::camera};
    const auto interrupted = recordings() / item.slug / item.participantId / "cmaf-staging";
    std::filesystem::create_directories(interrupted);
    const std::vector<std::string> staged{"video_init.mp4", "video_00000_2000.m4s", "audio_init.mp4"};
    std::ofstream(interrupted / "recovery.json") << item.encode();
    for (const auto& name : staged) std::ofstream(interrupted / name) << "bytes of " << name;

    // The first run's web API ended with its stack (the next stack takes another port): the
    // studio the closed take was going to is played by a stand-in of this test, at the
    // address its record names.
    test::WebAPIStandIn closedStudio{std::nullopt};
    ASSERT_NE(closedStudio.port(), 0);
    {
        auto record = CMAFRecoveryItem::decode(readTextFile(staging / "recovery.json"));
        ASSERT_TRUE(record);
        EXPECT_TRUE(record->keepLocalCopy) << "the take's record keeps its local copy";
        record->apiBase = closedStudio.baseURL() + "/api";
        std::ofstream(staging / "recovery.json", std::ios::trunc) << record->encode();
    }

    ASSERT_NO_FATAL_FAILURE(shareTheCamera("second.log", false));
    ASSERT_TRUE(waitForLog("second.log", "[RecordingController] resuming harbour/cam-z-1765000000000 to " +
                                             earlier.baseURL() + "/api", 60s));

    // The closed take: its upload resumed and sealed; its copy, made in the first run, is not
    // made again.
    ASSERT_TRUE(waitForLog("second.log", "[RecordingController] resuming " + closed + " to " + closedStudio.baseURL() + "/api", 60s));
    ASSERT_TRUE(waitUntil([&] { return closedStudio.studio().files(slugOf(closed), participant).count("_ended") == 1; }, 120s))
        << "the closed take was never sealed on its studio:\n" << readTextFile(home / "second.log");
    EXPECT_FALSE(localCopyOf("second.log", participant)) << "the copy was made again";
    EXPECT_TRUE(waitUntil([&] {
        return std::regex_search(readTextFile(home / "second.log"),
                                 std::regex("\\[RecordingController\\] resumed " + closed + ": ([0-9]+) of \\1 chunks uploaded, sealed\n"));
    }, 60s)) << "the resumed upload's progress and seal";
    EXPECT_EQ(closedCopy.parent_path(), recordings());
    const auto streams = test::runCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                              test::shellQuote(closedCopy.string()), 60);
    EXPECT_EQ(streams.exitCode, 0) << streams.output;
    EXPECT_EQ(streams.output, "video\naudio\n") << "the closed take's copy holds both tracks";
    pass(1s);
    screenshot("studio-take-3-closed-take-resumed");
    ASSERT_TRUE(waitUntil([&] { return earlier.studio().files(item.slug, item.participantId).count("_ended") == 1; }, 90s))
        << "the earlier run's take never reached its own studio:\n" << readTextFile(home / "second.log");
    const auto held = earlier.studio().files(item.slug, item.participantId);
    for (const auto& name : staged) {
        ASSERT_EQ(held.count(name), 1u) << name;
        EXPECT_EQ(held.at(name), "bytes of " + name);
    }
    EXPECT_TRUE(logHas("second.log", "[RecordingController] recovery harbour/cam-z-1765000000000: Upload complete", 30s));
    screenshot("studio-take-4-next-start");
}

// The camera's own clip through the app's ends. Closing the window while it records (a studio
// take runs along) and choosing to finish leaves the clip where the save panel put it before
// the app exits. A run killed with SIGKILL mid-recording leaves its clip, which the next start
// offers once, readable; that start, without the user sharing again, also uploads the killed
// take to its studio, seals it and writes its local copy. Nothing of the recordings lives in
// the runtime folder (memory), and the clips' folder and files are the user's alone.
TEST_F(StudioTakeCloseScenario, ACameraClipOutlivesACloseAndAKill)
{
    std::filesystem::create_directories(home / "kept");
    ASSERT_NO_FATAL_FAILURE(shareTheCamera("first.log", true));
    ASSERT_TRUE(clickUntilLogged(recordKey, "first.log", "[RecordingController] take started: "));
    ASSERT_NO_FATAL_FAILURE(waitForCameraRecording("first.log", 1));
    pass(2s); // the clip's content
    std::vector<std::string> windows = appWindows();
    ASSERT_EQ(windows.size(), 1u);
    askToClose(windows.front());
    ASSERT_TRUE(waitForLog("first.log", "[App] close asked while a studio take records", 30s));
    pass(700ms); // the sheet comes in
    const auto focus = test::runCommand("DISPLAY=" + display() + " xdotool windowfocus --sync " + windows.front(), 30, true);
    ASSERT_EQ(focus.exitCode, 0) << focus.output;
    xdotool("key space"); // "Finish the take", the question's focused key: the clip is finished with it
    const auto closedClip = home / "kept" / "closed.mp4";
    ASSERT_NO_FATAL_FAILURE(saveAs(closedClip, "camera-clip-1-saved-on-close", "first.log"));
    EXPECT_TRUE(app->wait(60s).has_value()) << "the app did not exit once the clip was saved";
    app.reset();
    const auto streams = [](const std::filesystem::path& file) {
        return test::runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + test::shellQuote(file.string()), 60)
            .output;
    };
    EXPECT_EQ(streams(closedClip), "hevc\naac\n") << "the clip is not where the save panel put it";
    ASSERT_TRUE(relayPortReleased(30s)) << "the local stack outlived the app";

    // A run killed mid-recording, once its clip holds a movie fragment.
    ASSERT_NO_FATAL_FAILURE(shareTheCamera("second.log", false));
    EXPECT_EQ(occurrences("second.log", "[CameraClipRecovery]"), 0u) << "a saved clip is offered again";
    ASSERT_TRUE(clickUntilLogged(recordKey, "second.log", "[RecordingController] take started: "));
    ASSERT_NO_FATAL_FAILURE(waitForCameraRecording("second.log", 1));
    const auto clips = home / ".cache" / "velmora" / "camera-clips";
    const auto fragmented = [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(clips, error)) {
            if (entry.path().extension() != ".mp4") continue;
            const auto boxes = test::topLevelBoxes(entry.path());
            if (std::count(boxes.begin(), boxes.end(), "moof") > 0) return true;
        }
        return false;
    };
    ASSERT_TRUE(waitUntil(fragmented, 120s)) << "the clip never held a fragment:\n" << readTextFile(home / "second.log");
    ASSERT_TRUE(waitForLog("second.log", "[RecordingController] first fragment cut: ", 120s)) << "the take holds no picture";
    const std::string killedTake = lastTake("second.log");
    ASSERT_FALSE(killedTake.empty());
    windows = appWindows();
    ASSERT_EQ(windows.size(), 1u);
    const auto pid = test::runCommand("DISPLAY=" + display() + " xdotool getwindowpid " + windows.front(), 30);
    ASSERT_EQ(pid.exitCode, 0) << pid.output;
    ASSERT_EQ(::kill(std::stoi(pid.output), SIGKILL), 0);
    EXPECT_TRUE(app->wait(60s).has_value());
    app.reset();
    ASSERT_TRUE(relayPortReleased(30s)) << "the local stack outlived the app";

    // What the runs left: no recording in the runtime folder; the clips' folders 0700, the clip 0600.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / "runtime", error)) {
        const auto extension = entry.path().extension();
        EXPECT_FALSE(extension == ".mp4" || extension == ".mov" || extension == ".m4s") << entry.path();
    }
    std::size_t leftClips = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home / ".cache" / "velmora", error)) {
        if (entry.is_directory()) EXPECT_EQ(test::fileMode(entry.path()), 0700u) << entry.path();
        else if (entry.path().extension() == ".mp4") {
            ++leftClips;
            EXPECT_EQ(test::fileMode(entry.path()), 0600u) << entry.path();
        }
    }
    EXPECT_EQ(test::fileMode(home / ".cache" / "velmora"), 0700u);
    EXPECT_EQ(leftClips, 1u) << "the killed run's clip";
    // The killed take's staging: work files of the app's in the user's videos folder.
    EXPECT_EQ(test::fileMode(recordings() / killedTake / "cmaf-staging"), 0700u);
    for (const auto& entry : std::filesystem::directory_iterator(recordings() / killedTake / "cmaf-staging", error))
        EXPECT_EQ(test::fileMode(entry.path()), 0600u) << entry.path();

    // The killed run's take was going to the stack's studio, which went with it: the next
    // start's studio is played by a stand-in of this test, at the address its record names.
    test::WebAPIStandIn studio{std::nullopt};
    ASSERT_NE(studio.port(), 0);
    const auto killedStaging = recordings() / killedTake / "cmaf-staging";
    {
        auto record = CMAFRecoveryItem::decode(readTextFile(killedStaging / "recovery.json"));
        ASSERT_TRUE(record) << killedStaging;
        EXPECT_TRUE(record->keepLocalCopy);
        record->apiBase = studio.baseURL() + "/api";
        std::ofstream(killedStaging / "recovery.json", std::ios::trunc) << record->encode();
    }

    // The next start, the camera not shared: the clip is offered once, readable, and the take
    // is uploaded, sealed and copied.
    app = launch({}, "third.log", {"TMPDIR=" + (home / "tmp").string()});
    ASSERT_TRUE(waitForLog("third.log", "[App] window shown", 120s));
    ASSERT_TRUE(waitForLog("third.log", "[CameraClipRecovery] 1 clip(s) recovered, 0 unreadable", 120s));
    const auto recovered = home / "kept" / "recovered.mp4";
    ASSERT_NO_FATAL_FAILURE(saveAs(recovered, "camera-clip-2-recovered", "third.log"));
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(recovered); }, 60s)) << readTextFile(home / "third.log");
    EXPECT_EQ(streams(recovered), "hevc\naac\n");
    EXPECT_TRUE(test::decodesWhole(recovered));
    leftClips = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(clips, error))
        if (entry.path().extension() == ".mp4") ++leftClips;
    EXPECT_EQ(leftClips, 0u) << "the recovered clip stays behind after its save";
    const std::string participant = killedTake.substr(killedTake.find('/') + 1);
    ASSERT_TRUE(waitForLog("third.log", "[RecordingController] resuming " + killedTake + " to " + studio.baseURL() + "/api", 60s));
    EXPECT_TRUE(waitUntil([&] { return studio.studio().files(slugOf(killedTake), participant).count("_ended") == 1; }, 120s))
        << "the killed take was never sealed:\n" << readTextFile(home / "third.log");
    ASSERT_TRUE(waitUntil([&] { return localCopyOf("third.log", participant).has_value(); }, 120s))
        << "the killed take got no local copy:\n" << readTextFile(home / "third.log");
    EXPECT_EQ(test::runCommand("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " +
                                   test::shellQuote(localCopyOf("third.log", participant)->string()), 60)
                  .output,
              "video\naudio\n");
    EXPECT_EQ(occurrences("third.log", "[Ably] joined room: "), 0u) << "the camera was shared again";
    screenshot("camera-clip-3-killed-take-resumed");
    keep("third.log", "ACameraClipOutlivesACloseAndAKill-third.log");
}

// Two presses of the record key in one go: the Stop lands while the camera's own recording is
// still starting (before the capture reports it began, which takes its first pictures and an
// encoder). The Stop ends that recording too (cancelled, or stopped as it reports), and no take
// starts for it: one take, the key's own, started and stopped; the camera records nothing
// afterwards. The key's take ends before its first picture fragment, so it ends quietly: the
// studio never hears of it, the recordings folder keeps nothing of it, and the screen says no
// error (no failed local copy). Only a machine so busy that the Stop lands after the take's
// first pictures were coded makes it a real take: then it is sealed whole, as any other.
TEST_F(StudioTakeCloseScenario, TwoQuickPressesOfTheRecordKeyLeaveNoRecordingAndNoTake)
{
    ASSERT_NO_FATAL_FAILURE(shareTheCamera("first.log", true));
    // Both presses in one command, a few tens of milliseconds apart.
    xdotool("mousemove " + std::to_string(recordKey.x()) + " " + std::to_string(recordKey.y()) +
            " click --repeat 2 --delay 40 1");
    ASSERT_TRUE(waitForLog("first.log", "[RecordingController] take started: ", 60s)) << "the first press started no take";
    ASSERT_TRUE(waitForLog("first.log", "[RecordingController] take stopped, its end staged: ", 60s))
        << "the second press did not stop the take:\n" << readTextFile(home / "first.log");
    const std::string take = lastTake("first.log");
    ASSERT_FALSE(take.empty());
    // The camera's recording ends: cancelled before it began, or stopped once it did (its
    // clip then offered in the save panel). Either is said before a late report could be.
    const auto ended = [&] {
        return occurrences("first.log", "[CaptureCoordinator] recording failed: ") +
                   occurrences("first.log", "[CaptureCoordinator] recording finished -> ") >
               0;
    };
    ASSERT_TRUE(waitUntil(ended, 60s)) << "the camera kept recording:\n" << readTextFile(home / "first.log");
    const bool began = occurrences("first.log", "[CaptureCoordinator] recording finished -> ") > 0;
    std::cout << "the camera's recording " << (began ? "began and was stopped" : "was cancelled before it began")
              << (occurrences("first.log", "[Ably] recording began after its stop") ? " (reported after the Stop)" : "")
              << "\n";
    if (began) {
        ASSERT_NO_FATAL_FAILURE(cancelSavePanel());
    }
    // The take's end: quiet when it had no picture fragment, else its seal.
    const std::string emptyLine = "[RecordingController] take ended before its first fragment, nothing kept: " + take;
    ASSERT_TRUE(waitUntil([&] {
        return occurrences("first.log", emptyLine + "\n") + occurrences("first.log", "[RecordingController] SEALED ") > 0;
    }, 120s)) << "the take never ended:\n" << readTextFile(home / "first.log");
    const bool empty = occurrences("first.log", emptyLine + "\n") == 1;
    std::cout << "the key's take " << (empty ? "ended before its first picture fragment" : "held a picture fragment")
              << "\n";
    pass(1s);
    screenshot("studio-take-quick-presses");

    const std::string all = readTextFile(home / "first.log");
    EXPECT_EQ(occurrences("first.log", "[RecordingController] local copy failed: "), 0u) << all;
    EXPECT_EQ(occurrences("first.log", "[RecordingController] RECORDER ERROR: "), 0u) << all;
    EXPECT_EQ(occurrences("first.log", "[RecordingController] take started: "), 1u) << "a take nobody asked for:\n" << all;
    EXPECT_EQ(occurrences("first.log", "[CaptureCoordinator] startRecording requested"), 1u);
    // What the studio received: only the key's take.
    const std::string web = stackFile("webapi.out");
    const auto portAt = web.find("port ");
    ASSERT_NE(portAt, std::string::npos) << web;
    const std::string port = web.substr(portAt + 5, web.find('\n', portAt) - portAt - 5);
    const auto list = test::runCommand("curl -sk https://127.0.0.1:" + port + "/api/recording/" + slugOf(take) + "/cmaf-list", 30);
    ASSERT_EQ(list.exitCode, 0) << list.output;
    const auto fragments = nlohmann::json::parse(list.output, nullptr, false);
    ASSERT_TRUE(fragments.is_object() && fragments.contains("fragments")) << list.output;
    std::set<std::string> names;
    for (const auto& fragment : fragments["fragments"]) {
        EXPECT_EQ(slugOf(take) + "/" + fragment.value("participantId", ""), take) << "the studio got another take";
        names.insert(fragment.value("name", ""));
    }
    if (empty) {
        EXPECT_TRUE(names.empty()) << "the studio lists the empty take: " << list.output;
    } else {
        EXPECT_EQ(names.count("_ended"), 1u) << list.output;
        EXPECT_EQ(names.count("video_init.mp4"), 1u) << list.output;
        EXPECT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.rfind("video_0", 0) == 0; }))
            << "a take sealed without a picture fragment: " << list.output;
    }
    // The files on disk: nothing of an empty take, else the key's take alone.
    std::vector<std::string> folders;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(recordings() / slugOf(take), error))
        if (entry.is_directory()) folders.push_back(slugOf(take) + "/" + entry.path().filename().string());
    EXPECT_EQ(folders, empty ? std::vector<std::string>{} : std::vector<std::string>{take})
        << "take folders in the recordings folder";
    // Nothing records any more: another moment brings no take and no recording.
    pass(2s);
    EXPECT_EQ(occurrences("first.log", "[RecordingController] take started: "), 1u);
    EXPECT_EQ(occurrences("first.log", "[LocalVideoRecorder] writer installed"), began ? 1u : 0u);
}

} // namespace
} // namespace velmora
