// The virtual microphone's costs.
//
// ReadCycle512: one steady-state IO cycle of the reader (DeviceIOState::readInput, what the
// PipeWire module's process callback runs) for 512 frames, against Memcpy512, a plain copy of
// the same 4096 bytes out of the ring: the limit no reader can beat. The writer's part (two
// index stores a cycle) keeps the ring fed inside the loop.
//
// SystemCallsPerCycle: the same cycle on a thread where every system call traps (a seccomp
// filter answering SIGSYS) and is counted: the steady state must make none. Locks: the reader
// holds no mutex (its state is atomics and plain fields of the data thread).
//
// EndToEndLatency: the whole road on a private PipeWire: a marker packet handed to the helper's
// sendAudioPacket until the marker arrives in a capture stream on "Velmora Audio", with the
// writer keeping no lead beyond what is due (the ring then holds what the reader primed).
#include "audio-helper/AudioRingWriter.h"
#include "audio-plugin/DeviceIOState.h"
#include "audio-plugin/module/VelmoraAudioFormat.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/audio/SineFeed.h"
#include "tests/support/audio/SystemCallCounter.h"
#include "tests/support/audio/VirtualMicrophoneRig.h"

#include <benchmark/benchmark.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora {
namespace {

constexpr std::uint32_t cycleFrames = 512;

/// A ring file with a reader that has primed and plays.
struct SteadyReader {
    test::TemporaryDirectory folder;
    AudioRingMapping ring;
    DeviceIOState state;
    std::vector<std::byte> out = std::vector<std::byte>(cycleFrames * 8);
    std::int64_t sampleTime = 0;

    SteadyReader() {
        ring = std::move(*AudioRingMapping::open(folder / "ring.bin"));
        AudioRingWriter::validateHeader(ring, AudioRingWriter::OnInvalidHeader::wipeFile);
        state.attachRing(ring.bytes());
        state.startIO(1);
        const auto feed = test::SineFeed::packet(1000.0, 0.25f, 0, 24000);
        AudioRingWriter::write(ring, feed.data(), 24000);
        cycle(); // priming ends here
    }
    /// The writer's share of a cycle: the slots just read count as written again.
    void feed() {
        auto& header = ring.header();
        ringStore(header.writeIndex, ringLoad(header.writeIndex, std::memory_order_relaxed) + cycleFrames);
        ringStore(header.writtenSamples, ringLoad(header.writtenSamples, std::memory_order_relaxed) + 2 * cycleFrames);
    }
    void cycle() {
        state.readInput(out.data(), cycleFrames, static_cast<double>(sampleTime));
        sampleTime += cycleFrames;
    }
};

void ReadCycle512(benchmark::State& bench) {
    SteadyReader reader;
    for (auto _ : bench) {
        reader.feed();
        reader.cycle();
        benchmark::DoNotOptimize(reader.out.data());
    }
    bench.SetItemsProcessed(bench.iterations() * cycleFrames);
    bench.counters["underruns"] = static_cast<double>(reader.ring.header().underrunCount);
}
BENCHMARK(ReadCycle512);

void Memcpy512(benchmark::State& bench) {
    SteadyReader reader;
    std::size_t slot = 0;
    for (auto _ : bench) {
        std::memcpy(reader.out.data(), reader.ring.slot(slot), cycleFrames * 8);
        slot = (slot + cycleFrames) % (AudioRingHeader::capacity - cycleFrames);
        benchmark::DoNotOptimize(reader.out.data());
        benchmark::ClobberMemory();
    }
    bench.SetItemsProcessed(bench.iterations() * cycleFrames);
}
BENCHMARK(Memcpy512);

void SystemCallsPerCycle(benchmark::State& bench) {
    // The counter itself first: one call made must be one call counted.
    if (test::countSystemCalls([] { syscall(SYS_getppid); }) != 1) {
        bench.SkipWithError("the system call counter does not count");
        return;
    }
    SteadyReader reader;
    long calls = 0;
    std::int64_t cycles = 0;
    for (auto _ : bench) {
        calls += test::countSystemCalls([&] {
            for (int i = 0; i < 10000; ++i) {
                reader.feed();
                reader.cycle();
            }
        });
        cycles += 10000;
    }
    bench.counters["syscalls_per_cycle"] = static_cast<double>(calls) / static_cast<double>(cycles);
    if (calls != 0) bench.SkipWithError("the steady-state cycle made system calls");
}
BENCHMARK(SystemCallsPerCycle)->Iterations(3)->Unit(benchmark::kMillisecond);

/// A capture stream on the virtual microphone that notes when a marker sample arrives.
class MarkerProbe {
public:
    MarkerProbe() {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("velmora-latency-probe", nullptr);
        pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_TARGET_OBJECT,
                                                 test::VirtualMicrophoneRig::nodeName, PW_KEY_NODE_LATENCY, "512/48000", nullptr);
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<MarkerProbe*>(data)->process(); };
            return e;
        }();
        stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "velmora-latency-probe", props, &events, this);
        spa_audio_info_raw info = velmoraAudioFormat();
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        const spa_pod* params[1] = {spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS),
                          params, 1);
        pw_thread_loop_start(loop_);
    }
    ~MarkerProbe() {
        pw_thread_loop_stop(loop_);
        pw_stream_destroy(stream_);
        pw_thread_loop_destroy(loop_);
    }
    /// Arms the probe; then waits (bounded) for the marker. Seconds from `sent` to its arrival, or -1.
    void arm() { arrived_.store(0); }
    double waitSince(std::chrono::steady_clock::time_point sent) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (arrived_.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto at = arrived_.load();
        if (at == 0) return -1;
        return std::chrono::duration<double>(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at)) - sent).count();
    }

private:
    void process() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        if (buffer == nullptr) return;
        const spa_data& block = buffer->buffer->datas[0];
        if (block.data != nullptr && arrived_.load(std::memory_order_relaxed) == 0) {
            const auto* samples = static_cast<const float*>(SPA_PTROFF(block.data, block.chunk->offset, void));
            for (std::uint32_t i = 0; i < block.chunk->size / 4; ++i) {
                if (samples[i] > 0.5f) {
                    arrived_.store(std::chrono::steady_clock::now().time_since_epoch().count());
                    break;
                }
            }
        }
        pw_stream_queue_buffer(stream_, buffer);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_stream* stream_ = nullptr;
    std::atomic<std::int64_t> arrived_{0};
};

void EndToEndLatency(benchmark::State& bench) {
    test::VirtualMicrophoneRig rig;
    if (!rig.failure().empty()) {
        bench.SkipWithError(rig.failure().c_str());
        return;
    }
    auto client = rig.connect();
    client.configureAudio(0, 48000.0, 2);
    MarkerProbe probe;
    // Silence paced at real time (due frames only), so the ring holds no more than the reader's cushion.
    using Clock = std::chrono::steady_clock;
    const auto silence = test::SineFeed::packet(1000.0, 0.0f, 0, test::SineFeed::packetFrames);
    auto marker = silence;
    const float high[2] = {0.9f, 0.9f};
    std::memcpy(marker.data(), high, 8);
    const auto start = Clock::now();
    std::uint64_t sent = 0;
    auto sendDue = [&](bool withMarker) {
        const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(Clock::now() - start).count() * 48000.0);
        bool marked = false;
        while (sent + test::SineFeed::packetFrames <= due + test::SineFeed::packetFrames) {
            const bool putMarker = withMarker && !marked;
            client.sendAudioPacket(putMarker ? marker : silence, 0, test::SineFeed::packetFrames, 0, sent);
            sent += test::SineFeed::packetFrames;
            marked = marked || putMarker;
        }
        return marked;
    };
    // Let the capture start and the reader prime.
    while (Clock::now() - start < std::chrono::seconds(2)) {
        sendDue(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::vector<double> latencies;
    for (auto _ : bench) {
        probe.arm();
        while (!sendDue(true)) std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto sentAt = Clock::now();
        double latency = -1;
        const auto deadline = sentAt + std::chrono::seconds(5);
        while (latency < 0 && Clock::now() < deadline) {
            latency = probe.waitSince(sentAt);
            sendDue(false);
        }
        if (latency < 0) {
            bench.SkipWithError("the marker never arrived");
            return;
        }
        latencies.push_back(latency);
        bench.SetIterationTime(latency);
        // Clear the probe's view before the next marker.
        const auto settle = Clock::now() + std::chrono::milliseconds(100);
        while (Clock::now() < settle) {
            sendDue(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::sort(latencies.begin(), latencies.end());
    bench.counters["median_ms"] = latencies[latencies.size() / 2] * 1000.0;
    bench.counters["max_ms"] = latencies.back() * 1000.0;
}
BENCHMARK(EndToEndLatency)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace velmora

BENCHMARK_MAIN();
