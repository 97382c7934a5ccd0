// Open voice through the room stand-in, for 1 and 4 open lines: each viewer (velmora-room-peer,
// a process of its own) pushes a 20 ms burst of 1 kHz into its voice every four seconds, the
// bursts of different viewers a second apart; the camera side here receives every line
// through LiveKitReturn and its ReturnAudioReceiver into a private PipeWire, and the bursts are
// heard on the default sink's monitor. Reported per run: the time from a burst being pushed to
// being heard (min, median, max), and CPU milliseconds per second of voice line for the camera
// process and for the viewers (1000 would be one whole core).
//
// The media travels through the client core's Opus and WebRTC both ways and the stand-in's
// forwarding (JavaScript), inside a network namespace of the benchmark's own (root or user
// namespaces needed); the stand-in's own CPU is not counted. There is no other room
// implementation here to compare with; the talkback benchmark's SRT road is the nearest.
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnVideoReceiver.h"
#include "Velmora/platform/livekit/LiveKitRoomClient.h"
#include "Velmora/platform/pipewire/PipeWireMonitorAudioSource.h"
#include "base/MainQueue.h"
#include "bench/BenchSupport.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/room/PrivateNetwork.h"
#include "tests/support/room/RoomStandIn.h"
#include "tests/support/webapi/ReturnTokenEndpoint.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <mutex>

using namespace velmora;
using Seconds = std::chrono::seconds;

namespace {

constexpr const char* roomName = "camera-return-123456";
constexpr double measuredSeconds = 24.0;

std::string viewerIdentity(int line) { return "viewer-0a1b2c3d-0000-4000-8000-00000000000" + std::to_string(line); }

struct Heard {
    std::mutex mutex;
    std::vector<double> onsets;
    double last = 0;
};

bool runLines(int lines, test::RoomStandIn& room, Heard& heard)
{
    auto client = makeLiveKitRoomClient();
    if (!client) return false;
    const std::string url = room.url();
    auto camera = LiveKitReturn::create(client, [url](const std::string&, const std::optional<std::string>&,
                                                      const std::optional<std::string>&, auto done) {
        done(ReturnTokenAPI::Credentials{url, test::ReturnTokenEndpoint::sign(roomName, "sharer-123456"), roomName,
                                         "sharer-123456", std::nullopt});
    });
    std::optional<Result<void>> joined;
    camera->connect("123456", std::string("dt"), std::nullopt, [&](Result<void> r) { joined = r; });
    if (!MainQueue::runUntil([&] { return joined.has_value(); }, Seconds(90)) || !joined->ok()) {
        std::printf("the camera could not join\n");
        return false;
    }

    std::vector<std::unique_ptr<test::ChildProcess>> peers;
    std::vector<std::shared_ptr<ReturnAudioReceiver>> receivers;
    for (int line = 0; line < lines; ++line) {
        test::ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.diesWithParent = true;
        peers.push_back(std::make_unique<test::ChildProcess>(
            std::vector<std::string>{VELMORA_ROOM_PEER, url, test::ReturnTokenEndpoint::sign(roomName, viewerIdentity(line)),
                                     "--clicks", std::to_string(line * 1000)},
            options));
        auto audio = ReturnAudioReceiver::create();
        if (!audio->start()) return false;
        receivers.push_back(audio);
        camera->allow(viewerIdentity(line), audio, ReturnVideoReceiver::create());
    }
    // Every viewer has joined and published.
    for (auto& peer : peers) {
        bool published = false;
        while (!published) {
            auto line = peer->readLine(Seconds(90));
            if (!line || line->find("failed") != std::string::npos) {
                std::printf("a viewer did not publish\n");
                return false;
            }
            published = line->find("\"published\"") != std::string::npos;
        }
    }
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(3000)); // subscriptions settle

    std::vector<double> peerStart;
    for (auto& peer : peers) peerStart.push_back(bench::processCpu(peer->pid()));
    const double selfStart = bench::selfCpu();
    const auto wallStart = std::chrono::steady_clock::now();
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(int(measuredSeconds * 1000)));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double self = bench::selfCpu() - selfStart;
    double viewers = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) viewers += bench::processCpu(peers[i]->pid()) - peerStart[i];

    // The bursts pushed so far, from every viewer.
    std::vector<double> sent;
    for (auto& peer : peers) {
        while (auto line = peer->readLine(std::chrono::milliseconds(200))) {
            auto json = nlohmann::json::parse(*line, nullptr, false);
            if (!json.is_discarded() && json.value("event", "") == "click") sent.push_back(json["t"].get<double>());
        }
    }
    for (auto& peer : peers) peer->stop(SIGTERM, Seconds(10));
    camera->disconnect();
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(500));

    std::vector<double> latencies;
    {
        std::lock_guard lock(heard.mutex);
        for (double s : sent) {
            auto it = std::find_if(heard.onsets.begin(), heard.onsets.end(),
                                   [&](double h) { return h > s && h - s < 0.9; });
            if (it != heard.onsets.end()) latencies.push_back((*it - s) * 1000.0);
        }
        heard.onsets.clear();
    }
    std::printf("%d line(s): ", lines);
    if (latencies.empty()) {
        std::printf("no burst was heard (%zu pushed)\n", sent.size());
    } else {
        std::sort(latencies.begin(), latencies.end());
        std::printf("%zu of %zu bursts heard, push to sink min %.1f ms, median %.1f ms, max %.1f ms\n",
                    latencies.size(), sent.size(), latencies.front(), latencies[latencies.size() / 2],
                    latencies.back());
    }
    std::printf("  CPU per second of voice line: camera process %.1f ms, viewer process %.1f ms\n",
                self * 1000.0 / (wall * lines), viewers * 1000.0 / (wall * lines));
    return true;
}

} // namespace

int main()
{
    if (auto problem = test::PrivateNetwork::enter(); !problem.empty()) {
        std::printf("skipped: %s\n", problem.c_str());
        return 0;
    }
    test::PrivatePipeWire pipewire;
    if (!pipewire.failure().empty()) {
        std::printf("skipped: %s\n", pipewire.failure().c_str());
        return 0;
    }
    test::RoomStandIn room(test::ReturnTokenEndpoint::apiKey, test::ReturnTokenEndpoint::apiSecret,
                           test::PrivateNetwork::prefix);
    if (!room.problem().empty()) {
        std::printf("skipped: %s\n", room.problem().c_str());
        return 0;
    }

    // Heard: the first loud sample of each burst on the sink's monitor, on the monotonic clock.
    Heard heard;
    PipeWireMonitorAudioSource monitor;
    auto started = monitor.start(48000, 1, [&](SampleBufferRef sample) {
        const PCMBuffer* pcm = sample->pcm();
        const auto* s = reinterpret_cast<const float*>(pcm->data.data());
        for (std::int64_t i = 0; i < pcm->frameCount; ++i) {
            if (std::fabs(s[i]) < 0.2f) continue;
            const double t = sample->presentationTimeStamp().seconds() + double(i) / 48000.0;
            std::lock_guard lock(heard.mutex);
            if (t - heard.last > 0.5) heard.onsets.push_back(t);
            heard.last = t;
            break;
        }
    });
    if (!started.ok()) {
        std::printf("monitor: %s\n", started.error().message.c_str());
        return 1;
    }
    bool ok = true;
    for (int lines : {1, 4}) ok = runLines(lines, room, heard) && ok;
    monitor.stop();
    std::fflush(stdout);
    std::_Exit(ok ? 0 : 1); // the client core's threads are not joined on the way out
}
