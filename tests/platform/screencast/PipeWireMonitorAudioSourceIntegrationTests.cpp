// The content audio source against a private PipeWire with a null sink as the default sink:
// a tone played into the sink with pw-play comes out of the monitor capture.
#include "Velmora/platform/screencast/PipeWireMonitorAudioSource.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <poll.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;

// Runs a tool to its end with `env`; true when it exits with 0.
bool runTool(std::vector<std::string> argv, const std::vector<std::string>& env, std::chrono::milliseconds bound)
{
    ChildProcess::Options options;
    options.environment = env;
    return ChildProcess::run(std::move(argv), options, bound) == 0;
}

// For children that outlive the call and stay in a member; `runTool` is for those that must finish
// first.
ChildProcess::Options withEnv(const std::vector<std::string>& env)
{
    ChildProcess::Options options;
    options.environment = env;
    return options;
}

// dbus-daemon, pipewire and wireplumber in a private runtime folder, and a null sink.
class PrivatePipeWire {
public:
    // Brings the daemons up in dependency order. Each early return leaves `ok_` false, and
    // whatever was already started sits in the members for the destructor to clear away.
    PrivatePipeWire()
    {
        // `mkdtemp` writes the final name over the X's, so this has to be a writable array. `dir_`
        // stays empty if it fails.
        char pattern[] = "/tmp/velmora-pw-XXXXXX";
        if (!::mkdtemp(pattern)) return;
        dir_ = pattern;
        ChildProcess::Options dbusOptions;
        dbusOptions.stdoutPipe = true;
        dbus_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address"}, dbusOptions);
        // The daemon prints its address on stdout, hence the pipe. No line within ten seconds
        // counts as a failed start.
        const std::string address = dbus_->readLine(10s).value_or("");
        if (address.empty()) return;
        // Both runtime variables point at the private folder, so the daemon puts its socket there
        // and the tools find that one instead of the user's session.
        env_ = {"XDG_RUNTIME_DIR=" + dir_.string(), "PIPEWIRE_RUNTIME_DIR=" + dir_.string(),
                "DBUS_SESSION_BUS_ADDRESS=" + address};
        pipewire_ = std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, withEnv(env_));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!std::filesystem::exists(dir_ / "pipewire-0") && std::chrono::steady_clock::now() < deadline)
            ::poll(nullptr, 0, 10); // no event announces the socket; bounded polling
        // The loop ends on the socket or on the deadline; this second look tells which.
        if (!std::filesystem::exists(dir_ / "pipewire-0")) return;
        wireplumber_ = std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, withEnv(env_));
        // `object.linger` keeps the sink alive after `pw-cli` exits and its connection closes.
        ok_ = runTool({"pw-cli", "create-node", "adapter",
                       "{ factory.name=support.null-audio-sink node.name=velmora-test-sink "
                       "media.class=Audio/Sink object.linger=true audio.position=[FL FR] }"},
                      env_, 10s);
    }
    ~PrivatePipeWire()
    {
        // Reverse of the start order, so clients go before the servers they talk to. Pointers are
        // null where the constructor gave up early.
        for (auto* p : {&wireplumber_, &pipewire_, &dbus_}) {
            if (*p) (*p)->stop(SIGTERM, 5s);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }
    bool ok() const { return ok_; }
    const std::filesystem::path& dir() const { return dir_; }
    const std::vector<std::string>& env() const { return env_; }

private:
    std::filesystem::path dir_;
    std::vector<std::string> env_;
    std::unique_ptr<ChildProcess> dbus_, pipewire_, wireplumber_;
    bool ok_ = false;
};

class MonitorAudio : public ::testing::Test {
protected:
    // A skip or failed assertion here keeps the test body from running, but `TearDown` still runs,
    // possibly with `pw_` and `player_` null.
    void SetUp() override
    {
        for (const char* tool : {"pipewire", "wireplumber", "pw-cli", "pw-play", "dbus-daemon", "ffmpeg"})
            if (!ChildProcess::available(tool)) GTEST_SKIP() << tool << " is not installed";
        pw_ = std::make_unique<PrivatePipeWire>();
        ASSERT_TRUE(pw_->ok()) << "the private PipeWire did not start";
        ::setenv("PIPEWIRE_RUNTIME_DIR", pw_->dir().c_str(), 1);
        tone_ = pw_->dir() / "tone.wav";
        // Twenty seconds of tone outlast the 15 second wait in the test. The file lies in the
        // private folder and is removed with it.
        ASSERT_TRUE(runTool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=1000:duration=20", "-ac",
                             "2", "-ar", "48000", tone_.string()},
                            {}, 30s));
    }
    void TearDown() override
    {
        player_.reset();
        pw_.reset();
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    }
    // Returns while the tone is still playing; `player_` holds the process until `TearDown`.
    void play()
    {
        player_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"pw-play", "--target", "velmora-test-sink", tone_.string()}, withEnv(pw_->env()));
    }

    std::unique_ptr<PrivatePipeWire> pw_;
    std::filesystem::path tone_;
    std::unique_ptr<ChildProcess> player_;
};

TEST_F(MonitorAudio, ToneIntoTheDefaultSinkArrivesAsFloatStereo)
{
    // Guards `peak`, `frames` and `seen`, which the capture callback writes.
    std::mutex mutex;
    std::condition_variable arrived;
    float peak = 0;
    std::int64_t frames = 0;
    AudioFormat seen;
    std::atomic<bool> stopped{false};
    std::atomic<int> afterStop{0};
    // Declared after everything its callback captures, so it is destroyed first.
    PipeWireMonitorAudioSource source;
    auto started = source.start(48000, 2, [&](const SampleBufferRef& s) {
        if (stopped) ++afterStop;
        const PCMBuffer* pcm = s->pcm();
        const auto* samples = reinterpret_cast<const float*>(pcm->data.data());
        std::lock_guard lock(mutex);
        seen = pcm->format;
        frames += pcm->frameCount;
        // Two channels per frame: 480 frames are 960 floats.
        for (std::int64_t i = 0; i < pcm->frameCount * 2; ++i) peak = std::max(peak, std::fabs(samples[i]));
        arrived.notify_all();
    });
    ASSERT_TRUE(started.ok()) << started.error().message;
    play();
    {
        std::unique_lock lock(mutex);
        // Frames alone could be silence, so the peak must show the tone too: 1/8 is 0.125, well
        // over 0.05. 4800 frames are 0.1 s at 48000 Hz.
        ASSERT_TRUE(arrived.wait_for(lock, 15s, [&] { return peak > 0.05f && frames > 4800; })) // the sine is at 1/8 of full scale
            << "peak " << peak << " over " << frames << " frames";
        EXPECT_EQ(seen, (AudioFormat{SampleFormat::f32, true, 2, 48000.0}));
    }
    // The lock's scope has closed by now, so a callback still waiting for `mutex` can finish.
    // `stopped` is set only once `stop()` has returned, so `afterStop` counts just the callbacks
    // that begin later.
    source.stop();
    stopped = true;
    // The tone goes on playing; nothing more reaches the stopped source. Start and stop again
    // a few times while it plays.
    for (int i = 0; i < 10; ++i) {
        PipeWireMonitorAudioSource again;
        ASSERT_TRUE(again.start(48000, 2, [](const SampleBufferRef&) {}).ok());
        again.stop();
    }
    EXPECT_EQ(afterStop, 0);
}

TEST_F(MonitorAudio, NoDaemonIsAnError)
{
    ::setenv("PIPEWIRE_RUNTIME_DIR", "/nonexistent-velmora", 1);
    // `SetUp` did start a daemon, but the variable now names a folder without a socket, so
    // connecting has to fail. `TearDown` unsets it.
    PipeWireMonitorAudioSource source;
    auto started = source.start(48000, 2, [](const SampleBufferRef&) {});
    EXPECT_FALSE(started.ok());
}

} // namespace
} // namespace velmora
