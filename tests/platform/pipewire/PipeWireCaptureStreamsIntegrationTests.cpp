// The capture streams against a private PipeWire with a synthetic camera and microphone: a
// picture consumer that takes its time must not cost the microphone any sound.
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"

#include "tests/support/WaitUntil.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <ctime>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

std::int64_t monotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

CaptureDeviceRef deviceNamed(PipeWireCaptureProvider& provider, CaptureMediaType type, const std::string& name)
{
    for (auto& device : provider.allDevices(type)) {
        if (device->uniqueID() == name) return device;
    }
    return nullptr;
}

// The synthetic microphone delivers every sample due by the monotonic clock, so the sound a
// reader receives over a stretch of that clock is the stretch at 48 kHz, whatever else runs.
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

    // Each picture holds its consumer for a quarter second: longer than the stream's buffers
    // of sound last.
    std::atomic<int> pictures{0};
    auto video = provider->openVideo(camera, *format, MediaTime{1, 30}, [&](const SampleBufferRef&) {
        ++pictures;
        std::this_thread::sleep_for(250ms);
    });
    ASSERT_TRUE(video);

    struct Delivery {
        std::int64_t at;
        std::int64_t frames;
    };
    std::mutex mutex;
    std::vector<Delivery> deliveries;
    auto audio = provider->openAudio(microphone, [&](const SampleBufferRef& sample) {
        const std::int64_t frames = sample->pcm() ? sample->pcm()->frameCount : 0;
        std::lock_guard lock(mutex);
        deliveries.push_back({monotonicNs(), frames});
    });
    ASSERT_TRUE(audio);

    // The measured stretch starts once the slow consumer has been busy for a while and lasts
    // three seconds of the microphone's own sound.
    ASSERT_TRUE(test::waitUntil([&] { return pictures >= 2; }, 30s));
    std::size_t first = 0;
    ASSERT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(mutex);
        first = deliveries.size();
        return first > 0;
    }));
    ASSERT_TRUE(test::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return deliveries.back().at - deliveries[first - 1].at >= 3'000'000'000;
        },
        60s));
    audio.reset();
    video.reset();
    publisher->stop(SIGTERM);

    std::lock_guard lock(mutex);
    const std::int64_t start = deliveries[first - 1].at, end = deliveries.back().at;
    std::int64_t received = 0;
    for (std::size_t i = first; i < deliveries.size(); ++i) received += deliveries[i].frames;
    const double due = double(end - start) * 48000 / 1e9;
    // A loaded machine may run the microphone late, never short: a tenth of the stretch is
    // more than any lateness; the consumer's stalls, unshielded, cost more than half.
    EXPECT_GE(double(received), due * 0.9) << "received " << received << " frames over " << due << " due, "
                                           << pictures.load() << " pictures";
}

} // namespace
} // namespace velmora
