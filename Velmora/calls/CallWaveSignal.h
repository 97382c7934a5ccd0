// The audio level source of the call wave and the live badge: producers push their latest
// samples, views ask once per displayed frame for 35 bar heights that follow the sound with a
// 70 ms time constant at any frame rate and decay to silence when the pushes stop.
//
// Threads: push() and the ingest calls come from capture and playback threads; snapshot() from
// the main thread. One mutex covers every field, held for each whole call (the analysis of
// 18 x 256 multiply-adds runs under it).
#pragma once

#include "Velmora/calls/FloatingWaveAnimation.h"
#include "Velmora/calls/MeetingAudioBands.h"
#include "base/Clock.h"
#include "base/Mutex.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora {

class SampleBuffer;

class CallWaveSignal {
public:
    static constexpr std::size_t capacity = 256;
    using Bands = std::array<float, 35>;

    explicit CallWaveSignal(Clock& clock = Clock::system()) : clock_(clock) {}

    /// A captured audio sample: its last (up to 256) frames, mixed to mono. Signed 16- and
    /// 32-bit and float samples count; other formats and non-audio samples are ignored.
    void ingest(const SampleBuffer& sample);
    /// Interleaved signed 16-bit samples: the last (up to 256) whole frames, mixed to mono.
    void ingest(std::span<const std::int16_t> samples, int channels);
    /// Mono samples in -1..1: keeps the last 256 of them (replacing, not appending).
    void push(std::span<const double> mono);

    /// The bar heights for a frame shown at `t`; advances the animation.
    Bands snapshot(Clock::TimePoint t, bool muted, bool reduceMotion);

private:
    Clock& clock_;
    mutable Mutex lock_;
    std::vector<double> samples_ VELMORA_GUARDED_BY(lock_);
    std::optional<Clock::TimePoint> lastPCM_ VELMORA_GUARDED_BY(lock_); // none: the distant past
    std::optional<Clock::TimePoint> lastTime_ VELMORA_GUARDED_BY(lock_);
    MeetingAudioBands analyzer_ VELMORA_GUARDED_BY(lock_);
    FloatingWaveAnimation animation_ VELMORA_GUARDED_BY(lock_);
};

} // namespace velmora
