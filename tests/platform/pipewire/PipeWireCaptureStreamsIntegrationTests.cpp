// The capture streams against a private PipeWire with a synthetic camera and microphone: a
// picture consumer that takes its time must not cost the microphone any sound; opening and
// closing never wait for the daemon (they return while it is frozen), the streams' status
// comes on the main queue once it answers, and whatever a session asked for meanwhile, the
// streams that exist afterwards are exactly those of its last wish.
#include "Velmora/platform/CaptureSession.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "base/MainQueue.h"

#include "tests/support/WaitUntil.h"
#include "tests/support/pipewire/FrozenDaemon.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <csignal>
#include <map>
#include <set>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

CaptureDeviceRef deviceNamed(PipeWireCaptureProvider& provider, CaptureMediaType type, const std::string& name)
{
    for (auto& device : provider.allDevices(type)) {
        if (device->uniqueID() == name) return device;
    }
    return nullptr;
}

// A picture consumer that holds its thread must not cost the microphone its sound: with the
// consumer held on a picture for as long as the test runs, the microphone's sound keeps
// coming, three seconds of it. (Sound taken on the pictures' thread stops while the consumer
// holds it. The sound's amount over a stretch of the clock tells nothing: a busy machine runs
// the synthetic microphone and the daemon late, and the graph then fills in silence.)
TEST(PipeWireCaptureStreams, ASlowPictureConsumerCostsTheMicrophoneNoSound)
{
    test::PrivatePipeWire pw;
    if (pw.missingPrograms()) GTEST_SKIP() << pw.failure();
    ASSERT_TRUE(pw.failure().empty()) << pw.failure();
    auto publisher = test::publishSyntheticDevices(
        {"--camera", "velmora-cam-slow:Slow Camera", "--microphone", "velmora-mic-steady:Steady Microphone"});
    ASSERT_TRUE(publisher) << "the synthetic devices could not be published";
    auto connected = PipeWireCaptureProvider::connect();
    ASSERT_TRUE(connected) << connected.error().message;
    auto provider = *connected;
    CaptureDeviceRef camera, microphone;
    ASSERT_TRUE(test::waitUntil(
        [&] {
            camera = deviceNamed(*provider, CaptureMediaType::video, "velmora-cam-slow");
            microphone = deviceNamed(*provider, CaptureMediaType::audio, "velmora-mic-steady");
            return camera && microphone;
        },
        30s));
    auto format = std::find_if(camera->formats().begin(), camera->formats().end(),
                               [](const CaptureDeviceFormat& f) { return f.width == 1280; });
    ASSERT_NE(format, camera->formats().end());

    // The first picture holds its consumer until the test lets go.
    std::mutex holdMutex;
    std::condition_variable holdChanged;
    bool holding = false, released = false;
    auto video = provider->openVideo(camera, *format, MediaTime{1, 30}, [&](const SampleBufferRef&) {
        std::unique_lock lock(holdMutex);
        holding = true;
        holdChanged.notify_all();
        holdChanged.wait(lock, [&] { return released; });
    });
    ASSERT_TRUE(video);
    const auto letGo = [&] {
        std::lock_guard lock(holdMutex);
        released = true;
        holdChanged.notify_all();
    };

    std::atomic<bool> held{false};
    std::atomic<std::int64_t> frames{0};
    auto audio = provider->openAudio(microphone, [&](const SampleBufferRef& sample) {
        if (held && sample->pcm()) frames += sample->pcm()->frameCount;
    });
    ASSERT_TRUE(audio);

    {
        std::unique_lock lock(holdMutex);
        const bool got = holdChanged.wait_for(lock, 30s, [&] { return holding; });
        lock.unlock();
        if (!got) letGo();
        ASSERT_TRUE(got) << "no picture reached the consumer";
    }
    held = true;
    const bool heard = test::waitUntil([&] { return frames >= 3 * 48000; }, 60s);
    letGo();
    audio.reset();
    video.reset();
    publisher->stop(SIGTERM);
    EXPECT_TRUE(heard) << "while a picture held its consumer, the microphone gave " << frames.load() << " samples";
}


// The capture streams in the daemon's graph (only this process makes any): stream name -> the
// device each targets (one entry per stream).
std::multimap<std::string, std::string> captureStreams(PipeWireOwner& owner)
{
    std::multimap<std::string, std::string> out;
    owner.read([&](const PipeWireGraph& graph) {
        for (const auto& [id, node] : graph.nodes) {
            auto name = node.props.find("media.name");
            if (name == node.props.end() || (name->second != "velmora-camera" && name->second != "velmora-microphone"))
                continue;
            auto target = node.props.find("target.object");
            out.emplace(name->second, target == node.props.end() ? "" : target->second);
        }
    });
    return out;
}

class PipeWireCaptureSessionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pw.missingPrograms()) GTEST_SKIP() << pw.failure();
        ASSERT_TRUE(pw.failure().empty()) << pw.failure();
        publisher = test::publishSyntheticDevices({"--camera", "velmora-cam:Camera", "--microphone", "mic-a:Microphone A",
                                                   "--microphone", "mic-b:Microphone B", "--microphone",
                                                   "mic-c:Microphone C"});
        ASSERT_TRUE(publisher) << "the synthetic devices could not be published";
        auto connected = PipeWireOwner::connect();
        ASSERT_TRUE(connected) << connected.error().message;
        owner = *connected;
        auto made = PipeWireCaptureProvider::connect(owner);
        ASSERT_TRUE(made) << made.error().message;
        provider = *made;
        ASSERT_TRUE(test::waitUntil(
            [&] {
                for (const char* id : {"velmora-cam", "mic-a", "mic-b", "mic-c"})
                    if (!device(id)) return false;
                return true;
            },
            30s));
        auto camera = device("velmora-cam");
        ASSERT_TRUE(camera->lockForConfiguration());
        camera->setActiveFormat(camera->formats().front());
        camera->setActiveVideoMinFrameDuration({1, 30});
        camera->unlockForConfiguration();
    }
    void TearDown() override
    {
        if (publisher) publisher->stop(SIGTERM);
    }

    CaptureDeviceRef device(const std::string& id)
    {
        for (auto type : {CaptureMediaType::video, CaptureMediaType::audio})
            if (auto found = deviceNamed(*provider, type, id)) return found;
        return nullptr;
    }

    test::PrivatePipeWire pw;
    std::unique_ptr<test::ChildProcess> publisher;
    std::shared_ptr<PipeWireOwner> owner;
    std::shared_ptr<PipeWireCaptureProvider> provider;
};

// Each case: the devices a running session wants, one wish after another, all made while the
// daemon is frozen; afterwards exactly the last wish's streams exist, each told ready.
TEST_F(PipeWireCaptureSessionTest, WishesMadeWhileTheDaemonIsFrozenReturnAtOnceAndEndWithTheLastInForce)
{
    struct Case {
        const char* name;
        std::vector<std::set<std::string>> wishes;
    };
    const Case cases[] = {
        {"a camera and a microphone opened", {{"velmora-cam", "mic-a"}}},
        {"closed before the open finished", {{"velmora-cam", "mic-a"}, {}}},
        {"the microphone switched twice", {{"mic-a"}, {"mic-b"}, {"mic-c"}}},
        {"switched away and back", {{"mic-a"}, {"mic-b"}, {"mic-a"}}},
        {"the camera dropped, the microphone kept", {{"velmora-cam", "mic-b"}, {"mic-b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = CaptureSession::make(provider);
        std::vector<std::pair<CaptureMediaType, bool>> told;
        session->setStreamStatusObserver(
            [&](CaptureMediaType type, const Result<void>& status) { told.emplace_back(type, status.ok()); });
        session->addOutput(std::make_shared<CaptureVideoDataOutput>());
        session->addOutput(std::make_shared<CaptureAudioDataOutput>());
        {
            test::FrozenDaemon frozen(pw.daemonPid());
            session->startRunning();
            for (const auto& wish : c.wishes) {
                session->beginConfiguration();
                for (const auto& input : session->inputs()) session->removeInput(input);
                for (const auto& id : wish) session->addInput(*CaptureDeviceInput::make(*provider, device(id)));
                session->commitConfiguration();
            }
            MainQueue::drain();
            EXPECT_FALSE(frozen.thawedByDeadline()) << "a session call waited for the frozen daemon";
            EXPECT_TRUE(told.empty()) << "a status came before the daemon could answer";
        }

        // The last wish, as streams: node name -> the device it reads.
        std::multimap<std::string, std::string> wanted;
        for (const auto& id : c.wishes.back())
            wanted.emplace(id == "velmora-cam" ? "velmora-camera" : "velmora-microphone", id);
        ASSERT_TRUE(MainQueue::runUntil([&] { return told.size() >= wanted.size(); }, 30s));
        for (const auto& [type, ready] : told) EXPECT_TRUE(ready);
        ASSERT_TRUE(owner->settle(10s));
        EXPECT_EQ(captureStreams(*owner), wanted);

        session->stopRunning();
        ASSERT_TRUE(owner->settle(10s));
        EXPECT_TRUE(captureStreams(*owner).empty()) << "a stream stayed behind";
        MainQueue::drain();
        EXPECT_EQ(told.size(), wanted.size()) << "a status of a stream no longer wanted was told";
    }
}

// A stream whose node is not there, or goes while it runs, is told failed on the main queue.
TEST_F(PipeWireCaptureSessionTest, AStreamWhoseNodeIsMissingOrGoesIsToldFailed)
{
    CaptureDevice::Description missing;
    missing.uniqueID = "mic-nowhere";
    missing.localizedName = "Nowhere";
    missing.mediaType = CaptureMediaType::audio;
    struct Case {
        const char* name;
        CaptureDeviceRef device;
        bool unplug; // the device goes once the stream is ready
    };
    const Case cases[] = {
        {"a node that is not there", std::make_shared<CaptureDevice>(missing), false},
        {"a node that goes", device("mic-a"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> told;
        auto stream = provider->openAudio(c.device, [](const SampleBufferRef&) {});
        ASSERT_TRUE(stream);
        stream->onStatus([&](const Result<void>& status) {
            EXPECT_TRUE(MainQueue::isMainThread());
            told.push_back(status ? "ready" : "failed");
        });
        if (c.unplug) {
            ASSERT_TRUE(MainQueue::runUntil([&] { return !told.empty(); }, 30s));
            EXPECT_EQ(told, (std::vector<std::string>{"ready"}));
            publisher->stop(SIGTERM);
            publisher.reset();
        }
        ASSERT_TRUE(MainQueue::runUntil([&] { return !told.empty() && told.back() == "failed"; }, 30s))
            << (told.empty() ? "nothing told" : told.back());
    }
}

// A connection made, installed as the program installs its one, and a provider on it (a null
// provider when either failed, said in the test's output).
std::pair<std::shared_ptr<PipeWireOwner>, std::shared_ptr<PipeWireCaptureProvider>> providerOnAnInstalledOwner()
{
    auto connected = PipeWireOwner::connect();
    if (!connected) {
        ADD_FAILURE() << connected.error().message;
        return {};
    }
    PipeWireOwner::install(*connected);
    auto made = PipeWireCaptureProvider::attach(*connected);
    if (!made) {
        ADD_FAILURE() << made.error().message;
        return {*connected, nullptr};
    }
    return {*connected, *made};
}

// The fault: the provider stayed on the connection a PipeWire restart had dropped, its lists
// the last graph before the restart for as long as the program ran, and no picture came from
// any camera again. Restarted under the running provider (on the installed owner, as the
// program makes it), the daemon gets a different camera: the provider reports the change,
// lists only what the restarted daemon has (cameras and microphones), and reads pictures from
// the new camera.
TEST(PipeWireCaptureProviderRestart, FollowsARestartedDaemonToItsDevices)
{
    test::PrivatePipeWire pw;
    if (pw.missingPrograms()) GTEST_SKIP() << pw.failure();
    ASSERT_TRUE(pw.failure().empty()) << pw.failure();
    auto before = test::publishSyntheticDevices(
        {"--camera", "velmora-cam-before:Camera Before", "--microphone", "velmora-mic-before:Microphone Before"});
    ASSERT_TRUE(before) << "the synthetic devices could not be published";
    auto made = providerOnAnInstalledOwner();
    auto provider = made.second;
    ASSERT_TRUE(provider) << "no provider on the installed owner";
    // Reports that come once the first connection is lost: the lists of the restarted daemon.
    const std::shared_ptr<PipeWireOwner> first = made.first;
    std::atomic<int> videoReports{0}, audioReports{0};
    provider->setDevicesChangedHandler([&](CaptureMediaType type) {
        if (!first->connected()) ++(type == CaptureMediaType::video ? videoReports : audioReports);
    });
    ASSERT_TRUE(test::waitUntil(
        [&] {
            return deviceNamed(*provider, CaptureMediaType::video, "velmora-cam-before") &&
                   deviceNamed(*provider, CaptureMediaType::audio, "velmora-mic-before");
        },
        30s));

    before->stop(SIGTERM);
    ASSERT_EQ(pw.restart(), "");
    auto after = test::publishSyntheticDevices(
        {"--camera", "velmora-cam-after:Camera After", "--microphone", "velmora-mic-after:Microphone After"});
    ASSERT_TRUE(after) << "the synthetic devices could not be published again";
    CaptureDeviceRef camera;
    EXPECT_TRUE(test::waitUntil(
        [&] {
            camera = deviceNamed(*provider, CaptureMediaType::video, "velmora-cam-after");
            return camera && !deviceNamed(*provider, CaptureMediaType::video, "velmora-cam-before") &&
                   deviceNamed(*provider, CaptureMediaType::audio, "velmora-mic-after") &&
                   !deviceNamed(*provider, CaptureMediaType::audio, "velmora-mic-before");
        },
        60s))
        << "the lists are not the restarted daemon's";
    EXPECT_GT(videoReports.load(), 0) << "no change of cameras reported";
    EXPECT_GT(audioReports.load(), 0) << "no change of microphones reported";
    ASSERT_TRUE(camera);

    std::atomic<int> pictures{0};
    auto video = provider->openVideo(camera, camera->formats().front(), MediaTime{1, 30},
                                     [&](const SampleBufferRef&) { ++pictures; });
    ASSERT_TRUE(video) << "the provider refused a stream after the restart";
    EXPECT_TRUE(test::waitUntil([&] { return pictures >= 3; }, 30s)) << "no picture from the camera after the restart";
    video.reset();
    after->stop(SIGTERM);
    provider->setDevicesChangedHandler(nullptr);
    provider.reset();
    PipeWireOwner::install(nullptr);
}

// The fault: after a PipeWire restart, a camera started while the provider was still on the
// lost connection failed (the app's first start after a restart): the stream was refused at
// once. Asked for off the GUI thread while the connection is made again, the stream now
// waits for the restarted daemon and its camera, then brings pictures.
TEST(PipeWireCaptureProviderRestart, AStreamAskedForWhileTheConnectionIsMadeAgainWaitsForIt)
{
    test::PrivatePipeWire pw;
    if (pw.missingPrograms()) GTEST_SKIP() << pw.failure();
    ASSERT_TRUE(pw.failure().empty()) << pw.failure();
    const std::vector<std::string> cameraArguments{"--camera", "velmora-cam-restart:Camera"};
    auto before = test::publishSyntheticDevices(cameraArguments);
    ASSERT_TRUE(before) << "the synthetic devices could not be published";
    auto made = providerOnAnInstalledOwner();
    auto provider = made.second;
    ASSERT_TRUE(provider) << "no provider on the installed owner";
    CaptureDeviceRef camera;
    ASSERT_TRUE(test::waitUntil(
        [&] { return (camera = deviceNamed(*provider, CaptureMediaType::video, "velmora-cam-restart")) != nullptr; }, 30s));

    // The start comes as soon as the connection is lost, on a thread of its own as the
    // camera's session queue: the daemon is down then, and comes back behind it.
    const std::shared_ptr<PipeWireOwner> first = made.first;
    std::atomic<int> pictures{0};
    auto opened = std::async(std::launch::async, [&] {
        test::waitUntil([&] { return !first->connected(); }, 60s);
        return provider->openVideo(camera, camera->formats().front(), MediaTime{1, 30},
                                   [&](const SampleBufferRef&) { ++pictures; });
    });
    before->stop(SIGTERM);
    ASSERT_EQ(pw.restart(), "");
    auto after = test::publishSyntheticDevices(cameraArguments);
    ASSERT_TRUE(after) << "the synthetic devices could not be published again";
    ASSERT_EQ(opened.wait_for(PipeWireCaptureProvider::reconnectionWait + 30s), std::future_status::ready);
    auto video = opened.get();
    ASSERT_TRUE(video) << "the stream asked for during the restart was refused";
    EXPECT_TRUE(test::waitUntil([&] { return pictures >= 3; }, 30s)) << "no picture from the camera after the restart";
    video.reset();
    after->stop(SIGTERM);
    provider.reset();
    PipeWireOwner::install(nullptr);
}

} // namespace
} // namespace velmora
