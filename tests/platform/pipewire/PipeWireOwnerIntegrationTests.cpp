// The process's one PipeWire owner against a private daemon: questions about nodes, the
// default output and capture devices are reads of its cache (answered while the daemon is
// frozen), and changes of the graph arrive as events on the main queue.
#include "Velmora/platform/pipewire/PipeWireAudioRoute.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "Velmora/platform/pipewire/PipeWireNodeDirectory.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "base/MainQueue.h"

#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

bool hasNode(const std::vector<MediaNodeSnapshot>& nodes, const std::string& name)
{
    for (const auto& node : nodes)
        if (auto it = node.props.find("node.name"); it != node.props.end() && it->second == name) return true;
    return false;
}

// Thaws the daemon however the test ends.
struct Frozen {
    explicit Frozen(int pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~Frozen() { ::kill(pid, SIGCONT); }
    int pid;
};

class PipeWireOwnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pw.missingPrograms()) GTEST_SKIP() << pw.failure();
        ASSERT_TRUE(pw.failure().empty()) << pw.failure();
        auto connected = PipeWireOwner::connect();
        ASSERT_TRUE(connected) << connected.error().message;
        owner = *connected;
    }

    test::PrivatePipeWire pw;
    std::shared_ptr<PipeWireOwner> owner;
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

} // namespace
} // namespace velmora
