// CPU of the call's echo canceller (WebRTC's audio processing) per second of call audio: 100
// far-end and 100 microphone blocks of 10 ms, the microphone carrying a delayed, decaying echo
// of the far end and a second voice. The CPU column is CPU milliseconds per second of audio
// (1000 would be one whole core).
#include "Velmora/platform/webrtc/EchoCanceller.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using velmora::EchoCanceller;

// Voice-like test signals: noise bursts shaped by a syllable envelope.
std::vector<float> voiceLike(std::size_t frames, unsigned seed, double syllableHz)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 0.15f);
    std::vector<float> v(frames);
    float smooth = 0.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        smooth = 0.9f * smooth + 0.1f * noise(random);
        const double envelope = std::max(0.0, std::sin(2 * M_PI * syllableHz * double(i) / 48000.0));
        v[i] = float(envelope) * smooth * 4.0f;
    }
    return v;
}

void BM_EchoCancellerPerSecondOfAudio(benchmark::State& state)
{
    auto made = EchoCanceller::makeDefault();
    if (!made.ok()) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    auto& canceller = *made;
    const std::size_t second = 48000;
    const auto far = voiceLike(second * 4, 1, 3.0);
    const auto nearVoice = voiceLike(second * 4, 2, 2.3);
    std::vector<float> microphone(far.size());
    for (std::size_t i = 0; i < far.size(); ++i) {
        const float echo = i >= 1440 ? 0.5f * far[i - 1440] + (i >= 1776 ? 0.25f * far[i - 1776] : 0.0f) : 0.0f;
        microphone[i] = echo + 0.5f * nearVoice[i];
    }
    std::vector<float> block(EchoCanceller::blockFrames);
    std::size_t at = 0;
    for (auto _ : state) {
        for (int b = 0; b < 100; ++b) {
            if (at + block.size() > far.size()) at = 0;
            canceller->processFarEnd(&far[at]);
            std::copy(&microphone[at], &microphone[at] + block.size(), block.begin());
            canceller->processNearEnd(block.data(), 30);
            at += block.size();
        }
        benchmark::DoNotOptimize(block.data());
    }
    state.SetLabel("one iteration = 1 s of call audio: CPU ms per iteration / 1000 = share of one core");
}
BENCHMARK(BM_EchoCancellerPerSecondOfAudio)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

} // namespace

BENCHMARK_MAIN();
