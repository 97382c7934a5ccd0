// The process's one PipeWire owner against a private daemon: questions about nodes, the
// default output and capture devices are reads of its cache (answered while the daemon is
// frozen), and changes of the graph arrive as events on the main queue.
#include "Velmora/platform/pipewire/PipeWireAudioRoute.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireNodeDirectory.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "Velmora/platform/pipewire/PipeWirePlaybackEngine.h"
#include "Velmora/platform/DesktopCaptureDevices.h"
#include "base/MainQueue.h"

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/pipewire/ConnectedOwnerTest.h"
#include "tests/support/pipewire/FrozenDaemon.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

bool hasNode(const std::vector<MediaNodeSnapshot>& nodes, const std::string& name)
{
    for (const auto& node : nodes)
        if (auto it = node.props.find("node.name"); it != node.props.end() && it->second == name) return true;
    return false;
}

using Frozen = test::FrozenDaemon;

// This process's threads, but for those exiting. A joined thread may still be listed for a
// moment while the kernel reaps it, and until then even reads as running; but the kernel marks
// it exiting (PF_EXITING in its flags) before it wakes the joiner, so once a join has returned
// the thread is never counted.
std::size_t liveThreads()
{
    constexpr unsigned long exiting = 0x4; // PF_EXITING
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos || close + 2 >= line.size()) continue; // gone meanwhile
        // After the name: state, ppid, pgrp, session, tty_nr, tpgid, flags.
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        long skipped = 0;
        unsigned long flags = 0;
        fields >> state >> skipped >> skipped >> skipped >> skipped >> skipped >> flags;
        if (!fields || state == 'Z' || state == 'X' || (flags & exiting)) continue;
        ++count;
    }
    return count;
}

// A PipeWire socket that takes connections and never answers, as a daemon hanging at start:
// a connect() to it waits its whole bound.
struct SilentDaemon {
    SilentDaemon() : fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir.path() / "pipewire-0").string();
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        listening = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::listen(fd, 16) == 0;
        environment.set("XDG_RUNTIME_DIR", dir.path().string());
        environment.set("PIPEWIRE_RUNTIME_DIR", dir.path().string());
        environment.set("PIPEWIRE_REMOTE", std::nullopt);
    }
    ~SilentDaemon()
    {
        if (fd >= 0) ::close(fd);
    }

    test::TemporaryDirectory dir;
    int fd;
    bool listening = false;
    test::ScopedEnvironment environment;
};

class PipeWireOwnerTest : public test::ConnectedOwnerTest {
protected:
    void TearDown() override { PipeWireOwner::install(nullptr); }

    // Makes the owner the process's (reset at the test's end) and ends the daemon under it.
    void installAndLoseTheDaemon()
    {
        PipeWireOwner::install(owner);
        ::kill(pw.daemonPid(), SIGTERM);
        ASSERT_TRUE(MainQueue::runUntil([&] { return !owner->connected(); }, 20s));
    }
};

// Each of these once opened a connection or waited for round trips of up to 2 or 5 s: with
// the daemon frozen they would hang that long. From the cache, every one answers while it is.
TEST_F(PipeWireOwnerTest, AnswersFromTheCacheWhileTheDaemonIsFrozen)
{
    auto provider = PipeWireCaptureProvider::connect(owner);
    ASSERT_TRUE(provider) << provider.error().message;
    PipeWireAudioRoute route(owner);
    ASSERT_TRUE(route.start());
    // As the program does: the platform's default factories and directory use this owner.
    PipeWireOwner::install(owner);
    struct Uninstall {
        ~Uninstall() { PipeWireOwner::install(nullptr); }
    } uninstall;

    Frozen frozen(pw.daemonPid());
    auto answers = std::async(std::launch::async, [&] {
        int answered = 0;
        for (int i = 0; i < 50; ++i) {
            auto sinks = PipeWireNodeDirectory::nodes(*owner, "Audio/Sink");
            // The virtual devices' presence, as the sender's keys ask it, and the headphone check.
            auto sources = mediaNodes("Audio/Source");
            auto facts = AudioRouteMonitor::makeDefault()->current();
            auto microphones = (*provider)->allDevices(CaptureMediaType::audio);
            auto defaultSource = (*provider)->defaultAudioDeviceID();
            if (sinks && hasNode(*sinks, test::PrivatePipeWire::sinkName) && sources && facts && facts->hasDefaultOutput &&
                route.current())
                ++answered;
        }
        return answered;
    });
    // A third of the shortest round-trip bound the old code waited for each single answer.
    ASSERT_EQ(answers.wait_for(700ms), std::future_status::ready) << "a question waited for the frozen daemon";
    EXPECT_EQ(answers.get(), 50);
    route.stop();
}

/// The frame sizes of `name`'s formats as the owner's cache holds them ("640x480").
std::set<std::string> cachedSizes(const PipeWireOwner& owner, const std::string& name)
{
    std::set<std::string> sizes;
    owner.read([&](const PipeWireGraph& graph) {
        const auto* node = graph.nodeNamed(name, "Video/Source");
        if (!node) return;
        for (const auto& bytes : node->enumFormats) {
            spa_rectangle size{};
            const auto* pod = reinterpret_cast<const spa_pod*>(bytes.data());
            if (spa_pod_parse_object(pod, SPA_TYPE_OBJECT_Format, nullptr, SPA_FORMAT_VIDEO_size,
                                     SPA_POD_OPT_Rectangle(&size)) >= 0 && size.width > 0)
                sizes.insert(std::to_string(size.width) + "x" + std::to_string(size.height));
        }
    });
    return sizes;
}

/// A video source of the test's own on a connection of its own, offering one frame size
/// that it changes as a virtual camera's producer does.
class ResizingVideoSource {
public:
    explicit ResizingVideoSource(const char* name)
    {
        loop_ = pw_thread_loop_new("test-video-source", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (core_) {
            stream_ = pw_stream_new(core_, name,
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, name, nullptr));
        }
        if (stream_) {
            std::uint8_t storage[512];
            const spa_pod* params[1] = {offer(storage, sizeof(storage), 640, 480)};
            connected_ = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, PW_STREAM_FLAG_NONE, params, 1) == 0;
        }
        pw_thread_loop_unlock(loop_);
    }
    ~ResizingVideoSource()
    {
        pw_thread_loop_stop(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    bool connected() const { return connected_; }

    /// Offers `width` x `height` instead (the node's EnumFormat changes).
    void resize(int width, int height)
    {
        pw_thread_loop_lock(loop_);
        std::uint8_t storage[512];
        const spa_pod* params[1] = {offer(storage, sizeof(storage), width, height)};
        pw_stream_update_params(stream_, params, 1);
        pw_thread_loop_unlock(loop_);
    }

private:
    static const spa_pod* offer(std::uint8_t* storage, std::size_t bytes, int width, int height)
    {
        spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, std::uint32_t(bytes));
        spa_rectangle size = SPA_RECTANGLE(std::uint32_t(width), std::uint32_t(height));
        spa_fraction rate = SPA_FRACTION(30, 1);
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
            SPA_POD_Id(SPA_VIDEO_FORMAT_NV12), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    bool connected_ = false;
};

// A video source whose producer changes its size offers other formats: the node flips its
// EnumFormat flags, and the cache reads the formats again and holds the new ones only.
TEST_F(PipeWireOwnerTest, FollowsAVideoSourceWhoseFormatsChange)
{
    constexpr const char* name = "velmora-resizing-camera";
    ResizingVideoSource source(name);
    ASSERT_TRUE(source.connected());
    const auto offers = [&](const std::set<std::string>& sizes) {
        return [&, sizes] { return owner->settle(10s) && cachedSizes(*owner, name) == sizes; };
    };
    ASSERT_TRUE(MainQueue::runUntil(offers({"640x480"}), 20s)) << "the first formats never reached the cache";
    // Twice: a change back must be followed as well (the flags flip back and forth).
    for (const auto& [width, height, expected] : {std::tuple{1280, 720, "1280x720"}, std::tuple{320, 240, "320x240"}}) {
        source.resize(width, height);
        EXPECT_TRUE(MainQueue::runUntil(offers({expected}), 20s))
            << "the cache still offers the old formats after the change to " << expected;
    }
}

// The loop thread holds its lock while streams' callbacks run (a picture being converted):
// what the GUI thread does with streams and observers never waits for it.
TEST_F(PipeWireOwnerTest, StreamsAndObserversAreOpenedAndClosedWhileTheLoopIsBusy)
{
    std::atomic<bool> done{false}, gaveUp{false};
    std::promise<void> holding;
    // Holds the loop's lock until the main thread is done, or gives up after a bound far past
    // any answer (so that a regression fails instead of hanging).
    std::thread busy([&] {
        pw_thread_loop_lock(owner->loop());
        holding.set_value();
        for (int i = 0; i < 2000 && !done; ++i) std::this_thread::sleep_for(10ms);
        gaveUp = !done;
        pw_thread_loop_unlock(owner->loop());
    });
    holding.get_future().wait();
    {
        PipeWirePlaybackEngine engine("velmora-busy-loop-player", owner);
        const bool started = engine.start(48000, 2).ok();
        engine.stop();
        const auto id = owner->observeOnMainQueue([] {});
        owner->unobserve(id);
        PipeWireAudioRoute route(owner);
        const bool routeStarted = route.start();
        route.stop();
        EXPECT_TRUE(started && routeStarted);
        done = true;
    }
    busy.join();
    EXPECT_FALSE(gaveUp) << "a call waited for the loop's lock";
    // The same player plays once the loop is free again.
    PipeWirePlaybackEngine engine("velmora-busy-loop-player", owner);
    ASSERT_TRUE(engine.start(48000, 2).ok());
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return owner->settle(10s) && hasNode(owner->nodes("Stream/Output/Audio"), "velmora-busy-loop-player"); }, 20s))
        << "the stream opened after the busy spell never appeared";
    engine.stop();
}

// With the daemon gone, the process's owner is answered at once (its last cache, refusing
// streams); a new connection is made off the caller's thread once a daemon answers again.
TEST_F(PipeWireOwnerTest, ALostInstalledOwnerIsAnsweredAtOnceAndReplacedOffTheCallersThread)
{
    installAndLoseTheDaemon();
    if (HasFatalFailure()) return;
    const auto before = liveThreads();
    EXPECT_EQ(PipeWireOwner::installed(), owner) << "the lost owner answers until a new one connects";
    EXPECT_TRUE(hasNode(PipeWireOwner::installed()->nodes("Audio/Sink"), test::PrivatePipeWire::sinkName))
        << "its cache keeps the last graph";
    PipeWirePlaybackEngine refused("velmora-refused-player", owner);
    EXPECT_FALSE(refused.start(48000, 2).ok());

    test::PrivatePipeWire again; // a daemon answers again (the variables now lead to it)
    ASSERT_TRUE(again.failure().empty()) << again.failure();
    std::shared_ptr<PipeWireOwner> fresh;
    EXPECT_TRUE(MainQueue::runUntil(
        [&] {
            fresh = PipeWireOwner::installed();
            return fresh && fresh != owner && fresh->connected();
        },
        30s));
    ASSERT_TRUE(fresh && fresh->connected());
    EXPECT_TRUE(fresh->settle(10s));
    EXPECT_TRUE(hasNode(fresh->nodes("Audio/Sink"), test::PrivatePipeWire::sinkName));

    // Once the owner is reset, as the program does at its end, and the new owner gone, no
    // reconnection's thread runs on.
    PipeWireOwner::install(nullptr);
    fresh.reset();
    EXPECT_TRUE(MainQueue::runUntil([&] { return liveThreads() <= before; }, 2s))
        << "a reconnection still runs after the reset";
}

// PipeWire and WirePlumber restarted under the process, as a restart of the user's services
// does (same runtime folder, same bus): the installed owner is replaced by one that sees the
// restarted daemon's devices.
TEST_F(PipeWireOwnerTest, TheInstalledOwnerSeesTheDevicesAgainAfterAPipeWireRestart)
{
    PipeWireOwner::install(owner);
    ASSERT_EQ(pw.restart(), "");
    ASSERT_TRUE(MainQueue::runUntil([&] { return !owner->connected(); }, 20s)) << "the restart went unnoticed";
    std::shared_ptr<PipeWireOwner> fresh;
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            fresh = PipeWireOwner::installed();
            return fresh && fresh != owner && fresh->connected();
        },
        30s))
        << "no new connection to the restarted daemon";
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return fresh->settle(2s) && hasNode(fresh->nodes("Audio/Sink"), test::PrivatePipeWire::sinkName); }, 30s))
        << "the restarted daemon's devices are not seen";
}

// The fault: the reconnection ran on a detached thread, still running (connecting, replacing
// the owner) while the process ended. Reset while a reconnection waits on a daemon that never
// answers, it has ended: its threads are gone, not still waiting out the connect's bound.
TEST_F(PipeWireOwnerTest, AResetWaitsForAReconnectionUnderWay)
{
    installAndLoseTheDaemon();
    if (HasFatalFailure()) return;
    SilentDaemon silent;
    ASSERT_TRUE(silent.listening) << std::strerror(errno);

    const auto before = liveThreads();
    EXPECT_EQ(PipeWireOwner::installed(), owner) << "the lost owner answers at once";
    EXPECT_GT(liveThreads(), before) << "no reconnection started";
    PipeWireOwner::install(nullptr);
    // Checked once, at once: a reset that returned while the reconnection ran on would leave
    // its threads here, waiting out the connect's bound.
    EXPECT_LE(liveThreads(), before) << "the reconnection still runs after the reset";
}

// A node published after the owner connected reaches the cache, and the change is posted to
// the main queue; after unobserve no further event runs.
TEST_F(PipeWireOwnerTest, ReportsANewNodeOnTheMainQueue)
{
    int events = 0;
    bool onMainThread = true;
    const auto id = owner->observeOnMainQueue([&] {
        ++events;
        onMainThread = onMainThread && MainQueue::isMainThread();
    });
    ASSERT_EQ(pw.run({"pw-cli", "create-node", "adapter",
                      "{ factory.name=support.null-audio-sink node.name=velmora-late-sink media.class=Audio/Sink "
                      "object.linger=true }"})
                  .exitCode,
              0);
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return events > 0 && hasNode(owner->nodes("Audio/Sink"), "velmora-late-sink"); }, 20s));
    EXPECT_TRUE(onMainThread);

    owner->unobserve(id);
    const int before = events;
    ASSERT_EQ(pw.run({"pw-cli", "create-node", "adapter",
                      "{ factory.name=support.null-audio-sink node.name=velmora-later-sink media.class=Audio/Sink "
                      "object.linger=true }"})
                  .exitCode,
              0);
    ASSERT_TRUE(owner->settle(10s));
    MainQueue::drain();
    EXPECT_TRUE(hasNode(owner->nodes("Audio/Sink"), "velmora-later-sink"));
    EXPECT_EQ(events, before);
}

// The daemon going away is reported, and questions then fail instead of waiting.
TEST_F(PipeWireOwnerTest, AConnectionLostIsReportedAndQuestionsFail)
{
    std::atomic<bool> told{false};
    const auto id = owner->observe([&] {
        if (!owner->connected()) told = true;
    });
    ::kill(pw.daemonPid(), SIGTERM);
    EXPECT_TRUE(MainQueue::runUntil([&] { return told.load(); }, 20s));
    EXPECT_FALSE(PipeWireNodeDirectory::nodes(*owner, "Audio/Sink"));
    EXPECT_FALSE(PipeWireAudioRoute(owner).current());
    owner->unobserve(id);
}


// A program's start: start() returns while the daemon is frozen, a capture provider and a
// stream can be made on the owner meanwhile, and once the daemon runs again the graph arrives
// as an event on the main queue and the stream comes up.
TEST_F(PipeWireOwnerTest, StartReturnsWhileTheDaemonIsFrozenAndTheGraphArrivesAfter)
{
    auto frozen = std::make_unique<Frozen>(pw.daemonPid());
    auto started = PipeWireOwner::start();
    ASSERT_TRUE(started) << started.error().message;
    auto early = *started;
    int events = 0;
    const auto id = early->observeOnMainQueue([&] { ++events; });
    auto provider = PipeWireCaptureProvider::connect(early);
    ASSERT_TRUE(provider) << provider.error().message;
    // A device as the synthetic ones are named: the null sink's monitor is no source, so a
    // stream asked for now fails once the daemon answers; what counts is that it is asked
    // for and answered in turn.
    CaptureDevice::Description sink;
    sink.uniqueID = test::PrivatePipeWire::sinkName;
    sink.mediaType = CaptureMediaType::audio;
    auto stream = (*provider)->openAudio(std::make_shared<CaptureDevice>(sink), [](const SampleBufferRef&) {});
    ASSERT_TRUE(stream);
    int told = 0;
    stream->onStatus([&](const Result<void>&) { ++told; });
    MainQueue::drain();
    EXPECT_FALSE(frozen->thawedByDeadline()) << "a call waited for the frozen daemon";
    EXPECT_FALSE(early->ready());
    EXPECT_TRUE(early->connected());
    EXPECT_EQ(events, 0);
    EXPECT_EQ(told, 0);

    frozen.reset();
    EXPECT_TRUE(MainQueue::runUntil(
        [&] { return events > 0 && early->ready() && hasNode(early->nodes("Audio/Sink"), test::PrivatePipeWire::sinkName); },
        20s));
    EXPECT_TRUE(MainQueue::runUntil([&] { return told > 0; }, 20s)) << "the stream asked for meanwhile was never answered";
    early->unobserve(id);
}

// Without any daemon a program still starts: the reason comes on the main queue, once.
TEST(PipeWireOwnerStart, WithoutADaemonTheReasonComesOnTheMainQueue)
{
    test::TemporaryDirectory runtime;
    test::ScopedEnvironment environment;
    environment.set("PIPEWIRE_RUNTIME_DIR", runtime.path().string());
    environment.set("XDG_RUNTIME_DIR", runtime.path().string());
    environment.set("PIPEWIRE_REMOTE", std::nullopt);
    std::vector<std::string> told;
    auto graph = startDesktopMediaGraph([&](const std::string& why) {
        EXPECT_TRUE(MainQueue::isMainThread());
        told.push_back(why);
    });
    ASSERT_TRUE(graph);
    EXPECT_TRUE(told.empty()) << "told on the caller's thread";
    ASSERT_TRUE(MainQueue::runUntil([&] { return !told.empty(); }, 20s));
    EXPECT_NE(told.front().find("Cannot connect to PipeWire"), std::string::npos) << told.front();
    MainQueue::drain();
    EXPECT_EQ(told.size(), 1u);
    graph.reset();
}

} // namespace
} // namespace velmora
