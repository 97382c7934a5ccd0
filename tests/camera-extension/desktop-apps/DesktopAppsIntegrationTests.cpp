// The virtual devices chosen in the apps people use, as they would in a call: a real browser
// (Chromium, Firefox ESR, as Debian ships them) opens a page that selects "Velmora Camera" and
// "Velmora Audio" and reports on its console what it got. Everything runs on a private
// PipeWire with the desktop's own camera portal (its access prompt answered by a stand-in):
// the camera service fed by a producer drawing a red top half and a white bottom half, and
// the microphone (the module the helper installed) fed a 1 kHz tone through the helper.
// A browser runs headless with a fresh profile and is stopped after its report or 120 s.
#include "camera-extension/client/VelmoraCameraSinkClient.h"
#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/audio/SineFeed.h"
#include "tests/support/audio/VirtualMicrophoneRig.h"
#include "tests/support/camera/CameraTestProducer.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int width = 1280, height = 720; // format 2, BGRA
constexpr double toneFrequency = 1000.0;
constexpr auto browserDeadline = 120s;

// Red (B, G, R = 0, 0, 255) above, white below.
void paintRedOverWhite(const PixelBuffer& picture, std::uint32_t)
{
    const auto& plane = picture.plane(0);
    for (int row = 0; row < picture.height(); ++row) {
        auto* line = plane.data + std::size_t(row) * plane.stride;
        const std::uint8_t grey = row < picture.height() / 2 ? 0 : 255;
        for (int x = 0; x < picture.width(); ++x) {
            line[4 * x] = grey;
            line[4 * x + 1] = grey;
            line[4 * x + 2] = 255;
            line[4 * x + 3] = 255;
        }
    }
}

// What the page reported: each "VELMORA <key> <rest>" line as key -> rest.
using Reports = std::map<std::string, std::string>;

class DesktopApps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        rig_ = new test::VirtualMicrophoneRig();
        if (!rig_->failure().empty()) return;
        if (test::ChildProcess::available("pipewire-pulse")) {
            pulse_ = test::startProcess({"pipewire-pulse"}, rig_->pipewire().environment());
        }
        portal_ = new test::PrivateDesktopPortal(rig_->pipewire(), "grant");
        if (!portal_->failure().empty()) return;
        test::ChildProcess::Options options;
        options.quiet = false; // its log says which form each browser reads
        service_ = new test::ChildProcess({VELMORA_CAMERA_EXTENSION}, options);
        if (!rig_->pipewire().waitForNode(VelmoraCameraDeviceDescriptor::compatibility().uid())) return;
        const auto socket = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "velmora-av" / "camera-sink.sock";
        if (!test::waitUntil([&] { return fs::exists(socket); })) return;
        auto client = VelmoraCameraSinkClient::connect(socket);
        if (!client || !(*client)->setActiveFormatIndex(2) || !(*client)->start()) return;
        producer_ = new test::TestProducer(*client, width, height, PixelFormat::bgra, paintRedOverWhite);
        auto control = rig_->connect();
        if (!control.configureAudio(0, 48000.0, 2).value()) return;
        tone_ = new test::SineFeed(rig_->connect(), toneFrequency, 250ms);
        ready_ = true;
    }

    static void TearDownTestSuite()
    {
        delete tone_;
        delete producer_;
        if (service_) service_->stop(SIGTERM);
        delete service_;
        delete portal_;
        if (pulse_ > 0) test::stopProcess(pulse_);
        delete rig_;
        tone_ = nullptr;
        producer_ = nullptr;
        service_ = nullptr;
        portal_ = nullptr;
        rig_ = nullptr;
        pulse_ = -1;
        ready_ = false;
    }

    void SetUp() override
    {
        if (!rig_->failure().empty()) {
            if (rig_->missingPrograms()) GTEST_SKIP() << rig_->failure();
            FAIL() << rig_->failure();
        }
        if (pulse_ <= 0) GTEST_SKIP() << "pipewire-pulse is not installed (browsers reach microphones through it)";
        if (!portal_->failure().empty()) {
            if (portal_->missingPrograms()) GTEST_SKIP() << portal_->failure();
            FAIL() << portal_->failure();
        }
        ASSERT_TRUE(ready_) << "the camera service, its producer or the tone did not start";
    }

    static std::string url(bool camera, bool microphone)
    {
        return std::string("file://") + VELMORA_DEVICES_PAGE + "?camera=" + (camera ? "1" : "") +
               "&microphone=" + (microphone ? "1" : "");
    }

    // Runs `argv` (a browser; its standard error joins its output) until the page says "done"
    // or the deadline passes, then stops it; the page's reports.
    Reports runBrowser(const std::vector<std::string>& argv)
    {
        std::string command = "exec";
        for (const auto& arg : argv) command += " '" + arg + "'";
        command += " 2>&1";
        test::ChildProcess::Options options;
        options.stdoutPipe = true;
        options.diesWithParent = true;
        options.environment = {"HOME=" + home_.path().string()};
        test::ChildProcess browser({"sh", "-c", command}, options);
        Reports reports;
        const auto deadline = std::chrono::steady_clock::now() + browserDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = browser.readLine(left);
            if (!line) break;
            log_ += *line + "\n";
            auto at = line->find("VELMORA ");
            if (at == std::string::npos) continue;
            auto text = line->substr(at + 8);
            // Chromium ends the line with `", source: URL (line)`, Firefox with `"` and escapes quotes.
            if (auto end = text.rfind("\", source:"); end != std::string::npos) text.erase(end);
            else if (!text.empty() && text.back() == '"') text.pop_back();
            for (std::size_t i = 0; (i = text.find("\\\"", i)) != std::string::npos;) text.replace(i, 2, "\"");
            const auto space = text.find(' ');
            const auto key = text.substr(0, space);
            reports[key] = space == std::string::npos ? "" : text.substr(space + 1);
            if (key == "done") break;
            std::fprintf(stderr, "[ page ] %s %s\n", key.c_str(), reports[key].c_str()); // what the app showed
        }
        browser.stop(SIGTERM, 10s);
        return reports;
    }

    // Chromium and Firefox carry the same webrtc camera code, which now and then aborts on its own
    // race check as it starts a PipeWire camera ("Check failed: !race_checker...RaceDetected()" in
    // video_capture_pipewire.cc): a stream callback running at the same moment trips it (newer
    // webrtc enters that check only under the PipeWire loop's lock, for this reason). The page
    // then sees an error, a start timeout or no camera at all, which says nothing about the
    // camera: such a run is made again with a fresh profile, at most twice. `command` gives the
    // browser's command line for a fresh profile folder (and may put settings in it); a run
    // aborted when its part of the log holds every one of `abortMarkers`.
    Reports runBrowserPastItsRace(const std::string& name,
                                  const std::function<std::vector<std::string>(const fs::path&)>& command,
                                  const std::vector<std::string>& abortMarkers)
    {
        for (int run = 1;; ++run) {
            const auto profile = profile_ / (name + "-" + std::to_string(run));
            fs::create_directories(profile);
            const auto logged = log_.size();
            auto reports = runBrowser(command(profile));
            const bool aborted = std::all_of(abortMarkers.begin(), abortMarkers.end(), [&](const std::string& marker) {
                return log_.find(marker, logged) != std::string::npos;
            });
            if (!aborted || run == 3) return reports;
            std::fprintf(stderr, "[ test ] %s's camera capture aborted on its race check (run %d); running it again\n",
                         name.c_str(), run);
        }
    }

    // Chromium's capture runs in a service process of its own, whose crash the browser logs.
    Reports runChromium(bool camera, bool microphone)
    {
        return runBrowserPastItsRace(
            "chromium",
            [&](const fs::path& profile) -> std::vector<std::string> {
                return {"chromium", "--headless=new", "--no-sandbox", "--no-first-run", "--disable-gpu",
                        "--password-store=basic", "--use-fake-ui-for-media-stream",
                        "--enable-features=WebRtcPipeWireCamera", "--autoplay-policy=no-user-gesture-required",
                        "--enable-logging=stderr", "--v=0", "--user-data-dir=" + profile.string(),
                        url(camera, microphone)};
            },
            {"Detected crash of video capture service"});
    }

    // Firefox aborts in the page's own process, with the check's message in its log.
    Reports runFirefox(bool camera, bool microphone)
    {
        return runBrowserPastItsRace(
            "firefox",
            [&](const fs::path& profile) -> std::vector<std::string> {
                std::ofstream(profile / "user.js") << "user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n"
                                                      "user_pref(\"media.navigator.permission.disabled\", true);\n"
                                                      "user_pref(\"media.autoplay.default\", 0);\n"
                                                      "user_pref(\"devtools.console.stdout.content\", true);\n"
                                                      "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                                                      "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n";
                return {"firefox-esr", "--headless", "--no-remote", "--profile", profile.string(),
                        url(camera, microphone)};
            },
            {"RaceDetected()", "video_capture_pipewire.cc"});
    }

    // The camera as the page drew it: listed by name, 1280 x 720, red above and white below.
    void expectCamera(const Reports& reports)
    {
        ASSERT_TRUE(reports.contains("done")) << "the page never finished:\n" << log_;
        EXPECT_FALSE(reports.contains("error")) << reports.at("error");
        ASSERT_TRUE(reports.contains("videoinputs")) << log_;
        EXPECT_NE(reports.at("videoinputs").find("Velmora Camera"), std::string::npos) << reports.at("videoinputs");
        ASSERT_TRUE(reports.contains("camera")) << log_;
        const auto camera = nlohmann::json::parse(reports.at("camera"), nullptr, false);
        ASSERT_TRUE(camera.is_object()) << reports.at("camera");
        EXPECT_EQ(camera["width"], width);
        EXPECT_EQ(camera["height"], height);
        // Within a few code values of the producer's colours (8-bit YUV's rounding): a matrix
        // mix-up is far more. Chromium decodes a PipeWire camera's YUV as BT.601 whatever the
        // format says; the node's BT.709 I420 once turned full red into 233, 0, 2.
        const std::array<int, 3> red{255, 0, 0}, white{255, 255, 255};
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(camera["top"][i].get<int>(), red[std::size_t(i)], 6) << reports.at("camera");
            EXPECT_NEAR(camera["bottom"][i].get<int>(), white[std::size_t(i)], 6) << reports.at("camera");
        }
    }

    // The microphone as the page heard it: listed by name, the loudest sound the tone.
    void expectMicrophone(const Reports& reports)
    {
        ASSERT_TRUE(reports.contains("done")) << "the page never finished:\n" << log_;
        EXPECT_FALSE(reports.contains("error")) << reports.at("error");
        ASSERT_TRUE(reports.contains("audioinputs")) << log_;
        EXPECT_NE(reports.at("audioinputs").find("Velmora Audio"), std::string::npos) << reports.at("audioinputs");
        ASSERT_TRUE(reports.contains("microphone")) << log_;
        const auto heard = nlohmann::json::parse(reports.at("microphone"), nullptr, false);
        ASSERT_TRUE(heard.is_object()) << reports.at("microphone");
        // One bin of an 8192-point analysis at 48 kHz is 5.9 Hz.
        EXPECT_NEAR(heard["frequency"].get<double>(), toneFrequency, 12.0) << reports.at("microphone");
        EXPECT_GT(heard["level"].get<double>(), -40.0) << reports.at("microphone"); // a tone at -12 dBFS
    }

    static void skipWithout(const std::string& program)
    {
        if (!test::ChildProcess::available(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps)";
    }

    static test::VirtualMicrophoneRig* rig_;
    static test::PrivateDesktopPortal* portal_;
    static test::ChildProcess* service_;
    static test::TestProducer* producer_;
    static test::SineFeed* tone_;
    static int pulse_;
    static bool ready_;
    test::TemporaryDirectory home_, profile_;
    std::string log_; // everything the browser printed, for a failure's message
};

test::VirtualMicrophoneRig* DesktopApps::rig_ = nullptr;
test::PrivateDesktopPortal* DesktopApps::portal_ = nullptr;
test::ChildProcess* DesktopApps::service_ = nullptr;
test::TestProducer* DesktopApps::producer_ = nullptr;
test::SineFeed* DesktopApps::tone_ = nullptr;
int DesktopApps::pulse_ = -1;
bool DesktopApps::ready_ = false;

TEST_F(DesktopApps, ChromiumShowsTheCamerasPictureThroughTheCameraPortal)
{
    skipWithout("chromium");
    expectCamera(runChromium(true, false));
}

TEST_F(DesktopApps, ChromiumRecordsTheToneFromTheMicrophone)
{
    skipWithout("chromium");
    expectMicrophone(runChromium(false, true));
}

TEST_F(DesktopApps, FirefoxShowsTheCamerasPicture)
{
    skipWithout("firefox-esr");
    expectCamera(runFirefox(true, false));
}

TEST_F(DesktopApps, FirefoxRecordsTheToneFromTheMicrophone)
{
    skipWithout("firefox-esr");
    expectMicrophone(runFirefox(false, true));
}

TEST_F(DesktopApps, ObsStudioPipeWireCameraSource)
{
    skipWithout("obs");
    // OBS Studio reads cameras through PipeWire with its linux-pipewire plug-in ("Video Capture
    // Device (PipeWire)", OBS 30 and later); its V4L2 source needs /dev/video*, which a virtual
    // camera on PipeWire does not make.
    const fs::path plugin = "/usr/lib/x86_64-linux-gnu/obs-plugins/linux-pipewire.so";
    if (!fs::exists(plugin)) {
        GTEST_SKIP() << "this OBS Studio has no PipeWire camera source: " << plugin
                     << " is not installed (Debian 12 ships OBS 29.0 without its linux-pipewire plug-in; "
                        "the PipeWire camera source came with OBS 30)";
    }
    GTEST_SKIP() << "OBS Studio now has " << plugin << ": drive its PipeWire camera source here";
}

} // namespace
} // namespace velmora
