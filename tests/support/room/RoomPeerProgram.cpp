// velmora-room-peer: a viewer's side of an open-voice line in a process of its own, for the
// tests that carry media through the room stand-in. It joins the room with the given
// credentials through LiveKitReturn (the app's own room connection), publishes its voice as a
// tone pushed in real time as app audio and, with --camera, a 640 x 640 test picture at 15
// frames per second through ReturnVideoSender, and stays until its standard input closes.
//
// Usage: velmora-room-peer URL TOKEN [--tone HZ] [--clicks OFFSET_MS] [--camera]
// With --clicks the voice is silence with a 20 ms burst of 1 kHz every four seconds, OFFSET_MS
// into each period, for latency measurements; each burst is announced as it is pushed.
// Prints one JSON line per step: {"event":"connected"}, {"event":"published","track":"microphone"
// | "camera"}, {"event":"click","t":SECONDS} (the monotonic clock), {"event":"failed","step",
// "text"}, {"event":"lost"}, {"event":"left"}.
#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/ReturnCamera.h"
#include "Velmora/calls/ReturnVideoSender.h"
#include "Velmora/platform/livekit/LiveKitRoomClient.h"
#include "base/MainQueue.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numbers>
#include <string>
#include <thread>

namespace velmora {
namespace {

void say(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Runs `tick` every `period` of real time on a thread of its own until stopped.
class Ticker {
public:
    Ticker(std::chrono::microseconds period, std::function<void(std::int64_t)> tick)
        : thread_([this, period, tick = std::move(tick)] {
              auto next = std::chrono::steady_clock::now();
              for (std::int64_t n = 0; !stop_; ++n) {
                  tick(n);
                  next += period;
                  std::this_thread::sleep_until(next);
              }
          })
    {
    }
    ~Ticker()
    {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A camera showing a bar that moves across a grey field, 640 x 640 at 15 frames per second.
class PatternCamera final : public ReturnCamera {
public:
    Result<void> start(std::function<void(const RoomVideoFrame&)> onFrame) override
    {
        ticker_ = std::make_unique<Ticker>(std::chrono::microseconds(1000000 / 15), [onFrame](std::int64_t n) {
            RoomVideoFrame frame;
            frame.width = ReturnVideoSender::width;
            frame.height = ReturnVideoSender::height;
            frame.timestampMicros = n * 1000000 / 15;
            const std::size_t luma = std::size_t(frame.width) * frame.height;
            frame.i420.assign(luma * 3 / 2, 128);
            const int bar = int(n * 8 % frame.width);
            for (int y = 0; y < frame.height; ++y)
                for (int x = bar; x < std::min(bar + 64, frame.width); ++x) frame.i420[std::size_t(y) * frame.width + x] = 235;
            onFrame(frame);
        });
        return {};
    }
    void stop() override { ticker_.reset(); }

private:
    std::unique_ptr<Ticker> ticker_;
};

int run(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: velmora-room-peer URL TOKEN [--tone HZ] [--camera]\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::string token = argv[2];
    double tone = 440.0;
    int clickOffset = -1; // milliseconds into each four-second period; -1: a steady tone
    bool camera = false;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tone" && i + 1 < argc) tone = std::stod(argv[++i]);
        else if (a == "--clicks" && i + 1 < argc) clickOffset = std::stoi(argv[++i]);
        else if (a == "--camera") camera = true;
    }

    std::string problem;
    auto client = makeLiveKitRoomClient(&problem);
    if (!client) {
        say(R"({"event":"failed","step":"load","text":"the client core cannot be loaded"})");
        return 1;
    }
    auto media = LiveKitReturn::create(client, [url, token](const std::string&, const std::optional<std::string>&,
                                                            const std::optional<std::string>&, auto done) {
        done(ReturnTokenAPI::Credentials{url, token, {}, {}, std::nullopt});
    });
    std::atomic<bool> finished{false};
    media->onDisconnected = [&] {
        say(R"({"event":"lost"})");
        finished = true;
    };
    std::thread input([&] {
        std::string line;
        while (std::getline(std::cin, line)) {
        }
        finished = true;
    });
    input.detach();

    std::optional<Result<void>> joined;
    media->connect("000000", std::nullopt, std::string("peer"), [&](Result<void> r) { joined = r; });
    MainQueue::runUntil([&] { return joined.has_value() || finished; }, std::chrono::seconds(120));
    if (!joined || !joined->ok()) {
        say(R"({"event":"failed","step":"connect","text":"the room could not be joined"})");
        return 1;
    }
    say(R"({"event":"connected"})");

    std::unique_ptr<Ticker> voice;
    media->publishMicrophone([&](Result<void> r) {
        if (!r) return say(R"({"event":"failed","step":"microphone","text":"not published"})");
        say(R"({"event":"published","track":"microphone"})");
        // 10 ms blocks of a half-scale tone (or of clicks), pushed as the app audio of the
        // published track.
        voice = std::make_unique<Ticker>(std::chrono::milliseconds(10), [&media, tone, clickOffset](std::int64_t n) {
            std::int16_t block[480];
            const bool clicks = clickOffset >= 0;
            // A click takes the first two blocks of its slot, after a settling second.
            const std::int64_t slot = (n - clickOffset / 10) % 400;
            const bool loud = !clicks || (n >= 100 + clickOffset / 10 && slot >= 0 && slot < 2);
            const double frequency = clicks ? 1000.0 : tone;
            for (int i = 0; i < 480; ++i) {
                const double t = double(n * 480 + i) / 48000.0;
                block[i] = loud ? std::int16_t(16383.0 * std::sin(2.0 * std::numbers::pi * frequency * t)) : 0;
            }
            if (clicks && loud && slot == 0) {
                const double now =
                    std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
                say("{\"event\":\"click\",\"t\":" + std::to_string(now) + "}");
            }
            media->room().pushAppAudio(block, 480);
        });
    });
    std::shared_ptr<ReturnVideoSender> video;
    if (camera) {
        video = ReturnVideoSender::create(media->room(), std::make_unique<PatternCamera>());
        // The camera starts on the sender's queue; its answer comes on the main queue.
        video->startCapture([&media, &video](Result<void> started) {
            if (!started) {
                say(R"({"event":"failed","step":"camera","text":"the camera did not start"})");
                return;
            }
            media->publishCamera(video->track(), [](Result<void> r) {
                if (r) say(R"({"event":"published","track":"camera"})");
                else say(R"({"event":"failed","step":"camera","text":"not published"})");
            });
        });
    }

    MainQueue::runUntil([&] { return finished.load(); }, std::chrono::hours(1));
    voice.reset();
    if (video) video->stopCapture();
    media->disconnect();
    MainQueue::runUntil([] { return false; }, std::chrono::milliseconds(500));
    say(R"({"event":"left"})");
    std::_Exit(0); // the client core's threads are not joined on the way out
}

} // namespace
} // namespace velmora

int main(int argc, char** argv) { return velmora::run(argc, argv); }
