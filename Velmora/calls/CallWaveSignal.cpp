/*
 * Turns the latest block of sound into eased bar heights. Both ingest() forms mix the end of their
 * input to mono and hand it to push(), which replaces the window and notes when it arrived.
 * snapshot() derives a target level and target bands from that window, then moves the animation
 * part of the way there, by the time since the previous snapshot. Producers and the view share
 * just the state under lock_.
 */
#include "Velmora/calls/CallWaveSignal.h"

#include "mediatypes/SampleBuffer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace velmora {

namespace {

// Scales one sample to -1..1, so an s16 value of 16384 gives 0.5. The bytes are copied out because
// `p` need not be aligned for the type.
double readSample(const std::uint8_t* p, SampleFormat format)
{
    switch (format) {
    case SampleFormat::s16: {
        std::int16_t v;
        std::memcpy(&v, p, sizeof v);
        return v * (1.0 / 32768);
    }
    case SampleFormat::s32: {
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        return v * (1.0 / 2147483648.0);
    }
    case SampleFormat::f32: {
        float v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    case SampleFormat::s24: break;
    }
    return 0;
}

} // namespace

void CallWaveSignal::ingest(const SampleBuffer& sample)
{
    const PCMBuffer* pcm = sample.pcm();
    if (!pcm)
        return;
    const AudioFormat& format = pcm->format;
    const int c = format.channels;
    const int b = bytesPerSample(format.sampleFormat);
    if (c <= 0 || (b != 2 && b != 4))
        return;
    const auto bytesPerChannelFrame = static_cast<std::size_t>(b);
    // Whole frames the data really holds; for planar sound the stated frame count limits them
    // further, and the result is also the length of one channel's plane.
    const std::size_t available =
        format.interleaved ? pcm->data.size() / (bytesPerChannelFrame * static_cast<std::size_t>(c))
                           : std::min(static_cast<std::size_t>(std::max<std::int64_t>(pcm->frameCount, 0)),
                                      pcm->data.size() / (bytesPerChannelFrame * static_cast<std::size_t>(c)));
    if (available < 1)
        return;
    const std::size_t n = std::min(available, capacity);
    const std::size_t first = available - n; // the end of the buffer, not its start
    std::vector<double> mono(n);
    for (std::size_t f = 0; f < n; ++f) {
        double sum = 0;
        for (int ch = 0; ch < c; ++ch) {
            // With 1024 stereo frames `first` is 768, so the first right-hand sample read is
            // number 1537 when interleaved and 1792 when planar.
            const std::uint8_t* p =
                format.interleaved
                    ? pcm->data.data() + ((first + f) * static_cast<std::size_t>(c) + static_cast<std::size_t>(ch)) * bytesPerChannelFrame
                    : pcm->data.data() + (static_cast<std::size_t>(ch) * available + first + f) * bytesPerChannelFrame;
            sum += readSample(p, format.sampleFormat);
        }
        mono[f] = sum / c;
    }
    push(mono);
}

void CallWaveSignal::ingest(std::span<const std::int16_t> samples, int channels)
{
    if (channels < 1)
        return;
    const auto c = static_cast<std::size_t>(channels);
    const std::size_t frames = samples.size() / c;
    const std::size_t n = std::min(frames, capacity);
    const std::size_t first = frames - n;
    std::vector<double> mono(n);
    for (std::size_t f = 0; f < n; ++f) {
        double sum = 0;
        for (std::size_t ch = 0; ch < c; ++ch)
            sum += samples[(first + f) * c + ch];
        // Averages and scales in one division: stereo samples 16384 and 0 give 16384 / 65536 =
        // 0.25.
        mono[f] = sum / (static_cast<double>(channels) * 32768);
    }
    push(mono);
}

void CallWaveSignal::push(std::span<const double> mono)
{
    const std::span<const double> kept = mono.last(std::min(mono.size(), capacity));
    // The arrival time, not the sound's own time stamp; snapshot() compares it with `t`, so `t`
    // must come from the same clock.
    const Clock::TimePoint now = clock_.now();
    MutexLock hold(lock_);
    samples_.assign(kept.begin(), kept.end());
    lastPCM_ = now;
}

CallWaveSignal::Bands CallWaveSignal::snapshot(Clock::TimePoint t, bool muted, bool reduceMotion)
{
    MutexLock hold(lock_);
    double targetLevel = 0;
    Bands target{};
    const bool fresh = lastPCM_ && std::chrono::duration<double>(t - *lastPCM_).count() < 0.3;
    // A window shorter than `capacity` counts as silence, since a push replaces the samples and
    // does not add to them.
    if (!muted && fresh && samples_.size() == capacity) {
        double sumSquares = 0;
        for (double s : samples_)
            sumSquares += s * s;
        const double rms = std::sqrt(sumSquares / capacity);
        // The square root lifts quiet sound: an rms of 0.04 gives 0.4, and 0.25 or more gives the
        // full 1.
        targetLevel = rms < 0.001 ? 0 : std::min(2 * std::sqrt(rms), 1.0);
        target = analyzer_.analyze(samples_);
    }

    const double dt = lastTime_ ? std::chrono::duration<double, std::milli>(t - *lastTime_).count() : 16.0;
    lastTime_ = t;

    double a = 1;
    if (!reduceMotion) {
        // A frame time that runs backwards leaves the level where it is.
        if (dt < 0)
            a = 0;
        else if (dt < 80)
            a = 1 - std::exp(-dt / 70);
        else
            a = 0.6810934426760296; // 1 - e^(-80/70): a long frame eases no further than an 80 ms one
    }

    animation_.level += a * (targetLevel - animation_.level);
    // Easing alone would approach zero without reaching it, so a tiny level snaps to rest. Muting
    // clears the bars at once, with no decay.
    if (muted || animation_.level < 0.004) {
        animation_.level = 0;
        animation_.bands.fill(0);
    } else {
        for (std::size_t i = 0; i < animation_.bands.size(); ++i) {
            // Below the rms threshold the analysed bands are ignored and the bars fall to zero
            // with the level.
            const double goal = targetLevel != 0 ? target[i] : 0.0;
            animation_.bands[i] += static_cast<float>(a * (goal - animation_.bands[i]));
        }
    }
    return animation_.bands;
}

} // namespace velmora
