// The viewer screen's cost while it plays a 1080p30 stream with the chat open, toasts coming in
// and the chrome shown, against the display view alone (the player and its view, what a bare
// viewer would run) on the same stream: CPU seconds of this process per second of each, and
// how much the screen adds (goal: under 20 %). Then the time from a six-digit code entered to
// the first picture on loopback: the code resolved through the messaging stand-in's presence,
// the stream read from the relay stand-in.
//
// Both stand-ins and ffmpeg's publisher run on loopback; ffmpeg is a child process, so its CPU
// is not counted. Run: build/default/bench/bench_watch_screen [seconds] (needs ffmpeg with
// libx264 and libopus).

#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/media/display/TransportPlayerView.h"
#include "Velmora/platform/ably/Realtime.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/views/FeedFinderPage.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "bench/BenchSupport.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/srt/SRTRelay.h"
#include "tests/ui/viewer/FakeWatchMessaging.h"
#include "tests/ui/viewer/FakeWatchServices.h"

#include <QEventLoop>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora {
namespace {

using Seconds = std::chrono::duration<double>;

const std::string path = "kivo-camera/bench/live";

/// Runs the event loop for `seconds`.
void runFor(double seconds)
{
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

/// Runs the event loop until `done` or `seconds` passed; false on the deadline.
bool runUntil(const std::function<bool()>& done, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + Seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QEventLoop loop;
        QTimer::singleShot(2, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

/// CPU seconds of this process per second of wall time over `seconds`, after a warm-up.
double cpuPerSecond(double seconds, const std::function<void()>& eachSecond = {})
{
    runFor(2.0);
    const double cpu0 = bench::selfCpu();
    const auto wall0 = std::chrono::steady_clock::now();
    for (int s = 0; s < int(seconds); ++s) {
        if (eachSecond) eachSecond();
        runFor(1.0);
    }
    const double wall = Seconds(std::chrono::steady_clock::now() - wall0).count();
    return (bench::selfCpu() - cpu0) / wall;
}

std::shared_ptr<SRTPlayer> makePlayer(std::uint16_t port, std::vector<std::string> ids)
{
    return SRTPlayer::create("127.0.0.1", port, std::move(ids), 200000, {},
                             std::make_unique<test::FakeAudioPlaybackEngine>());
}

struct ScreenParts {
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::FakeWatchNetwork network;
    std::shared_ptr<test::FakeAVSender> sender = std::make_shared<test::FakeAVSender>();

    WatchScreenModel::Environment environment(std::uint16_t relayPort, WatchMessaging::Factory messaging,
                                              std::unique_ptr<WatchCodeWatch> codeWatch)
    {
        WatchScreenModel::Environment env;
        WatchChatController::Environment chatEnv;
        chatEnv.connect = messaging ? std::move(messaging) : network.factory();
        chatEnv.hostName = [] { return "bench"; };
        chatEnv.defaults = &defaults;
        env.chat = std::make_shared<WatchChatController>(TalkbackController::create(TalkbackController::Role::viewer),
                                                         std::make_shared<UnavailableOpenVoice>(), chatEnv);
        env.conversation = TwoWayCamera::create();
        env.codeWatch = std::move(codeWatch);
        env.avSend = sender;
        env.recorder = std::make_shared<test::FakeRecorder>();
        env.lanDiscovery = std::make_unique<VelmoraLANFeedDiscovery>(
            [](AvahiServiceWatcher::ResultsHandler, AvahiServiceWatcher::FailureHandler) -> Result<std::shared_ptr<void>> {
                return std::shared_ptr<void>(std::make_shared<int>(0));
            });
        env.makePlayer = [relayPort](const std::string&, int, std::vector<std::string> ids, int) {
            return makePlayer(relayPort, std::move(ids));
        };
        env.ingestHost = "127.0.0.1";
        env.defaults = &defaults;
        return env;
    }
};

} // namespace
} // namespace velmora

int main(int argc, char** argv)
{
    using namespace velmora;
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    if (!test::ChildProcess::available("ffmpeg")) {
        std::fprintf(stderr, "ffmpeg is needed to publish the 1080p30 test stream\n");
        return 1;
    }
    test::ensureApplication();
    MainQueue::setExecutor([](std::function<void()> work) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
    });
    auto started = test::SRTRelay::start({});
    if (!started.ok()) {
        std::fprintf(stderr, "relay: %s\n", started.error().message.c_str());
        return 1;
    }
    auto relay = std::move(started.value());
    const std::string target = "srt://127.0.0.1:" + std::to_string(relay->srtPort()) + "?streamid=publish:" + path +
                               "&latency=120000&pkt_size=1316";
    test::ChildProcess publisher({"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                                  "testsrc2=size=1920x1080:rate=30", "-f", "lavfi", "-i",
                                  "sine=frequency=1000:sample_rate=48000", "-t", "900", "-c:v", "libx264", "-preset",
                                  "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "30", "-b:v", "8M", "-pix_fmt",
                                  "yuv420p", "-c:a", "libopus", "-ac", "2", "-b:a", "96k", "-f", "mpegts", target});
    if (!test::waitUntil([&] { return relay->pathsList().find(path) != std::string::npos; }, std::chrono::seconds(20))) {
        std::fprintf(stderr, "ffmpeg did not publish into the relay\n");
        return 1;
    }

    // The display view alone.
    double reference = 0;
    {
        auto player = makePlayer(relay->srtPort(), SRTPlayer::readStreamIDs(path));
        TransportPlayerView view(player, VideoGravity::resizeAspect, {});
        view.resize(1280, 720);
        view.show();
        reference = cpuPerSecond(seconds);
        player->stop();
    }

    // The screen: full player, chat open with a line a second, chrome shown; and for the
    // breakdown, the same screen with its chrome hidden, and with the chrome but no chat.
    enum class Dress { bare, chrome, chat };
    auto screenCPU = [&](Dress dress) {
        ScreenParts parts;
        WatchScreen screen({}, parts.environment(relay->srtPort(), {}, nullptr));
        screen.resize(1280, 720);
        screen.show();
        screen.model().play(path, true);
        if (dress == Dress::chat) screen.model().openChatComposer();
        int line = 0;
        const double cost = cpuPerSecond(seconds, [&] {
            if (dress == Dress::bare) {
                if (screen.model().state().controlsVisible) screen.model().toggleControlsVisible();
                return;
            }
            screen.model().revealControls(); // kept shown, as a viewer moving the pointer would
            if (dress != Dress::chat || parts.network.connections.empty()) return;
            auto& channel = parts.network.channel("kivo:camera:bench");
            channel.deliver("camera:viewerMessage",
                            {{"id", "l" + std::to_string(++line)}, {"name", "Viewer"}, {"message", "a line of chat"}},
                            "viewer-2", "c2");
        });
        if (screen.model().state().player) screen.model().state().player->stop();
        return cost;
    };
    const double screenCost = screenCPU(Dress::chat);
    const double bareCost = screenCPU(Dress::bare);
    const double chromeCost = screenCPU(Dress::chrome);

    // Code entered to first picture, through the messaging stand-in's presence and the relay.
    velmora::testing::AblyStandIn standIn;
    std::vector<double> firstPicture;
    if (standIn.start()) {
        auto options = [&](const std::string& clientId) {
            ably::ClientOptions o;
            o.key = velmora::testing::AblyStandIn::testKey;
            o.clientId = clientId;
            o.endpoint = standIn.endpoint();
            return o;
        };
        ably::Realtime camera(options("kivo-camera-bench-1"));
        camera.channel("kivo:watch:482913")
            ->presence()
            .enter({{"room", "bench"}, {"streaming", true}, {"streamPath", path}});
        runFor(1.0);
        for (int run = 0; run < 5; ++run) {
            ScreenParts parts;
            WatchScreen screen({}, parts.environment(relay->srtPort(), {}, WatchCodeWatch::standard(options)));
            screen.resize(1280, 720);
            screen.show();
            QApplication::processEvents();
            QTest::keyClicks(screen.finder()->field(), "482913");
            const auto entered = std::chrono::steady_clock::now();
            QTest::mouseClick(screen.finder()->findKey(), Qt::LeftButton);
            // The sender's intake sees each sample right after its picture went to the display.
            if (runUntil([&] { return parts.sender->videoSamples > 0; }, 20))
                firstPicture.push_back(Seconds(std::chrono::steady_clock::now() - entered).count());
            if (screen.model().state().player) screen.model().state().player->stop();
        }
    }

    std::printf("\n1080p30 on loopback, %.0f s each\n", seconds);
    std::printf("display view alone:          %.3f CPU s per s\n", reference);
    auto added = [&](double cost) { return reference > 0 ? (cost / reference - 1) * 100 : 0.0; };
    std::printf("viewer screen (chat, chrome): %.3f CPU s per s, %+.1f %% (goal: under +20 %%)\n", screenCost,
                added(screenCost));
    std::printf("  of which: chrome hidden     %.3f CPU s per s, %+.1f %%\n", bareCost, added(bareCost));
    std::printf("            chrome, no chat   %.3f CPU s per s, %+.1f %%\n", chromeCost, added(chromeCost));
    if (!firstPicture.empty()) {
        std::sort(firstPicture.begin(), firstPicture.end());
        std::printf("code entered to first picture: median %.0f ms, best %.0f ms, worst %.0f ms (%zu runs)\n",
                    firstPicture[firstPicture.size() / 2] * 1e3, firstPicture.front() * 1e3, firstPicture.back() * 1e3,
                    firstPicture.size());
    } else {
        std::printf("code entered to first picture: not measured (the messaging stand-in did not start)\n");
    }
    return 0;
}
