/*
 * Drives CameraManager through starts, switches, settings, stops and permission requests, with a
 * fake provider, fake authorization, defaults in a temporary file and a captured log. Work on
 * streams runs on a session queue and completions arrive on the main queue, so the tests turn
 * MainQueue themselves until a result is there. The fixture helpers wrap that waiting, while the
 * tests on ordering call the manager directly and look at its state in between. OpenGate holds the
 * session queue at a known point so that this state can be observed.
 */
#include "Velmora/capture/CameraManager.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "tests/support/StartReports.h"
#include "tests/support/capture/CameraManagerWaits.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;
using P = CaptureDevicePosition;
using T = CaptureDeviceType;
using F = FakeCaptureDeviceProvider;

// Stands in for the permission service: a test sets the two statuses and the answer beforehand and
// afterwards reads which prompts were raised, in order.
class FakeAuthorization final : public CaptureAuthorization {
public:
    Status camera = Status::authorized;
    Status microphone = Status::authorized;
    bool answer = true;
    std::vector<CaptureMediaType> prompts;
    // Anything other than video is answered with the microphone's status.
    Status status(CaptureMediaType t) override { return t == CaptureMediaType::video ? camera : microphone; }
    void requestAccess(CaptureMediaType t, std::function<void(bool)> done) override
    {
        // Recorded before the thread starts, so the list is written on the caller's thread.
        prompts.push_back(t);
        // The callback and the answer are copied into the thread, so it reads nothing from this
        // object after it has started.
        std::thread([done, a = answer] { done(a); }).detach(); // the desktop answers on its own thread
    }
};

// Controls whose configuration lock fails with a recognisable error, so a test can tell whether
// that error reaches the caller unchanged.
class LockFailingControls final : public CaptureDevice::Controls {
public:
    Result<void> lockForConfiguration() override { return Error{"Device", 7, "busy"}; }
};

// Gives each test its own defaults file, provider, authorization and log capture. The manager is
// built on first use, which lets a test arrange the devices beforehand.
class CameraManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes running side by side from sharing a
        // defaults file.
        file_ = std::filesystem::temp_directory_path() / ("velmora-cm-" + std::to_string(::getpid()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
        // A file left by an earlier process with the same id would bring in stored preferences,
        // and several tests expect none.
        std::filesystem::remove(file_);
        defaults_ = std::make_unique<UserDefaults>(file_);
        provider_ = std::make_shared<FakeCaptureDeviceProvider>();
        auth_ = std::make_shared<FakeAuthorization>();
        // The sink captures the fixture, so TearDown has to take it out again. The lock allows a
        // line to arrive from another thread while a test is searching.
        log::setSink([this](log::Stream, std::string_view line) {
            std::lock_guard lock(logMutex_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override
    {
        // The order matters: the manager goes first because it was built on the defaults and can
        // still log or post work, then its posted work is run, and after that the sink and the
        // file can go.
        manager_.reset();
        MainQueue::drain();
        log::setSink({});
        std::filesystem::remove(file_);
    }
    CameraManager& manager()
    {
        // After a test resets manager_, the next call builds a new manager over the same defaults
        // and provider, which is how a restart is imitated.
        if (!manager_) manager_ = std::make_unique<CameraManager>(provider_, *defaults_, auth_);
        return *manager_;
    }
    Result<void> start(std::optional<std::string> cam = std::nullopt, std::optional<std::string> mic = std::nullopt)
    {
        // Turns the main queue for up to 30 seconds until the completion has stored its result. On
        // a timeout the expectation fails and an error is returned as well, so a caller's
        // ASSERT_TRUE fails too instead of reading an empty optional.
        std::optional<Result<void>> result;
        manager().ensureSessionRunning(cam, mic, [&](Result<void> r) { result = r; });
        EXPECT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
        return result.value_or(Error{"test", 0, "timeout"});
    }
    // The flag picks the kind of device for the shared helper: false for a camera, true for a
    // microphone.
    Result<void> switchCamera(const std::string& id) { return test::switchAndWait(manager(), false, id); }
    Result<void> switchMicrophone(const std::string& id) { return test::switchAndWait(manager(), true, id); }
    Result<void> setFrameRate(std::int32_t fps)
    {
        // setFrameRate both returns a result at once and takes a completion for later; the lambda
        // hands the helper both.
        return test::configureAndWait([&](CameraManager::Completion done) { return manager().setFrameRate(fps, done); });
    }
    Result<void> applyCaptureProfile(int width, int height, int fps, std::optional<bool> hlg = std::nullopt)
    {
        return test::configureAndWait(
            [&](CameraManager::Completion done) { return manager().applyCaptureProfile(width, height, fps, hlg, done); });
    }
    // Counts lines that contain the text, so a line holding it twice counts once.
    std::size_t count(const std::string& text)
    {
        std::lock_guard lock(logMutex_);
        return std::count_if(lines_.begin(), lines_.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
    }
    // Lets a test that loops over several cases count log lines for each case separately.
    void clearLogs()
    {
        std::lock_guard lock(logMutex_);
        lines_.clear();
    }
    // A substring is enough, so callers can leave out the end of a message.
    bool logged(const std::string& text)
    {
        std::lock_guard lock(logMutex_);
        for (auto& l : lines_) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Removed before and after each test, so stored preferences last for one test.
    std::filesystem::path file_;
    std::unique_ptr<UserDefaults> defaults_;
    std::shared_ptr<FakeCaptureDeviceProvider> provider_;
    std::shared_ptr<FakeAuthorization> auth_;
    std::unique_ptr<CameraManager> manager_;
    // Guards lines_, which the log sink fills and the helpers read.
    std::mutex logMutex_;
    std::vector<std::string> lines_;
};

TEST_F(CameraManagerTest, StartsWithStoredPreferencesAndFallsBackWhenGone)
{
    provider_->discovered = {F::camera("front", "Front", P::front, T::builtInWideAngleCamera),
                             F::camera("back", "Back", P::back, T::builtInWideAngleCamera),
                             F::microphone("mic-a", "Mic A"), F::microphone("mic-b", "Mic B")};
    provider_->defaultAudioID = "mic-a";

    // A stored choice is used.
    defaults_->set(CameraManager::preferredCameraKey, "front");
    // The default microphone is mic-a, so getting mic-b below shows that the stored choice
    // outranks the default.
    defaults_->set(CameraManager::preferredMicrophoneKey, "mic-b");
    ASSERT_TRUE(start());
    EXPECT_EQ(manager().currentCameraID(), "front");
    EXPECT_EQ(manager().currentMicrophoneID(), "mic-b");
    EXPECT_EQ(manager().currentPosition(), P::front);
    // The start names no size or rate; with the fake's standard formats it settles on 1920 x 1080
    // at 30.
    EXPECT_EQ(manager().currentCaptureProfile(), (CaptureProfile{1920, 1080, 30}));
    EXPECT_TRUE(manager().captureSession()->isRunning());
    EXPECT_TRUE(logged("[CameraManager] started camera=Front 1920x1080@30"));
    EXPECT_TRUE(logged("[CameraManager] locked frame rate to 30.00fps"));
    // Stopped and discarded so that the next start goes through a new manager and reads the
    // preferences changed below.
    manager().stopSession();
    manager_.reset();

    // Stored ids that no device has: the back camera (although front sorts first) and the
    // default microphone; the stored values stay.
    defaults_->set(CameraManager::preferredCameraKey, "unplugged");
    defaults_->set(CameraManager::preferredMicrophoneKey, "unplugged-mic");
    ASSERT_TRUE(start());
    EXPECT_EQ(manager().currentCameraID(), "back");
    EXPECT_EQ(manager().currentMicrophoneID(), "mic-a");
    // The fallback is not written back, so a device that is plugged in again is still the stored
    // choice.
    EXPECT_EQ(defaults_->stringForKey(CameraManager::preferredCameraKey), "unplugged");
    EXPECT_EQ(defaults_->stringForKey(CameraManager::preferredMicrophoneKey), "unplugged-mic");
}

TEST_F(CameraManagerTest, StartFailuresAndFallbacks)
{
    // No camera at all.
    auto r = start();
    // Fatal, because the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No camera device found");
    EXPECT_FALSE(manager().captureSession());
    // Each step of this test ends by dropping the manager, so no state from a failed start reaches
    // the next one.
    manager_.reset();

    // The preferred camera has no usable format: the others are tried.
    provider_->discovered = {F::camera("broken", "A Broken", P::front, T::builtInWideAngleCamera,
                                       {F::format(1920, 1080, {})}),
                             F::camera("ok", "B Fine", P::front, T::builtInWideAngleCamera)};
    // The format of "broken" has no frame rate ranges, so format selection rejects it and the
    // start moves on to "ok", even though "broken" was asked for by id.
    ASSERT_TRUE(start("broken"));
    EXPECT_EQ(manager().currentCameraID(), "ok");
    EXPECT_FALSE(manager().currentMicrophoneID()); // no microphone: video only
    // The single input is the camera's.
    EXPECT_EQ(manager().captureSession()->inputs().size(), 1u);
    manager().stopSession();
    manager_.reset();

    // Only unusable formats.
    provider_->discovered = {F::camera("broken", "Broken", P::front, T::builtInWideAngleCamera, {F::format(0, 0, {{1, 30}})})};
    // Here a camera exists but its format measures 0x0, so the message speaks of formats, not of a
    // missing device.
    r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No compatible camera format found");
    manager_.reset();

    // A camera that cannot be configured: the platform's error, unchanged, and no session.
    CaptureDevice::Description d;
    // Described by hand so that the device can be given the controls that refuse the lock.
    d.uniqueID = "locked";
    d.localizedName = "Locked";
    d.formats = {F::format(1920, 1080, {{1, 30}})};
    provider_->discovered = {std::make_shared<CaptureDevice>(d, std::make_shared<LockFailingControls>())};
    r = start();
    ASSERT_FALSE(r);
    // Compares domain, code and message together, so wrapping the error in a camera error would
    // fail here.
    EXPECT_EQ(r.error(), (Error{"Device", 7, "busy"}));
    EXPECT_FALSE(manager().captureSession());
}

// A microphone that fails to open must not stop the camera: the start succeeds, no microphone id
// is published and the session has one input.
TEST_F(CameraManagerTest, MicrophoneThatCannotBeOpenedLeavesVideoOnly)
{
    provider_->discovered = {F::camera("cam", "Cam", P::back, T::externalCamera), F::microphone("mic", "Mic")};
    // The microphone is still discovered and would be picked; it fails when it is to be used.
    provider_->unusable = {"mic"};
    ASSERT_TRUE(start());
    EXPECT_FALSE(manager().currentMicrophoneID());
    EXPECT_EQ(manager().captureSession()->inputs().size(), 1u);
}

TEST_F(CameraManagerTest, CameraSwitchesLive)
{
    // Both cameras offer both sizes. The test later leaves 1920x1080 for 1280x720, so a switch
    // that fell back to the size of a fresh start would show.
    auto a = F::camera("a", "Cam A", P::back, T::externalCamera,
                       {F::format(1280, 720, {{1, 60}}), F::format(1920, 1080, {{1, 30}})});
    auto b = F::camera("b", "Cam B", P::front, T::externalCamera,
                       {F::format(1280, 720, {{1, 30}}), F::format(1920, 1080, {{1, 30}})});
    provider_->discovered = {a, b};

    // Without a session the choice is stored for the next start.
    auto r = switchCamera("b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Capture session not started");
    EXPECT_EQ(defaults_->stringForKey(CameraManager::preferredCameraKey), "b");
    // Cleared so that the check after the switch to the same camera can tell that nothing was
    // stored.
    defaults_->removeObject(CameraManager::preferredCameraKey);

    ASSERT_TRUE(start("a"));
    // Frames need somewhere to go before a stream opens.
    auto output = std::make_shared<CaptureVideoDataOutput>();
    manager().captureSession()->addOutput(output);
    EXPECT_EQ(provider_->openStreams(), (std::vector<std::string>{"a"}));
    // Moves off the size that the start chose, which gives the switch to "b" something to carry
    // over.
    ASSERT_TRUE(applyCaptureProfile(1280, 720, 30));

    // Same camera: nothing happens, nothing stored.
    ASSERT_TRUE(switchCamera("a"));
    EXPECT_FALSE(defaults_->stringForKey(CameraManager::preferredCameraKey));

    // An unknown id is refused before the running camera is given up, so "a" stays current.
    r = switchCamera("nope");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Camera nope is unavailable");
    EXPECT_EQ(manager().currentCameraID(), "a");

    ASSERT_TRUE(switchCamera("b"));
    EXPECT_EQ(manager().currentCameraID(), "b");
    EXPECT_EQ(manager().currentPosition(), P::front);
    EXPECT_EQ(manager().currentCaptureProfile(), (CaptureProfile{1280, 720, 30})); // the size is kept
    EXPECT_EQ(defaults_->stringForKey(CameraManager::preferredCameraKey), "b");
    // The old stream must be closed as well as the new one opened; with both open the list would
    // hold two ids.
    EXPECT_EQ(provider_->openStreams(), (std::vector<std::string>{"b"}));
    EXPECT_TRUE(manager().captureSession()->isRunning());
    auto opens = provider_->videoOpens();
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens.back().deviceID, "b");
    // The size is compared at the latest stream opening too, since the published profile alone
    // would not show what the device was opened with.
    EXPECT_EQ(opens.back().format.width, 1280);
    EXPECT_TRUE(logged("[CameraManager] switched to camera=Cam B"));
}

TEST_F(CameraManagerTest, MicrophoneSwitchesLive)
{
    provider_->discovered = {F::camera("cam", "Cam", P::back, T::externalCamera), F::microphone("m1", "One"),
                             F::microphone("m2", "Two")};
    provider_->defaultAudioID = "m1";
    auto r = switchMicrophone("m2");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Capture session not started");
    // Unlike a camera choice, a microphone choice made without a session is not kept for the next
    // start.
    EXPECT_FALSE(defaults_->stringForKey(CameraManager::preferredMicrophoneKey));

    ASSERT_TRUE(start());
    // Gives the audio somewhere to go, so that the microphone's stream opens and can be looked for
    // at the end.
    manager().captureSession()->addOutput(std::make_shared<CaptureAudioDataOutput>());
    EXPECT_EQ(manager().currentMicrophoneID(), "m1");
    r = switchMicrophone("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Microphone x is unavailable");

    ASSERT_TRUE(switchMicrophone("m2"));
    EXPECT_EQ(manager().currentMicrophoneID(), "m2");
    EXPECT_EQ(defaults_->stringForKey(CameraManager::preferredMicrophoneKey), "m2");
    // Searched by id, so neither the order of the streams nor a camera stream among them matters.
    auto open = provider_->openStreams();
    EXPECT_NE(std::find(open.begin(), open.end(), "m2"), open.end());
    EXPECT_EQ(std::find(open.begin(), open.end(), "m1"), open.end());
}

/// Holds the session queue where it opens a device stream, from close() until open().
class OpenGate {
public:
    void close()
    {
        // held_ stays true from the first close on. Openings before that pass without being
        // counted, which lets a test start its session normally.
        std::lock_guard lock(mutex_);
        held_ = true;
        open_ = false;
    }
    void open()
    {
        {
            // The inner block releases the mutex before the notification, so a woken thread does
            // not run straight into it.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    /// Called where a stream opens: waits while closed.
    void pass()
    {
        // The count goes up while the mutex is held, and wait gives the mutex up as it blocks. A
        // test that sees a count of 1 can therefore open the gate at once without the signal being
        // lost, and the predicate covers a gate that is already open.
        std::unique_lock lock(mutex_);
        if (!held_) return;
        ++waiting_;
        changed_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    // Atomic, so the main thread can poll it inside runUntil without taking the mutex.
    int waiting() const { return waiting_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // With nothing held, pass returns at once; open_ starts true so that the pair describes an
    // open gate.
    bool held_ = false, open_ = true;
    std::atomic<int> waiting_{0};
};

// The fault: a switch asked from the settings panel (the main thread) waited while the
// session queue closed and reopened the streams, so a daemon slow to open a stream froze the
// window. The switch returns at once, the main queue keeps turning, and the switch completes
// there once the stream is open; a second switch asked meanwhile runs after it, in order.
TEST_F(CameraManagerTest, SwitchesReturnAtOnceAndCompleteOnTheMainQueue)
{
    provider_->discovered = {F::camera("a", "Cam A", P::back, T::externalCamera), F::camera("b", "Cam B", P::front, T::externalCamera),
                             F::microphone("m1", "One"), F::microphone("m2", "Two")};
    provider_->defaultAudioID = "m1";
    OpenGate gate;
    // The provider calls this hook before it opens a stream, which puts the gate on the session
    // queue's path.
    provider_->beforeOpen = [&] { gate.pass(); };
    ASSERT_TRUE(start("a", "m1"));
    manager().captureSession()->addOutput(std::make_shared<CaptureVideoDataOutput>());
    manager().captureSession()->addOutput(std::make_shared<CaptureAudioDataOutput>());
    // Closed after the start and both outputs, so the first streams open freely and the switch is
    // what gets stuck.
    gate.close();

    // Needs no lock, as both completions run on the main queue, which this thread turns.
    std::vector<std::string> completed;
    manager().switchCamera("b", [&](Result<void> r) { completed.push_back(r ? "camera" : "camera failed"); });
    manager().switchMicrophone("m2", [&](Result<void> r) { completed.push_back(r ? "microphone" : "microphone failed"); });
    // The switch is marked as running straight away, but the current id stays "a" until the switch
    // completes, so callers never see a camera that is not open yet.
    EXPECT_TRUE(manager().isSwitching());
    EXPECT_EQ(manager().currentCameraID(), "a");
    // The new camera's stream is being opened on the session queue, and the main queue turns.
    EXPECT_TRUE(MainQueue::runUntil([&] { return gate.waiting() == 1; }, std::chrono::seconds(30)));
    bool turned = false;
    // A task posted behind the held switch shows that the main queue is not the one waiting.
    MainQueue::post([&] { turned = true; });
    EXPECT_TRUE(MainQueue::runUntil([&] { return turned; }, std::chrono::seconds(30)));
    EXPECT_TRUE(completed.empty());
    EXPECT_EQ(manager().currentCameraID(), "a");

    gate.open();
    EXPECT_TRUE(MainQueue::runUntil([&] { return completed.size() == 2; }, std::chrono::seconds(30)));
    // The microphone switch was asked while the camera switch was stuck, so this order shows that
    // it queued behind it.
    EXPECT_EQ(completed, (std::vector<std::string>{"camera", "microphone"}));
    EXPECT_FALSE(manager().isSwitching());
    EXPECT_EQ(manager().currentCameraID(), "b");
    EXPECT_EQ(manager().currentMicrophoneID(), "m2");
    auto streams = provider_->openStreams();
    // Sorted because the order in which streams are listed is not what is being tested.
    std::sort(streams.begin(), streams.end());
    EXPECT_EQ(streams, (std::vector<std::string>{"b", "m2"}));
}

// Rate, profile and torch publish at once and tell the camera on the session queue: with that
// queue held by a switch the calls return, the main queue turns, and the camera is told after.
TEST_F(CameraManagerTest, CameraSettingsDoNotWaitForTheSessionQueue)
{
    // Built by hand for the torch. The two sizes let the profile change below be seen on the
    // device.
    CaptureDevice::Description d;
    d.uniqueID = "a";
    d.localizedName = "Cam A";
    d.position = P::back;
    d.formats = {F::format(1920, 1080, {{1, 30}}), F::format(1280, 720, {{1, 30}})};
    d.hasTorch = true;
    auto camera = std::make_shared<CaptureDevice>(d);
    provider_->discovered = {camera, F::camera("b", "Cam B", P::front, T::externalCamera)};
    OpenGate gate;
    provider_->beforeOpen = [&] { gate.pass(); };
    ASSERT_TRUE(start("a"));
    manager().captureSession()->addOutput(std::make_shared<CaptureVideoDataOutput>());
    gate.close();
    std::optional<Result<void>> switched;
    // This switch occupies the session queue, so the settings asked next have to line up behind
    // it.
    manager().switchCamera("b", [&](Result<void> r) { switched = r; });
    // Fatal on a timeout, since the rest proves nothing unless the session queue is really held.
    ASSERT_TRUE(MainQueue::runUntil([&] { return gate.waiting() == 1; }, std::chrono::seconds(30)));

    std::vector<std::string> completed;
    // Makes a completion that records its name. The name is copied because the parameter is gone
    // by the time the completion runs, while the list is shared by reference.
    auto note = [&](std::string what) {
        return [&completed, what](Result<void> r) { completed.push_back(r ? what : what + " failed"); };
    };
    // These results come back at once and say that the request was accepted; the completions
    // report once the camera has been told.
    ASSERT_TRUE(manager().applyCaptureProfile(1280, 720, 30, std::nullopt, note("profile")));
    ASSERT_TRUE(manager().setFrameRate(15, note("rate")));
    ASSERT_TRUE(manager().setTorch(true, note("torch")));
    // Published at once, before the camera has heard of it.
    EXPECT_EQ(manager().currentCaptureProfile(), (CaptureProfile{1280, 720, 30})); // the nominal rate of 15 in 1-30
    EXPECT_TRUE(manager().isTorchActive());
    bool turned = false;
    MainQueue::post([&] { turned = true; });
    EXPECT_TRUE(MainQueue::runUntil([&] { return turned; }, std::chrono::seconds(30)));
    EXPECT_TRUE(completed.empty());
    // The manager already shows the torch as active while the device still has it off, which is
    // the gap between publishing and telling.
    EXPECT_EQ(camera->torchMode(), TorchMode::off);

    gate.open();
    // Four completions are awaited: the three settings and the switch in front of them.
    EXPECT_TRUE(MainQueue::runUntil([&] { return completed.size() == 3 && switched; }, std::chrono::seconds(30)));
    EXPECT_TRUE(switched && *switched);
    EXPECT_EQ(completed, (std::vector<std::string>{"profile", "rate", "torch"}));
    // The settings reach "a", the camera that was current when they were asked for, although the
    // switch to "b" has finished by now.
    EXPECT_EQ(camera->torchMode(), TorchMode::on);
    EXPECT_EQ(camera->activeFormat()->width, 1280);
    // A rate of 15 lies within 1-30, so a frame lasts 1/15 s. The rate follows the profile; the
    // other way round the profile's 30 would replace it.
    EXPECT_EQ(camera->activeVideoMinFrameDuration(), (MediaTime{1, 15}));
}

// A switch still running when the session stops reports that there is no session, and the
// manager does not show the device it was moving to.
TEST_F(CameraManagerTest, SwitchOverAStoppedSessionReportsNoSession)
{
    provider_->discovered = {F::camera("a", "Cam A", P::back, T::externalCamera), F::camera("b", "Cam B", P::front, T::externalCamera)};
    ASSERT_TRUE(start("a"));
    manager().captureSession()->addOutput(std::make_shared<CaptureVideoDataOutput>());
    std::optional<Result<void>> result;
    manager().switchCamera("b", [&](Result<void> r) { result = r; });
    // Asked before the main queue has turned, so the switch cannot have completed yet, however far
    // the session queue has got.
    manager().stopSession();
    EXPECT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "Capture session not started");
    EXPECT_FALSE(manager().currentCameraID());
    // A switch that ends without a session does not store its camera as the preferred one.
    EXPECT_FALSE(defaults_->stringForKey(CameraManager::preferredCameraKey));
}

TEST_F(CameraManagerTest, FrameRateChangeKeepsTheCaptureSize)
{
    // Fault mended: the rate change used to ask for 1920 x 1080 whatever the camera ran at.
    provider_->discovered = {F::camera("cam", "Cam", P::back, T::externalCamera,
                                       {F::format(1920, 1080, {{1, 30}}), F::format(1280, 720, {{1, 30}}),
                                        F::format(3840, 2160, {{1, 60}})})};
    ASSERT_TRUE(start());
    // Leaves the 1920x1080 of the start, so that keeping the size and returning to the start's
    // size give different results.
    ASSERT_TRUE(applyCaptureProfile(1280, 720, 30));
    ASSERT_TRUE(setFrameRate(25));
    // The published rate is the nominal one: 25 fits the 1-30 range and still shows as 30, while
    // the device itself is locked to 1000/25000 s.
    EXPECT_EQ(manager().currentCaptureProfile(), (CaptureProfile{1280, 720, 30}));
    EXPECT_EQ(manager().activeDevice()->activeFormat()->width, 1280);
    EXPECT_EQ(manager().activeDevice()->activeVideoMinFrameDuration(), (MediaTime{1000, 25000}));
    EXPECT_TRUE(logged("[CameraManager] setFrameRate(25) -> activeFormat=1280x720 supports=[1-30] activeMinDur=25.0fps activeMaxDur=25.0fps"));

    // A rate only a larger format offers moves to it; an exact profile that cannot run at
    // that rate fails and leaves the camera as it was.
    ASSERT_TRUE(setFrameRate(60));
    // No range of the two smaller formats reaches 60, so for a rate change the rate outweighs the
    // size.
    EXPECT_EQ(manager().currentCaptureProfile(), (CaptureProfile{3840, 2160, 60}));
    auto r = applyCaptureProfile(1920, 1080, 60);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "No compatible camera format found");
    // Read from the device, not from the published profile, to show that the failed request did
    // not touch the camera.
    EXPECT_EQ(manager().activeDevice()->activeFormat()->width, 3840);

    r = applyCaptureProfile(1920, 1080, 30, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "10-bit HLG is unavailable for this camera and quality. Try WiFi or turn HDR off.");
    // A refused HLG request leaves the 3840x2160 profile in place and the HLG flag off, so a
    // caller can go on without restoring anything.
    EXPECT_EQ(manager().currentCaptureProfile(), (CaptureProfile{3840, 2160, 60}));
    EXPECT_FALSE(manager().captureHLGEnabled());
}

TEST_F(CameraManagerTest, OperationsWithoutASession)
{
    // Each call returns its failure directly, so no queue has to be turned here. The torch reports
    // a missing torch instead of a missing session, and focus is no error at all: it succeeds with
    // false, meaning that nothing was focused.
    EXPECT_EQ(manager().setFrameRate(30).error().message, "Capture session not started");
    EXPECT_EQ(manager().applyCaptureProfile(1920, 1080, 30).error().message, "Capture session not started");
    EXPECT_EQ(manager().setTorch(true).error().message, "Torch not available on this camera");
    EXPECT_EQ(*manager().focus(0.5, 0.5), false);
}

TEST_F(CameraManagerTest, FocusAndTorch)
{
    CaptureDevice::Description d;
    d.uniqueID = "cam";
    d.localizedName = "Cam";
    d.position = P::back;
    d.formats = {F::format(1920, 1080, {{1, 30}})};
    // Supporting a focus point and having the autoFocus mode lets the focus call take effect and
    // return true.
    d.focusPointOfInterestSupported = true;
    d.focusModes = {FocusMode::autoFocus};
    d.hasTorch = false;
    provider_->discovered = {std::make_shared<CaptureDevice>(d)};
    ASSERT_TRUE(start());
    EXPECT_EQ(*manager().focus(1.7, -0.2), true);
    // Coordinates outside 0 to 1 are clamped per axis instead of refused: 1.7 becomes 1.0 and -0.2
    // becomes 0.0.
    EXPECT_EQ(manager().activeDevice()->focusPointOfInterest(), (std::pair<double, double>{1.0, 0.0}));
    EXPECT_EQ(manager().activeDevice()->focusMode(), FocusMode::autoFocus);
    EXPECT_EQ(manager().setTorch(true).error().message, "Torch not available on this camera");
    EXPECT_FALSE(manager().isTorchActive());
}

// The fault: a stop while the camera was starting found no session to stop; the start then
// published its running session, so the camera stayed on after the session's clean-up (at
// exit too). Each row is an ordering of starts and stops asked before the main queue runs;
// the last call decides, and the sessions started and kept show what really runs.
TEST_F(CameraManagerTest, EveryOrderingOfStartsAndStopsEndsAsTheLastCallSays)
{
    // The two calls a row can make; their order in ops is what varies between the rows.
    enum class Op { start, stop };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        // A start overtaken by a stop reports -999, even when a later start succeeds, as in the
        // second row.
        std::vector<std::optional<int>> reports; // per start: none = success, else the error code
        bool running;
    };
    // With two starts both callers get success, though the count at the end shows that one session
    // served them.
    const Case cases[] = {
        {"stop during start", {Op::start, Op::stop}, {-999}, false},
        {"start after stop", {Op::start, Op::stop, Op::start}, {-999, std::nullopt}, true},
        {"two starts", {Op::start, Op::start}, {std::nullopt, std::nullopt}, true},
        {"stop, start, stop", {Op::start, Op::stop, Op::start, Op::stop}, {-999, -999}, false},
    };
    provider_->discovered = {F::camera("cam", "Cam", P::front, T::builtInWideAngleCamera), F::microphone("mic", "Mic")};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds one slot for each start of the row, since stops report nothing.
        test::StartReports reports(c.reports.size());
        int asked = 0;
        // The calls follow each other without turning the main queue, so no completion can run
        // between them.
        for (Op op : c.ops) {
            if (op == Op::stop) {
                manager().stopSession();
                continue;
            }
            // A copy for each start: the lambda runs later, when asked has moved on, and would
            // otherwise write to the wrong slot.
            const int index = asked++;
            manager().ensureSessionRunning(std::nullopt, std::nullopt,
                                           [&reports, index](Result<void> r) { reports[index] = std::move(r); });
        }
        test::expectStartReports(reports, c.reports);
        if (c.running) {
            // Fatal, as the next line goes through the session pointer.
            ASSERT_TRUE(manager().captureSession());
            EXPECT_TRUE(manager().captureSession()->isRunning());
            EXPECT_EQ(manager().currentCameraID(), "cam");
        } else {
            EXPECT_FALSE(manager().captureSession()) << "a stopped camera was published";
            EXPECT_FALSE(manager().currentCameraID());
        }
        // A session that was begun and then discarded because of a stop must not log this line, so
        // the expected count is 0 or 1 and never the number of starts.
        EXPECT_EQ(count("[CameraManager] started camera=Cam"), c.running ? 1u : 0u) << "sessions started and kept";
        manager_.reset(); // stops and waits for the session queue
        // Work left by the old manager runs before the log is cleared; in the other order its
        // lines could be counted in the next row.
        MainQueue::drain();
        clearLogs();
    }
}

TEST_F(CameraManagerTest, StopKeepsPositionAndStartupMessage)
{
    provider_->discovered = {F::camera("cam", "Cam", P::front, T::builtInWideAngleCamera)};
    ASSERT_TRUE(start());
    manager().reportStartupFailure(CameraError::make(CameraError::Case::noCameraDevice));
    EXPECT_TRUE(logged("[CameraManager] startup failed: No camera device found"));
    // Keeps the session alive past the stop, so that it can still be asked whether it is running.
    auto session = manager().captureSession();
    manager().stopSession();
    EXPECT_FALSE(manager().captureSession());
    EXPECT_FALSE(manager().currentCameraID());
    EXPECT_FALSE(manager().currentCaptureProfile());
    // The camera, profile and session are cleared by a stop, but the last position and the startup
    // message remain readable.
    EXPECT_EQ(manager().currentPosition(), P::front);
    EXPECT_EQ(manager().startupErrorMessage(), "No camera device found");
    manager_.reset(); // waits for the session queue
    // Looked at after the reset because stopSession does not wait for the session queue, so right
    // after it the session could still be running.
    EXPECT_FALSE(session->isRunning());
    EXPECT_TRUE(provider_->openStreams().empty());
}

TEST_F(CameraManagerTest, Permissions)
{
    // One manager serves all the rows, so the statuses have to be read anew on each request. With
    // the camera denied, the undecided microphone is not prompted for, because the request has
    // already failed.
    struct Case {
        const char* name;
        CaptureAuthorization::Status camera, microphone;
        bool answer;
        const char* error; // null: granted
        std::vector<CaptureMediaType> prompts;
    } cases[] = {
        {"both granted", CaptureAuthorization::Status::authorized, CaptureAuthorization::Status::authorized, true, nullptr, {}},
        {"only the microphone asked", CaptureAuthorization::Status::authorized, CaptureAuthorization::Status::notDetermined,
         true, nullptr, {CaptureMediaType::audio}},
        {"camera denied earlier", CaptureAuthorization::Status::denied, CaptureAuthorization::Status::notDetermined, true,
         "Camera access denied", {}},
        {"microphone refused at the prompt", CaptureAuthorization::Status::authorized,
         CaptureAuthorization::Status::notDetermined, false, "Microphone access denied", {CaptureMediaType::audio}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auth_->camera = c.camera;
        auth_->microphone = c.microphone;
        auth_->answer = c.answer;
        // The authorization is shared by the rows, so the prompts of the previous one are dropped.
        auth_->prompts.clear();
        std::optional<Result<void>> result;
        manager().requestPermissions([&](Result<void> r) { result = r; });
        // Fatal, because the lines below read the result. The fake may answer from its own thread,
        // so the main queue is turned until the completion has run.
        ASSERT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(5)));
        if (c.error) {
            ASSERT_FALSE(*result);
            EXPECT_EQ(result->error().message, c.error);
        } else {
            EXPECT_TRUE(*result);
        }
        // The exact list is compared, so an unneeded prompt fails as much as a missing one.
        EXPECT_EQ(auth_->prompts, c.prompts);
    }
}

TEST(CameraError, Texts)
{
    EXPECT_EQ(CameraError::unsupportedFrameRate(120).localizedDescription(), "120 FPS is not available on this camera");
    EXPECT_EQ(CameraError::unavailableCamera("").localizedDescription(), "Camera  is unavailable");
    // make wraps the case in a failed result, and caseOf finds the same case again from the plain
    // error. An error with another domain gives none instead of being taken for a camera case.
    auto e = CameraError::make(CameraError::Case::whiteBalanceUnavailable).error();
    EXPECT_EQ(CameraError::caseOf(e), CameraError::Case::whiteBalanceUnavailable);
    EXPECT_EQ(CameraError::caseOf(Error{"Other", 1, "x"}), std::nullopt);
}

} // namespace
} // namespace velmora
