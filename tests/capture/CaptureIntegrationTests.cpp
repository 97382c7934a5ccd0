// The capture path against a real, private PipeWire daemon with synthetic devices.
#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/capture/CameraDeviceCatalog.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/DeviceHotPlugNotifier.h"
#include "Velmora/capture/MicrophoneDeviceOption.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "base/MainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/capture/CameraManagerWaits.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"

#include <algorithm>
#include <csignal>
#include <map>

#include <gtest/gtest.h>

#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::test::ChildProcess;
using velmora::test::publishSyntheticDevices;

// The frame number the synthetic camera burns into the top left of each picture, read from
// the left edge, or from the right edge for a mirrored picture (front cameras).
struct BurnedIn {
    std::uint32_t number = 0;
    bool mirrored = false;
};

BurnedIn burnedIn(const PixelBuffer& image)
{
    const auto& y = image.plane(0);
    auto read = [&](bool mirrored, std::uint32_t& n) {
        n = 0;
        for (int bit = 0; bit < 32; ++bit) {
            int x = bit * 16 + 8;
            std::uint8_t v = y.data[8 * y.stride + (mirrored ? y.width - 1 - x : x)];
            if (v > 20 && v < 230) return false; // not a number block
            n = (n << 1) | (v >= 230 ? 1u : 0u);
        }
        return true;
    };
    BurnedIn result;
    if (!read(false, result.number)) {
        result.mirrored = true;
        read(true, result.number);
    }
    return result;
}

// Keeps what the timing checks need of each buffer and lets the buffer go, as the real
// contribution does once it has encoded it (holding them would exhaust the capture pool).
class TimingContribution final : public CaptureContribution {
public:
    struct Picture {
        std::uint32_t number;
        bool mirrored;
        MediaTime pts, duration;
        int width;
        PixelFormat format;
    };
    struct Sound {
        MediaTime pts, duration;
        AudioFormat format;
        bool muted;
        std::vector<std::int16_t> left;
    };
    Result<void> start(const SRTConfig&, CaptureVideoOrientation, CaptureDevicePosition) override { return {}; }
    Result<void> reconfigure(const SRTConfig&, std::function<Result<void>()>) override { return {}; }
    void stop() override {}
    void updateVideoState(CaptureVideoOrientation, CaptureDevicePosition, std::optional<std::string>) override {}
    void setOnStopped(std::function<void()>) override {}
    void appendVideo(const SampleBufferRef& b) override
    {
        const auto& image = *b->imageBuffer();
        auto burned = burnedIn(image);
        std::lock_guard lock(mutex);
        pictures.push_back({burned.number, burned.mirrored, b->presentationTimeStamp(), b->duration(), image.width(),
                            image.format()});
    }
    void appendAudio(const SampleBufferRef& b, bool muted) override
    {
        Sound s{b->presentationTimeStamp(), b->duration(), b->pcm()->format, muted, {}};
        const auto* pcm = reinterpret_cast<const std::int16_t*>(b->pcm()->data.data());
        for (std::int64_t f = 0; f < b->pcm()->frameCount; ++f) s.left.push_back(pcm[2 * f]);
        std::lock_guard lock(mutex);
        sounds.push_back(std::move(s));
    }
    std::size_t pictureCount()
    {
        std::lock_guard lock(mutex);
        return pictures.size();
    }
    /// Waits for `n` more pictures; the last one.
    std::optional<Picture> next(std::size_t n)
    {
        std::size_t have = pictureCount();
        if (!velmora::test::waitUntil([&] { return pictureCount() >= have + n; }, std::chrono::seconds(30))) return std::nullopt;
        std::lock_guard lock(mutex);
        return pictures.back();
    }

    std::mutex mutex;
    std::vector<Picture> pictures;
    std::vector<Sound> sounds;
};

std::shared_ptr<CameraCaptureCoordinator> fanOutTo(const std::shared_ptr<TimingContribution>& contribution)
{
    CameraCaptureCoordinator::Dependencies d;
    d.contribution = contribution;
    return CameraCaptureCoordinator::make(d);
}

class CaptureIntegrationTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        daemon = new velmora::test::PrivatePipeWire();
        if (!daemon->failure().empty()) return;
        publisher = publishSyntheticDevices({"--camera", "velmora-cam-front:Velmora Front Camera:front", "--camera",
                                    "velmora-cam-usb:  Velmora \t USB  Camera :external:1000000", "--microphone",
                                    "velmora-mic-desk:Velmora Desk Microphone", "--microphone",
                                    "velmora-mic-usb:Velmora USB Mic"})
                        .release();
        if (!publisher) return;
        // The desktop's default microphone is the user's choice; make it one that our own
        // order would not put first, so the list shows that the default leads.
        daemon->run({"pw-metadata", "0", "default.configured.audio.source", R"({ "name": "velmora-mic-usb" })",
                     "Spa:String:JSON"});
        auto connected = PipeWireCaptureProvider::connect();
        if (connected) provider = new std::shared_ptr<PipeWireCaptureProvider>(*connected);
    }
    static void TearDownTestSuite()
    {
        delete provider;
        provider = nullptr;
        if (publisher) publisher->stop(SIGTERM);
        delete publisher;
        publisher = nullptr;
        delete daemon;
        daemon = nullptr;
    }
    void SetUp() override
    {
        if (!daemon->failure().empty()) GTEST_SKIP() << "private PipeWire could not start: " << daemon->failure();
        if (!publisher) GTEST_SKIP() << "the synthetic devices could not be published on the private PipeWire";
        ASSERT_TRUE(provider) << "cannot connect to the private PipeWire";
        // The nodes, their formats and wireplumber's default source all need a moment.
        ASSERT_TRUE(velmora::test::waitUntil(
            [] {
                return (*provider)->allDevices(CaptureMediaType::video).size() == 2 &&
                       (*provider)->allDevices(CaptureMediaType::audio).size() == 2 &&
                       (*provider)->defaultAudioDeviceID() == std::optional<std::string>("velmora-mic-usb");
            },
            30s));
        defaults = std::make_unique<UserDefaults>(folder / "defaults.json");
    }
    Result<void> start(CameraManager& manager)
    {
        std::optional<Result<void>> result;
        manager.ensureSessionRunning(std::nullopt, std::nullopt, [&](Result<void> r) { result = r; });
        if (!MainQueue::runUntil([&] { return result.has_value(); }, 30s)) return Error{"test", 0, "start timed out"};
        return *result;
    }
    static velmora::test::PrivatePipeWire* daemon;
    static ChildProcess* publisher;
    static std::shared_ptr<PipeWireCaptureProvider>* provider;
    velmora::test::TemporaryDirectory folder;
    std::unique_ptr<UserDefaults> defaults;
};

velmora::test::PrivatePipeWire* CaptureIntegrationTest::daemon = nullptr;
ChildProcess* CaptureIntegrationTest::publisher = nullptr;
std::shared_ptr<PipeWireCaptureProvider>* CaptureIntegrationTest::provider = nullptr;

TEST_F(CaptureIntegrationTest, DeviceListsShowTheSyntheticDevices)
{
    auto cameras = CameraDeviceCatalog::options(**provider);
    ASSERT_EQ(cameras.size(), 2u);
    EXPECT_EQ(cameras[0], (CameraDeviceOption{"velmora-cam-front", "Velmora Front Camera", "front", "front", false, false}));
    EXPECT_EQ(cameras[1], (CameraDeviceOption{"velmora-cam-usb", "Velmora USB Camera", "external", "external", false, false}));

    auto device = CameraDeviceCatalog::videoDevices(**provider)[0];
    ASSERT_EQ(device->formats().size(), 2u);
    EXPECT_EQ(device->formats()[0].width, 1280);
    EXPECT_EQ(device->formats()[0].videoSupportedFrameRateRanges.size(), 2u);

    auto microphones = MicrophoneDeviceOption::available(**provider);
    ASSERT_EQ(microphones.size(), 2u);
    auto defaultID = (*provider)->defaultAudioDeviceID();
    ASSERT_TRUE(defaultID);
    EXPECT_EQ(microphones[0].id, *defaultID); // the desktop's default comes first
    EXPECT_TRUE(microphones[0].isDefault);
    std::map<std::string, std::string> kinds;
    for (auto& m : microphones) kinds[m.id] = m.kind;
    EXPECT_EQ(kinds["velmora-mic-desk"], "builtin");
    EXPECT_EQ(kinds["velmora-mic-usb"], "external");
    EXPECT_EQ(microphones[0].label, "Velmora USB Mic");
}

TEST_F(CaptureIntegrationTest, ManagerUsesPreferencesFallsBackAndSwitchesLive)
{
    defaults->set(CameraManager::preferredCameraKey, "velmora-cam-usb");
    defaults->set(CameraManager::preferredMicrophoneKey, "velmora-mic-usb");
    {
        CameraManager manager(*provider, *defaults);
        ASSERT_TRUE(start(manager));
        EXPECT_EQ(manager.currentCameraID(), "velmora-cam-usb");
        EXPECT_EQ(manager.currentMicrophoneID(), "velmora-mic-usb");
        EXPECT_EQ(manager.currentCaptureProfile(), (CaptureProfile{1280, 720, 30}));

        auto contribution = std::make_shared<TimingContribution>();
        auto coordinator = fanOutTo(contribution);
        coordinator->attach(manager.captureSession(), manager.currentPosition(), manager.currentCameraID());
        auto picture = contribution->next(3);
        ASSERT_TRUE(picture);
        EXPECT_GE(picture->number, 1000000u); // the USB camera's numbers

        // Live switch: the session keeps running and the front camera's pictures follow.
        ASSERT_TRUE(test::switchAndWait(manager, false, "velmora-cam-front"));
        EXPECT_EQ(defaults->stringForKey(CameraManager::preferredCameraKey), "velmora-cam-front");
        ASSERT_TRUE(velmora::test::waitUntil(
            [&] {
                auto p = contribution->next(1);
                return p && p->number < 1000000u;
            },
            30s));
        ASSERT_TRUE(test::switchAndWait(manager, true, "velmora-mic-desk"));
        EXPECT_EQ(defaults->stringForKey(CameraManager::preferredMicrophoneKey), "velmora-mic-desk");

        // A rate change keeps the size: 15 fps at 1280 x 720.
        ASSERT_TRUE(test::configureAndWait([&](CameraManager::Completion done) { return manager.setFrameRate(15, done); }));
        EXPECT_EQ(manager.currentCaptureProfile(), (CaptureProfile{1280, 720, 30}));
        ASSERT_TRUE(contribution->next(3));
        auto last = contribution->next(1);
        ASSERT_TRUE(last);
        EXPECT_EQ(last->width, 1280);
        EXPECT_EQ(last->duration, (MediaTime{1, 15}));
        manager.stopSession();
    }

    // A preferred camera that has gone away: the start falls back and the preference stays.
    auto temporary = publishSyntheticDevices({"--camera", "velmora-cam-gone:Going Away:back"});
    ASSERT_TRUE(temporary);
    ASSERT_TRUE(velmora::test::waitUntil([] { return (*provider)->allDevices(CaptureMediaType::video).size() == 3; }, 30s));
    temporary->stop(SIGTERM);
    ASSERT_TRUE(velmora::test::waitUntil([] { return (*provider)->allDevices(CaptureMediaType::video).size() == 2; }, 30s));
    defaults->set(CameraManager::preferredCameraKey, "velmora-cam-gone");
    CameraManager manager(*provider, *defaults);
    ASSERT_TRUE(start(manager));
    EXPECT_EQ(manager.currentCameraID(), "velmora-cam-front"); // no back camera: the first in order
    EXPECT_EQ(defaults->stringForKey(CameraManager::preferredCameraKey), "velmora-cam-gone");
}

TEST_F(CaptureIntegrationTest, TheTorchIsTheCamerasLEDControl)
{
    auto torchCamera = publishSyntheticDevices({"--camera", "velmora-cam-torch:Velmora Torch Camera:back:0:torch"});
    ASSERT_TRUE(torchCamera);
    ASSERT_TRUE(velmora::test::waitUntil([] { return (*provider)->allDevices(CaptureMediaType::video).size() == 3; }, 30s));
    for (const auto& device : (*provider)->allDevices(CaptureMediaType::video)) {
        EXPECT_EQ(device->hasTorch(), device->uniqueID() == "velmora-cam-torch") << device->uniqueID();
        EXPECT_FALSE(device->isFocusPointOfInterestSupported());
    }
    {
        defaults->set(CameraManager::preferredCameraKey, "velmora-cam-torch");
        CameraManager manager(*provider, *defaults);
        ASSERT_TRUE(start(manager));
        ASSERT_EQ(manager.currentCameraID(), "velmora-cam-torch");
        for (bool on : {true, false, true}) {
            ASSERT_TRUE(test::configureAndWait([&](CameraManager::Completion done) { return manager.setTorch(on, done); }));
            EXPECT_EQ(manager.isTorchActive(), on);
            // The camera itself was told.
            EXPECT_EQ(torchCamera->readLine(), std::string("torch velmora-cam-torch ") + (on ? "on" : "off"));
        }
        // A camera without the control has no torch, and no focus point on any.
        auto focused = manager.focus(0.5, 0.5);
        ASSERT_TRUE(focused);
        EXPECT_FALSE(*focused);
        ASSERT_TRUE(test::switchAndWait(manager, false, "velmora-cam-usb"));
        auto refused = manager.setTorch(true);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Torch not available on this camera");
        manager.stopSession();
    }
    torchCamera->stop(SIGTERM);
    ASSERT_TRUE(velmora::test::waitUntil([] { return (*provider)->allDevices(CaptureMediaType::video).size() == 2; }, 30s));
}

// A camera and a microphone plugged in, then out: the registry's news reach the notifier's
// subscribers once each way, and when the news arrive the device lists already show the change.
TEST_F(CaptureIntegrationTest, TheHotPlugNotifierReportsEachDeviceComingAndGoingOnce)
{
    auto notifier = DeviceHotPlugNotifier::create(**provider);
    std::map<CaptureMediaType, int> reports;
    std::vector<std::string> camerasWhenReported;
    auto subscription = notifier->subscribe([&](CaptureMediaType mediaType) {
        ++reports[mediaType];
        if (mediaType != CaptureMediaType::video) return;
        camerasWhenReported.clear();
        for (const auto& option : CameraDeviceCatalog::options(**provider)) camerasWhenReported.push_back(option.id);
    });
    // Every registry event sent before a device list's round trip has been posted when it returns.
    auto settled = [&] {
        (*provider)->allDevices(CaptureMediaType::video);
        MainQueue::drain();
    };
    settled();
    EXPECT_TRUE(reports.empty()) << "devices present before the notifier are no news";

    auto plugged = publishSyntheticDevices(
        {"--camera", "velmora-cam-plugged:Velmora Plugged Camera", "--microphone", "velmora-mic-plugged:Velmora Plugged Mic"});
    ASSERT_TRUE(plugged);
    ASSERT_TRUE(MainQueue::runUntil([&] { return reports.size() == 2; }, 30s)) << "no report of the plugged devices";
    settled();
    EXPECT_EQ(reports[CaptureMediaType::video], 1);
    EXPECT_EQ(reports[CaptureMediaType::audio], 1);
    EXPECT_NE(std::find(camerasWhenReported.begin(), camerasWhenReported.end(), "velmora-cam-plugged"),
              camerasWhenReported.end())
        << "the camera is listed, formats and all, when its report arrives";

    plugged->stop(SIGTERM);
    ASSERT_TRUE(MainQueue::runUntil(
        [&] { return reports[CaptureMediaType::video] == 2 && reports[CaptureMediaType::audio] == 2; }, 30s))
        << "no report of the unplugged devices";
    settled();
    EXPECT_EQ(reports[CaptureMediaType::video], 2);
    EXPECT_EQ(reports[CaptureMediaType::audio], 2);
    EXPECT_EQ(std::find(camerasWhenReported.begin(), camerasWhenReported.end(), "velmora-cam-plugged"),
              camerasWhenReported.end());
    (*provider)->setDevicesChangedHandler({}); // the provider outlives this test
}

TEST_F(CaptureIntegrationTest, FramesAndSoundReachTheContributionWithTheirTiming)
{
    CameraManager manager(*provider, *defaults);
    ASSERT_TRUE(start(manager));
    auto contribution = std::make_shared<TimingContribution>();
    auto coordinator = fanOutTo(contribution);
    coordinator->attach(manager.captureSession(), manager.currentPosition(), manager.currentCameraID());
    ASSERT_TRUE(velmora::test::waitUntil(
        [&] {
            std::lock_guard lock(contribution->mutex);
            return contribution->pictures.size() >= 45 && contribution->sounds.size() >= 45;
        },
        30s));
    coordinator->attach(nullptr, CaptureDevicePosition::unspecified, std::nullopt);
    coordinator->captureQueue().sync([] {});

    std::lock_guard lock(contribution->mutex);
    // Pictures: each one's time is the camera's own, so the step between two pictures is
    // exactly their frame-number difference at 30 fps (to the nanosecond rounding).
    const auto& video = contribution->pictures;
    for (std::size_t i = 1; i < video.size(); ++i) {
        const auto &a = video[i - 1], &b = video[i];
        std::int64_t frames = std::int64_t(b.number) - std::int64_t(a.number);
        ASSERT_GE(frames, 1) << "pictures out of order at " << i;
        std::int64_t stepNs = b.pts.convertScale(1000000000).value - a.pts.convertScale(1000000000).value;
        EXPECT_NEAR(double(stepNs), frames * 1e9 / 30.0, 2.0) << "at " << i;
        EXPECT_EQ(b.duration, (MediaTime{1, 30}));
        EXPECT_EQ(b.format, PixelFormat::nv12VideoRange);
        EXPECT_EQ(b.width, 1280);
        // The front camera is shown mirrored from the moment the fan-out set it, right after
        // installing its outputs (a first picture may slip through before).
        if (a.mirrored) {
            EXPECT_TRUE(b.mirrored) << "at " << i;
        }
    }
    EXPECT_TRUE(video.back().mirrored);
    // Sound: 48 kHz stereo carrying the 440 Hz tone, not muted, each buffer starting where
    // the one before ended. Only where the source really lost sound (a machine too loaded to
    // run the synthetic microphone in time) may time jump, and then only forward.
    const auto& audio = contribution->sounds;
    std::int64_t samples = 0, crossings = 0, contiguous = 0;
    std::int16_t previous = 0;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        EXPECT_FALSE(audio[i].muted);
        ASSERT_EQ(audio[i].format, (AudioFormat{SampleFormat::s16, true, 2, 48000.0}));
        if (i > 0) {
            auto expected = audio[i - 1].pts + audio[i - 1].duration;
            EXPECT_GE(audio[i].pts, expected) << "sound overlaps at " << i;
            if (audio[i].pts == expected) ++contiguous;
        }
        for (auto left : audio[i].left) {
            // Silence the daemon fills in when the source is late on a loaded machine is not tone.
            if (left == 0 && previous == 0) continue;
            if ((previous < 0) != (left < 0)) ++crossings;
            previous = left;
            ++samples;
        }
    }
    EXPECT_GE(contiguous, std::int64_t(audio.size() - 1) * 9 / 10);
    double hz = crossings / 2.0 / (double(samples) / 48000.0);
    EXPECT_NEAR(hz, 440.0, 440.0 * 0.05);
}

TEST_F(CaptureIntegrationTest, StartStopLoops)
{
    auto contribution = std::make_shared<TimingContribution>();
    auto coordinator = fanOutTo(contribution);
    CameraManager manager(*provider, *defaults);
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(start(manager));
        coordinator->attach(manager.captureSession(), manager.currentPosition(), manager.currentCameraID());
        ASSERT_TRUE(contribution->next(2));
        coordinator->attach(nullptr, CaptureDevicePosition::unspecified, std::nullopt);
        manager.stopSession();
    }
}

} // namespace
} // namespace velmora
