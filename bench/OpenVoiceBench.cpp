// CPU of open voice's own audio road per second of voice line, for 1 and 4 open lines: on the
// camera, each line's voice arrives as the room client core delivers it (10 ms blocks of
// 16-bit mono at 48 kHz) and goes through the line's receiver (hand-off to its queue,
// conversion, level, scheduling) to an output that plays at once; on the viewer, the voice
// goes through the transmitter into the room client's app-audio input. The CPU column is
// CPU milliseconds per second of voice (1000 would be one whole core).
//
// Not measured here: the room's own path (the client core's Opus and WebRTC, the network);
// bench_open_voice_room (OpenVoiceRoomBench.cpp) measures the whole road through the room
// stand-in.
#include "Velmora/calls/OpenVoiceTransmitter.h"
#include "Velmora/calls/ReturnAudioReceiver.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <vector>

namespace {

using namespace velmora;

// An output that has played everything scheduled on it.
class ImmediateNode final : public AudioPlayerNode {
public:
    Result<void> start() override { return {}; }
    void play() override {}
    bool schedule(const float*, int frames) override
    {
        played_ += frames;
        return true;
    }
    std::int64_t consumedFrames() const override { return played_.load(); }
    void stop() override { played_ = 0; }

private:
    std::atomic<std::int64_t> played_{0};
};

PCMBuffer toneBlock(int index)
{
    auto block = PCMBuffer::make({SampleFormat::s16, true, 1, 48000.0}, 480);
    auto* samples = reinterpret_cast<std::int16_t*>(block.data.data());
    for (int i = 0; i < 480; ++i)
        samples[i] = std::int16_t(8000.0 * std::sin(2.0 * M_PI * 440.0 * double(index * 480 + i) / 48000.0));
    return block;
}

void BM_CameraLinesPerSecondOfVoice(benchmark::State& state)
{
    const int lines = int(state.range(0));
    std::vector<std::shared_ptr<ReturnAudioReceiver>> receivers;
    for (int i = 0; i < lines; ++i) {
        receivers.push_back(ReturnAudioReceiver::create(std::make_unique<ImmediateNode>()));
        receivers.back()->onLevel = [](float level) { benchmark::DoNotOptimize(level); };
        if (!receivers.back()->start()) {
            state.SkipWithError("receiver did not start");
            return;
        }
    }
    std::vector<PCMBuffer> second;
    for (int b = 0; b < 100; ++b) second.push_back(toneBlock(b));
    for (auto _ : state) {
        for (const auto& block : second)
            for (auto& r : receivers) r->receive(block);
        for (auto& r : receivers) benchmark::DoNotOptimize(r->pendingFrames()); // waits for each queue
    }
    state.SetLabel(std::to_string(lines) + " line(s); one iteration = 1 s of voice on every line");
}
BENCHMARK(BM_CameraLinesPerSecondOfVoice)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ViewerSendPerSecondOfVoice(benchmark::State& state)
{
    auto transmitter = OpenVoiceTransmitter::create();
    std::int64_t sent = 0;
    transmitter->appAudio = [&sent](const std::int16_t* samples, int frames) {
        benchmark::DoNotOptimize(samples);
        sent += frames;
    };
    auto block = toneBlock(0);
    const auto* samples = reinterpret_cast<const std::int16_t*>(block.data.data());
    bool muted = false;
    for (auto _ : state) {
        for (int b = 0; b < 100; ++b) transmitter->send(samples, 480);
        transmitter->setMuted(muted = !muted);
    }
    benchmark::DoNotOptimize(sent);
    state.SetLabel("one iteration = 1 s of voice, muted every other second");
}
BENCHMARK(BM_ViewerSendPerSecondOfVoice)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
