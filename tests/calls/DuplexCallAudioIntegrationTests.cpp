// Echo-cancelled call audio with real voices (espeak-ng): offline through a device the test
// drives block by block, so every sample's fate is known, and once through a private
// PipeWire whose null sink's monitor is the microphone.
#include "Velmora/calls/DuplexCallAudio.h"

#include "Velmora/platform/pipewire/PipeWireDuplexAudio.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/Processes.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/CallVoices.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

constexpr int rate = 48000;
constexpr std::size_t block480 = 480;
const char* farText = "The camera is live on the roof. We can see the harbour, the boats coming in, and the "
                      "crowd gathering near the gate. Keep the lens on the stage until the band starts playing, "
                      "then slowly pan to the left and hold on the singer.";
const char* nearText = "Copy that, panning left now and holding on the singer.";

// A device whose real-time side is the test itself.
class DrivenDevice final : public DuplexAudioDevice {
public:
    explicit DrivenDevice(Callbacks* into, int delay) : into_(into), delay_(delay) {}
    Result<void> start(Callbacks callbacks) override
    {
        *into_ = std::move(callbacks);
        return {};
    }
    void stop() override {}
    int echoDelayMilliseconds() const override { return delay_; }

private:
    Callbacks* into_;
    int delay_;
};

// Collects what the call sends to the far end, as float.
struct Outgoing {
    std::mutex mutex;
    std::vector<float> samples;
    std::vector<double> blockTimes;
    void take(const SampleBufferRef& sample)
    {
        const PCMBuffer* pcm = sample->pcm();
        const auto* s = reinterpret_cast<const std::int16_t*>(pcm->data.data());
        std::lock_guard lock(mutex);
        for (std::int64_t i = 0; i < pcm->frameCount; ++i) samples.push_back(float(s[i]) / 32767.0f);
        blockTimes.push_back(sample->presentationTimeStamp().seconds());
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return samples.size();
    }
};

std::vector<std::int16_t> toS16(const std::vector<float>& v, std::size_t from, std::size_t count)
{
    std::vector<std::int16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = std::int16_t(std::lrint(v[from + i] * 32767.0f));
    return out;
}

// The far voice plays for 12 s through a room (30 ms delay, a 90 ms tail); then the near
// voice speaks for 5 s while the far end is quiet. After 6 s of convergence the far end's echo
// must be at least 20 dB down in what is sent, and the near voice within 3 dB of itself.
TEST(DuplexCallAudio, CancelsTheRoomEchoOfTheFarEndAndKeepsTheNearVoice)
{
    if (!test::haveProgram("espeak-ng") || !test::haveProgram("ffmpeg")) GTEST_SKIP() << "espeak-ng or ffmpeg missing";
    test::TemporaryDirectory dir;
    const double farSeconds = 12.0, nearSeconds = 5.0;
    const auto far = test::spokenVoice(dir.path(), farText, "en-us", farSeconds, 0.5f);
    const auto near = test::spokenVoice(dir.path(), nearText, "en+f3", nearSeconds, 0.3f);
    ASSERT_FALSE(far.empty());
    ASSERT_FALSE(near.empty());

    DuplexAudioDevice::Callbacks device;
    TestClock clock;
    auto audio = DuplexCallAudio::create(std::make_unique<DrivenDevice>(&device, 30), clock);
    Outgoing outgoing;
    audio->onMicrophone = [&](SampleBufferRef s) { outgoing.take(s); };
    ASSERT_TRUE(audio->start().ok());

    const std::size_t total = std::size_t((farSeconds + nearSeconds) * rate);
    const std::size_t block = DuplexCallAudio::blockFrames;
    test::RoomEcho room(30 * rate / 1000, 0.6f, 0.7f);
    std::vector<float> microphone(total, 0.0f), nearAlone(total, 0.0f);
    std::vector<float> played(block);
    for (std::size_t at = 0; at + block <= total; at += block) {
        if (at < far.size()) DuplexCallAudio::writeRemote(toS16(far, at, block), 1, audio->playback());
        device.render(played.data(), int(block), double(at) / rate);
        for (std::size_t i = 0; i < block; ++i) {
            const std::size_t j = at + i;
            const float voice = j >= far.size() && j - far.size() < near.size() ? near[j - far.size()] : 0.0f;
            nearAlone[j] = voice;
            microphone[j] = room.next(played[i]) + voice;
        }
        device.capture(microphone.data() + at, int(block), double(at) / rate);
        if ((at / block) % 10 == 9) {
            clock.advance(std::chrono::milliseconds(100));
            ASSERT_TRUE(test::waitUntil([&] { return outgoing.size() == at + block; }))
                << "sent " << outgoing.size() << " of " << at + block;
        }
    }
    audio->stop();
    ASSERT_GE(outgoing.size(), std::size_t(16.5 * rate));

    const auto farFrom = std::size_t(6 * rate), farTo = std::size_t(farSeconds * rate);
    const double echoIn = test::powerDb(microphone, farFrom, farTo);
    const double echoOut = test::powerDb(outgoing.samples, farFrom, farTo);
    EXPECT_GT(echoIn, -40.0) << "the far voice must be loud in the room";
    EXPECT_GE(echoIn - echoOut, 20.0) << "echo in " << echoIn << " dB, sent " << echoOut << " dB";

    const auto nearFrom = std::size_t((farSeconds + 0.3) * rate), nearTo = std::size_t(16.5 * rate);
    const double voiceIn = test::powerDb(nearAlone, nearFrom, nearTo);
    const double voiceOut = test::powerDb(outgoing.samples, nearFrom, nearTo);
    EXPECT_NEAR(voiceOut, voiceIn, 3.0) << "near voice " << voiceIn << " dB, sent " << voiceOut << " dB";

    // Each block keeps the capture time of its first sample.
    ASSERT_GE(outgoing.blockTimes.size(), 2u);
    EXPECT_NEAR(outgoing.blockTimes[1] - outgoing.blockTimes[0], 0.01, 1e-6);
}

// Once through a private PipeWire: our call audio plays the far voice into the null sink, whose
// monitor is the microphone (a perfect echo path), then pw-play speaks the near voice into the
// same sink. After convergence the far voice is well down in what is sent (the monitor carries
// what is played at unity gain) and the near voice comes through. The bar is 10 dB here, not
// the offline test's 20: on a loaded machine the graph's own overruns break the echo path for
// a moment and the canceller converges again each time, which the offline test excludes.
TEST(DuplexCallAudioPipeWire, CancelsTheEchoOfANullSinkMonitor)
{
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    for (const char* program : {"espeak-ng", "ffmpeg", "pw-play"})
        if (!test::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    test::TemporaryDirectory dir;
    const double farSeconds = 12.0;
    const auto far = test::spokenVoice(dir.path(), farText, "en-us", farSeconds, 0.5f);
    const auto near = test::spokenVoice(dir.path(), nearText, "en+f3", 4.0, 0.3f);
    ASSERT_FALSE(far.empty());
    ASSERT_FALSE(near.empty());
    const auto nearRaw = (dir / "near.f32").string();
    const auto nearWav = (dir / "near.wav").string();
    {
        std::vector<unsigned char> bytes(near.size() * sizeof(float));
        std::memcpy(bytes.data(), near.data(), bytes.size());
        test::writeFile(nearRaw, bytes);
    }
    ASSERT_EQ(test::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "1",
                                "-i", nearRaw, "-c:a", "pcm_s16le", nearWav})
                  .exitCode,
              0);

    PipeWireDuplexAudio::Options options;
    options.name = "velmora-test-call";
    options.captureTarget = test::PrivatePipeWire::sinkName;
    options.captureFromSinkMonitor = true;
    auto audio = DuplexCallAudio::create(PipeWireDuplexAudio::make(options));
    struct Sent {
        std::mutex mutex;
        std::vector<std::pair<double, float>> samples; // capture time, sample
    } sent;
    audio->onMicrophone = [&](SampleBufferRef sample) {
        const PCMBuffer* pcm = sample->pcm();
        const auto* s = reinterpret_cast<const std::int16_t*>(pcm->data.data());
        const double t = sample->presentationTimeStamp().seconds();
        std::lock_guard lock(sent.mutex);
        for (std::int64_t i = 0; i < pcm->frameCount; ++i)
            sent.samples.emplace_back(t + double(i) / rate, float(s[i]) / 32767.0f);
    };
    ASSERT_TRUE(audio->start().ok());
    const auto monotonic = [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    };

    // Keep about 100 ms queued ahead of the player until the far voice is all written.
    const double farStart = monotonic();
    for (std::size_t at = 0; at < far.size();) {
        if (audio->playback().queued() < 4800) {
            DuplexCallAudio::writeRemote(toS16(far, at, block480), 1, audio->playback());
            at += block480;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_LT(monotonic() - farStart, 120.0) << "the far voice never drained";
    }
    const double farEnd = monotonic();
    const auto sentUntil = [&](double t) {
        std::lock_guard lock(sent.mutex);
        return !sent.samples.empty() && sent.samples.back().first >= t;
    };
    ASSERT_TRUE(test::waitUntil([&] { return sentUntil(farEnd + 0.5); }, std::chrono::seconds(60)));
    const double nearStart = monotonic();
    ASSERT_EQ(test::runProcess({"pw-play", "--target", test::PrivatePipeWire::sinkName, nearWav}, 60,
                               pipewire.environment())
                  .exitCode,
              0);
    ASSERT_TRUE(test::waitUntil([&] { return sentUntil(monotonic() - 0.2); }, std::chrono::seconds(60)));
    audio->stop();

    std::vector<float> afterConvergence, nearPart;
    {
        std::lock_guard lock(sent.mutex);
        for (const auto& [t, v] : sent.samples) {
            if (t >= farStart + 6.0 && t < farEnd - 0.5) afterConvergence.push_back(v);
            if (t >= nearStart) nearPart.push_back(v);
        }
    }
    ASSERT_GT(afterConvergence.size(), std::size_t(3 * rate));
    const double echoIn = test::powerDb(far, std::size_t(6 * rate), far.size());
    const double echoOut = test::powerDb(afterConvergence, 0, afterConvergence.size());
    EXPECT_GE(echoIn - echoOut, 10.0) << "far voice " << echoIn << " dB, sent " << echoOut << " dB";
    // The near voice's loudest second comes through within a few dB of its own level.
    double loudest = -200.0;
    for (std::size_t from = 0; from + rate <= nearPart.size(); from += rate / 10)
        loudest = std::max(loudest, test::powerDb(nearPart, from, from + rate));
    double nearLoudest = -200.0;
    for (std::size_t from = 0; from + rate <= near.size(); from += rate / 10)
        nearLoudest = std::max(nearLoudest, test::powerDb(near, from, from + rate));
    EXPECT_NEAR(loudest, nearLoudest, 6.0);
}

} // namespace
} // namespace velmora
