#include "Velmora/calls/DuplexCallAudio.h"

#include "Velmora/platform/DuplexAudioDevice.h"
#include "Velmora/platform/webrtc/EchoCanceller.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/Timer.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora {

static_assert(DuplexCallAudio::blockFrames == EchoCanceller::blockFrames);

std::shared_ptr<DuplexCallAudio> DuplexCallAudio::create(std::unique_ptr<DuplexAudioDevice> device, Clock& clock)
{
    if (!device) device = makeDefaultDuplexAudioDevice();
    return std::shared_ptr<DuplexCallAudio>(new DuplexCallAudio(std::move(device), clock));
}

DuplexCallAudio::DuplexCallAudio(std::unique_ptr<DuplexAudioDevice> device, Clock& clock)
    : device_(std::move(device)), clock_(clock)
{
}

DuplexCallAudio::~DuplexCallAudio() { stop(); }

Result<void> DuplexCallAudio::start()
{
    auto canceller = EchoCanceller::makeDefault();
    if (!canceller.ok()) {
        log::error("[Duplex] echo cancellation: " + canceller.error().message);
        return Error{"DuplexAudio", 1, "Voice processing could not start."};
    }
    echoDelay_ = device_->echoDelayMilliseconds();
    work_.sync([&] { canceller_ = std::move(*canceller); });

    // The device's callbacks reach this object through a plain pointer: stop() (also run by
    // the destructor) stops the device before anything here goes away.
    DuplexAudioDevice::Callbacks callbacks;
    callbacks.render = [this](float* out, int frames, double time) { render(out, frames, time); };
    callbacks.capture = [this](const float* in, int frames, double time) { captured(in, frames, time); };
    if (auto started = device_->start(std::move(callbacks)); !started.ok()) return started.error();
    started_ = true;

    std::weak_ptr<DuplexCallAudio> weak = weak_from_this();
    timer_ = Timer::onQueue(
        work_, std::chrono::milliseconds(10), true,
        [weak] {
            if (auto self = weak.lock()) self->tick();
        },
        clock_);
    log::line("[Duplex] voice processing started input=true output=true");
    return {};
}

void DuplexCallAudio::stop()
{
    device_->stop();
    if (timer_) timer_->cancel();
    // A tick that is running finishes before stop() returns; none starts afterwards.
    if (!work_.isCurrent()) work_.sync([this] { timer_.reset(); });
    if (!started_) return;
    started_ = false;
    log::line(strprintf("[Duplex] stopped captureFrames=%lld remoteFrames=%lld",
                        static_cast<long long>(capture_.total()), static_cast<long long>(playback_.total())));
}

void DuplexCallAudio::render(float* out, int frames, double time)
{
    playback_.read(out, frames);
    // The canceller's reference is exactly what is played, silence included.
    played_.write(out, frames, time);
}

void DuplexCallAudio::captured(const float* in, int frames, double time) { capture_.write(in, frames, time); }

void DuplexCallAudio::writeRemote(const std::vector<std::int16_t>& samples, int channels, CallPCMBuffer& target)
{
    if (channels < 1) return;
    const int frames = int(samples.size() / std::size_t(channels));
    if (frames < 1) return;
    std::vector<float> mono(std::size_t(frames), 0.0f);
    const float scale = 1.0f / 32768.0f / float(channels);
    for (int f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += float(samples[std::size_t(f * channels + c)]) * scale;
        mono[std::size_t(f)] = sum;
    }
    target.write(mono.data(), frames, 0.0);
}

void DuplexCallAudio::tick()
{
    for (int i = 0; i < drainsPerTick; ++i)
        if (!drain()) break;
    if (++diagnosticTicks_ % 500 == 0)
        log::line("[Duplex] capture " + capture_.summary() + "; playback " + playback_.summary());
}

bool DuplexCallAudio::drain()
{
    // The canceller works in whole 10 ms blocks: a partial block waits for the next tick.
    if (!canceller_ || capture_.queued() < blockFrames) return false;
    std::array<float, blockFrames> far{};
    // Every block played before this microphone block was captured goes to the canceller
    // first (its echo may be in it), and none played later (the canceller must not see the
    // far end ahead of time). Pairing by time, not by count, survives lost blocks and
    // streams that started apart.
    const double nearTime = capture_.headTime().value_or(0.0);
    while (played_.queued() >= blockFrames) {
        const auto farTime = played_.headTime();
        if (!farTime || *farTime > nearTime) break;
        if (played_.read(far.data(), blockFrames).frames < blockFrames) break;
        canceller_->processFarEnd(far.data());
    }
    std::array<float, blockFrames> near{};
    const auto [n, t] = capture_.read(near.data(), blockFrames);
    if (n < 1) return false;
    if (n == blockFrames) {
        if (auto done = canceller_->processNearEnd(near.data(), echoDelay_); !done.ok()) {
            // A failed block must not leak the echo to the far end: send silence instead.
            near.fill(0.0f);
        }
    }

    PCMBuffer pcm = PCMBuffer::make(AudioFormat{SampleFormat::s16, true, 1, CallPCMBuffer::sampleRate}, n);
    auto* out = reinterpret_cast<std::int16_t*>(pcm.data.data());
    for (int i = 0; i < n; ++i) {
        const float scaled = std::clamp(near[std::size_t(i)] * 32767.0f, -32768.0f, 32767.0f);
        out[i] = static_cast<std::int16_t>(std::trunc(scaled));
    }
    SampleTiming timing;
    timing.duration = MediaTime(1, 48000);
    timing.presentationTimeStamp = MediaTime(static_cast<std::int64_t>(std::llround(t * 1e9)), 1'000'000'000);
    auto sample = SampleBuffer::makeAudio(std::move(pcm), timing);
    if (onMicrophone) onMicrophone(std::move(sample));
    return true;
}

} // namespace velmora
