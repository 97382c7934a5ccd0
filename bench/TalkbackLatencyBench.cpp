// Talkback mouth-to-ear on loopback: clicks written into ffmpeg (Opus in MPEG-TS, published
// over SRT as "talkback/<turn>" into the relay stand-in) are read and played by the talkback
// receiver into a private PipeWire, and heard on the default sink's monitor. Each click's
// time from being written to ffmpeg to being heard is compared with the configured SRT latency
// (publisher and reader both 120 ms); the goal is no more than the latency plus 40 ms.
// The speech crosses two SRT connections (speaker to media server, media server to camera),
// each holding every packet for its latency, so the road itself cannot go below twice the
// latency plus the receiver's start cushion: the run prints that floor beside the goal.
#include "Velmora/calls/TalkbackReceiver.h"
#include "Velmora/platform/pipewire/PipeWireMonitorAudioSource.h"
#include "tests/support/Processes.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/TalkbackReceivers.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/srt/SRTRelay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

double monotonicSeconds()
{
    return std::chrono::duration<double>(Steady::now().time_since_epoch()).count();
}

} // namespace

int main()
{
    test::PrivatePipeWire pipewire;
    if (!pipewire.failure().empty()) {
        std::printf("skipped: %s\n", pipewire.failure().c_str());
        return 0;
    }
    auto relay = test::SRTRelay::start({});
    if (!relay.ok()) {
        std::printf("relay: %s\n", relay.error().message.c_str());
        return 1;
    }
    const std::string turn = "0b7e4f0a-9c1d-4e2f-8a3b-5c6d7e8f9a0b";
    const int latencyMs = TalkbackReceiver::latencyMicros / 1000;

    // Heard: the first loud sample of each click on the monitor, on the monotonic clock.
    std::mutex mutex;
    std::vector<double> heard;
    double lastHeard = 0;
    PipeWireMonitorAudioSource monitor;
    auto started = monitor.start(48000, 1, [&](SampleBufferRef sample) {
        const PCMBuffer* pcm = sample->pcm();
        const auto* s = reinterpret_cast<const float*>(pcm->data.data());
        for (std::int64_t i = 0; i < pcm->frameCount; ++i) {
            if (std::fabs(s[i]) < 0.3f) continue;
            const double t = sample->presentationTimeStamp().seconds() + double(i) / 48000.0;
            std::lock_guard lock(mutex);
            if (t - lastHeard > 0.5) heard.push_back(t);
            lastHeard = t;
            break;
        }
    });
    if (!started.ok()) {
        std::printf("monitor: %s\n", started.error().message.c_str());
        return 1;
    }

    const std::string target = "srt://127.0.0.1:" + std::to_string(relay.value()->srtPort()) +
                               "?streamid=publish:talkback/" + turn + "&latency=" +
                               std::to_string(TalkbackReceiver::latencyMicros) + "&pkt_size=1316";
    const std::string command = "ffmpeg -nostdin -loglevel error -f s16le -ar 48000 -ac 1 -i pipe:0 -c:a libopus "
                                "-b:a 64k -frame_duration 10 -application lowdelay -flush_packets 1 -muxdelay 0 "
                                "-max_delay 0 -f mpegts '" + target + "'";
    FILE* ffmpeg = popen(command.c_str(), "w");
    if (!ffmpeg) return 1;

    TalkbackReceiver::Parts parts;
    parts.host = "127.0.0.1";
    parts.port = relay.value()->srtPort();
    auto receiver = TalkbackReceiver::create("talkback/" + turn, std::move(parts));
    if (auto r = test::startAndWait(*receiver); !r.ok()) {
        std::printf("receiver: %s\n", r.error().message.c_str());
        return 1;
    }

    // 14 s of 10 ms blocks, paced in real time; a 2 ms click at the start of every second
    // after the first three (the connection settles first).
    std::vector<double> sent;
    std::vector<std::int16_t> block(480);
    const auto start = Steady::now();
    for (int b = 0; b < 1400; ++b) {
        std::fill(block.begin(), block.end(), std::int16_t(0));
        const bool click = b >= 300 && b % 100 == 0;
        if (click)
            for (int i = 0; i < 96; ++i) block[std::size_t(i)] = std::int16_t(i % 2 ? 24000 : -24000);
        std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * b));
        if (click) sent.push_back(monotonicSeconds());
        fwrite(block.data(), sizeof(std::int16_t), block.size(), ffmpeg);
        fflush(ffmpeg);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    pclose(ffmpeg);
    receiver->stop();
    monitor.stop();

    std::vector<double> latencies;
    {
        std::lock_guard lock(mutex);
        for (double s : sent) {
            auto it = std::find_if(heard.begin(), heard.end(), [&](double h) { return h > s && h - s < 0.9; });
            if (it != heard.end()) latencies.push_back((*it - s) * 1000.0);
        }
    }
    if (latencies.empty()) {
        std::printf("no click was heard\n");
        return 1;
    }
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    std::printf("talkback mouth-to-ear: %zu of %zu clicks heard; min %.1f ms, median %.1f ms, max %.1f ms\n",
                latencies.size(), sent.size(), latencies.front(), median, latencies.back());
    std::printf("SRT latency %d ms; goal <= %d ms; median is %.1f ms %s the goal\n", latencyMs, latencyMs + 40, median,
                median <= latencyMs + 40 ? "within" : "over");
    const int floorMs = 2 * latencyMs + TalkbackReceiver::startCushion * 1000 / 48000;
    std::printf("floor of the road: two SRT hops of %d ms plus the %d ms cushion = %d ms; median is %.1f ms above it\n",
                latencyMs, TalkbackReceiver::startCushion * 1000 / 48000, floorMs, median - floorMs);
    return 0;
}
