// The content audio source against a private PipeWire whose default sink is a null sink: a
// tone played into the sink with pw-play comes out of the monitor capture.
#include "Velmora/platform/pipewire/PipeWireMonitorAudioSource.h"

#include "tests/support/Processes.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(MonitorAudio, ToneIntoTheDefaultSinkArrivesAsFloatStereo)
{
    for (const char* tool : {"pw-play", "ffmpeg"})
        if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    test::PrivatePipeWire pw;
    if (pw.missingPrograms()) GTEST_SKIP() << pw.failure();
    ASSERT_TRUE(pw.failure().empty()) << pw.failure();
    test::TemporaryDirectory dir;

    std::mutex mutex;
    std::condition_variable arrived;
    float peak = 0;
    std::int64_t frames = 0;
    AudioFormat seen;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    PipeWireMonitorAudioSource source;
    auto started = source.start(48000, 2, [&](const SampleBufferRef& s) {
        if (stopped) ++afterStop;
        const PCMBuffer* pcm = s->pcm();
        const auto* samples = reinterpret_cast<const float*>(pcm->data.data());
        std::lock_guard lock(mutex);
        seen = pcm->format;
        frames += pcm->frameCount;
        for (std::int64_t i = 0; i < pcm->frameCount * 2; ++i) peak = std::max(peak, std::fabs(samples[i]));
        arrived.notify_all();
    });
    ASSERT_TRUE(started.ok()) << started.error().message;
    const int player = pw.playToneIntoSink(dir.path());
    ASSERT_GT(player, 0);
    {
        std::unique_lock lock(mutex);
        // ffmpeg's sine is at 1/8 of full scale.
        const bool heard = arrived.wait_for(lock, 15s, [&] { return peak > 0.05f && frames > 4800; });
        EXPECT_TRUE(heard) << "peak " << peak << " over " << frames << " frames";
        EXPECT_EQ(seen, (AudioFormat{SampleFormat::f32, true, 2, 48000.0}));
    }
    source.stop();
    stopped = true;
    // The tone goes on playing; nothing more reaches the stopped source. Start and stop again
    // a few times while it plays.
    for (int i = 0; i < 10; ++i) {
        PipeWireMonitorAudioSource again;
        ASSERT_TRUE(again.start(48000, 2, [](const SampleBufferRef&) {}).ok());
        again.stop();
    }
    test::stopProcess(player);
    EXPECT_EQ(afterStop, 0);
}

TEST(MonitorAudio, NoDaemonIsAnError)
{
    const char* old = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::string saved = old ? old : "";
    ::setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent-velmora", 1);
    PipeWireMonitorAudioSource source;
    auto started = source.start(48000, 2, [](const SampleBufferRef&) {});
    EXPECT_FALSE(started.ok());
    if (old) {
        ::setenv("PIPEWIRE_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    }
}

} // namespace
} // namespace velmora
