#include "Velmora/media/codec/AudioDecoderOpus.h"

#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MediaFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using test::Bytes;
using test::FakeAudioPlaybackEngine;

/// `frames` frames of a stereo sine as one Opus packet (a plain libopus encoder, any frame size).
Bytes opusPacket(int frames)
{
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    const auto pcm = test::stereoSine(frames, 440, 8000);
    Bytes out(4000);
    const int n = opus_encode(enc, pcm.data(), frames, out.data(), int(out.size()));
    opus_encoder_destroy(enc);
    out.resize(std::size_t(std::max(n, 0)));
    return out;
}

struct Taps {
    std::mutex mutex; // guards the fields below
    std::vector<std::vector<std::int16_t>> external;
    std::vector<std::vector<std::int16_t>> observed;
    int decodedSignals = 0;

    AudioDecoderOpus::PCMHandler externalHandler()
    {
        return [this](const std::vector<std::int16_t>& s, int channels) {
            EXPECT_EQ(channels, 2);
            std::lock_guard lock(mutex);
            external.push_back(s);
        };
    }
    void attach(AudioDecoderOpus& decoder)
    {
        decoder.setObserver([this](const std::vector<std::int16_t>& s, int) {
            std::lock_guard lock(mutex);
            observed.push_back(s);
        });
        decoder.setOnDecodedPCM([this] {
            std::lock_guard lock(mutex);
            ++decodedSignals;
        });
    }
};

struct Fixture {
    std::shared_ptr<FakeAudioPlaybackEngine::Record> engine;
    std::unique_ptr<AudioDecoderOpus> decoder;
    // Ends this decoder's log lines. A decoder released earlier in the process stops its
    // engine on its own queue after its release returned, so its last line may still come in.
    std::string identity;

    explicit Fixture(AudioDecoderOpus::PCMHandler external = {}, std::string id = {}) : identity(std::move(id))
    {
        auto fake = std::make_unique<FakeAudioPlaybackEngine>();
        engine = fake->record();
        decoder = std::make_unique<AudioDecoderOpus>(std::move(external), std::move(fake), identity);
    }
    /// The lines `logs` holds from this decoder, without their identity.
    std::vector<std::string> ownLines(const test::LogCapture& logs) const
    {
        const std::string suffix = " (" + identity + ")";
        std::vector<std::string> out;
        for (const auto& line : logs.lines())
            if (line.size() > suffix.size() && line.ends_with(suffix))
                out.push_back(line.substr(0, line.size() - suffix.size()));
        return out;
    }
    /// Waits for the packets queued so far (a synchronous call queues behind them).
    void settle() { decoder->isStarted(); }
    /// Starts the decoder with the engine's start held (a sound server slow to answer): true
    /// once the queue is inside it. Released with release().
    bool startHeld()
    {
        {
            std::lock_guard lock(engine->mutex);
            engine->holdStarts = true;
        }
        decoder->start();
        return test::waitUntil([&] {
            std::lock_guard lock(engine->mutex);
            return engine->startsEntered == 1;
        });
    }
    void release()
    {
        std::lock_guard lock(engine->mutex);
        engine->holdStarts = false;
        engine->changed.notify_all();
    }
};

// Each decoded packet reaches the signal, the observer and the external output (which
// gets zeros of the same count while muted); garbage and empty packets reach nobody.
TEST(AudioDecoderOpus, ExternalOutputObserverAndMute)
{
    Taps taps;
    Fixture f(taps.externalHandler());
    taps.attach(*f.decoder);
    f.decoder->start();
    const Bytes packet = opusPacket(960); // 20 ms
    f.decoder->decode(packet);
    f.decoder->decode(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01}); // malformed
    f.decoder->decode(Bytes{});
    f.decoder->setMuted(true);
    f.decoder->decode(packet);
    f.settle();

    std::lock_guard lock(taps.mutex);
    EXPECT_EQ(taps.decodedSignals, 2);
    ASSERT_EQ(taps.external.size(), 2u);
    ASSERT_EQ(taps.observed.size(), 2u);
    EXPECT_EQ(taps.external[0].size(), 1920u);
    EXPECT_EQ(taps.external[0], taps.observed[0]);
    EXPECT_EQ(taps.external[1], std::vector<std::int16_t>(1920, 0));
    EXPECT_NE(taps.observed[1], std::vector<std::int16_t>(1920, 0)); // the observer hears through mute
    std::lock_guard engineLock(f.engine->mutex);
    EXPECT_EQ(f.engine->starts, 0); // external mode never touches the engine
}

// Without an external output the sound goes to the engine, at volume 0 while muted.
TEST(AudioDecoderOpus, EngineModeSchedulesEveryPacket)
{
    test::LogCapture logs;
    Fixture f({}, "engine-mode");
    f.decoder->decode(opusPacket(960)); // before start: dropped silently
    f.settle();
    f.decoder->start();
    f.decoder->decode(opusPacket(960));
    f.decoder->setMuted(true);
    f.decoder->decode(opusPacket(480));
    f.settle();
    {
        std::lock_guard lock(f.engine->mutex);
        EXPECT_EQ(f.engine->scheduledFrames, (std::vector<std::int64_t>{960, 480}));
        EXPECT_EQ(f.engine->volume, 0.0f);
    }
    EXPECT_EQ(f.ownLines(logs), std::vector<std::string>{"[AudioDecoder] engine STARTED"});
}

// The fault: start() waited on the decoder's queue for the engine's start, which asks the
// sound server, so a slow or frozen server held the caller (the GUI thread starting a
// player). start() now returns while the engine is still starting; packets and a mute sent
// meanwhile are applied after the start, in order, and a release during it ends cleanly.
TEST(AudioDecoderOpus, StartReturnsWhileTheEngineIsStillStarting)
{
    for (const bool releaseWhileHeld : {false, true}) {
        SCOPED_TRACE(releaseWhileHeld ? "released while the engine starts" : "engine start completes");
        Fixture f;
        {
            std::lock_guard lock(f.engine->mutex);
            f.engine->holdStarts = true;
        }
        const Bytes packet = opusPacket(960);
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            f.decoder->start();
            f.decoder->decode(packet);
            f.decoder->setMuted(true);
            returned = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return returned.load(); })) << "start waited for the engine";
        ASSERT_TRUE(test::waitUntil([&] {
            std::lock_guard lock(f.engine->mutex);
            return f.engine->startsEntered == 1;
        }));
        std::thread release([engine = f.engine] {
            std::lock_guard lock(engine->mutex);
            engine->holdStarts = false;
            engine->changed.notify_all();
        });
        caller.join();
        if (releaseWhileHeld) {
            f.decoder.reset(); // the queue stops the engine once the held start is over
            release.join();
            EXPECT_TRUE(test::waitUntil([&] {
                std::lock_guard lock(f.engine->mutex);
                return f.engine->stops == 1 && !f.engine->running;
            }));
            continue;
        }
        release.join();
        EXPECT_TRUE(f.decoder->isStarted());
        std::lock_guard lock(f.engine->mutex);
        EXPECT_EQ(f.engine->scheduledFrames, (std::vector<std::int64_t>{960}));
        EXPECT_EQ(f.engine->volume, 0.0f);
    }
}

// setOnDecodedPCM() waited on the decoder's queue, so a player wired on the GUI thread while
// its decoder was still starting the sound engine held the GUI until the server answered.
// It now returns at once; what it sets is in place for every packet handed over after it, and
// a replacement takes over exactly between the packets it was set between.
TEST(AudioDecoderOpus, SettingTheDecodedSignalDoesNotWaitForTheQueue)
{
    struct Step {
        int callback; // the callback to install (0: none) or, when `packets` > 0, ignored
        int packets;  // packets to hand over
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<int> signals; // signals received by callback 1 and callback 2
    } cases[] = {
        {"set before the first packet", {{1, 0}, {0, 3}}, {3, 0}},
        {"replaced between packets", {{1, 0}, {0, 2}, {2, 0}, {0, 1}}, {2, 1}},
        {"cleared between packets", {{1, 0}, {0, 1}, {0, -1}, {0, 2}}, {1, 0}},
        {"packets before any callback are not signalled", {{0, 2}, {2, 0}, {0, 1}}, {0, 1}},
    };
    const Bytes packet = opusPacket(960);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.startHeld()); // the queue is now held inside the engine's start
        std::atomic<int> signals[3] = {0, 0, 0};
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            for (const auto& step : c.steps) {
                if (step.packets > 0) {
                    for (int i = 0; i < step.packets; ++i) f.decoder->decode(packet);
                } else if (step.packets < 0 || step.callback == 0) {
                    f.decoder->setOnDecodedPCM({});
                } else {
                    f.decoder->setOnDecodedPCM([&signals, n = step.callback] { ++signals[n]; });
                }
            }
            returned = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return returned.load(); })) << "the setter waited for the held queue";
        EXPECT_EQ(signals[1] + signals[2], 0);
        f.release();
        caller.join();
        f.settle();
        EXPECT_EQ((std::vector<int>{signals[1].load(), signals[2].load()}), c.signals);
    }
}

// stop(), setExternalOutput() and setObserver() waited on the decoder's queue, so a player
// stopped or rewired on the GUI thread while its decoder was still starting the sound engine
// held the GUI until the server answered. They now return at once, in the order asked: a stop
// cancels the packets handed over before it, a new output or observer takes the packets handed
// over after it.
TEST(AudioDecoderOpus, StopAndRewiringDoNotWaitForTheQueue)
{
    enum class Call { packet, stop, start, external, observer };
    struct Case {
        const char* name;
        std::vector<Call> calls; // made while the queue is held inside the engine's start
        bool started;
        std::vector<std::int64_t> engineFrames;
        std::size_t external;
        std::size_t observed;
    } cases[] = {
        {"stopped while starting: the queued packets are dropped", {Call::packet, Call::packet, Call::stop}, false, {}, 0, 0},
        {"stopped and started again", {Call::packet, Call::stop, Call::start, Call::packet}, true, {960}, 0, 0},
        {"switched to an external output", {Call::packet, Call::external, Call::packet, Call::packet}, true, {960}, 2, 0},
        {"observer set between packets", {Call::packet, Call::observer, Call::packet, Call::packet}, true, {960, 960, 960}, 0, 2},
    };
    const Bytes packet = opusPacket(960);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Taps taps;
        Fixture f;
        ASSERT_TRUE(f.startHeld()); // the queue is now held inside the engine's start
        std::atomic<bool> returned{false};
        std::thread caller([&] {
            for (const Call call : c.calls) {
                switch (call) {
                case Call::packet: f.decoder->decode(packet); break;
                case Call::stop: f.decoder->stop(); break;
                case Call::start: f.decoder->start(); break;
                case Call::external: f.decoder->setExternalOutput(taps.externalHandler()); break;
                case Call::observer:
                    f.decoder->setObserver([&taps](const std::vector<std::int16_t>& s, int) {
                        std::lock_guard lock(taps.mutex);
                        taps.observed.push_back(s);
                    });
                    break;
                }
            }
            returned = true;
        });
        EXPECT_TRUE(test::waitUntil([&] { return returned.load(); })) << "a call waited for the held queue";
        f.release();
        caller.join();
        EXPECT_EQ(f.decoder->isStarted(), c.started);
        {
            std::lock_guard lock(f.engine->mutex);
            EXPECT_EQ(f.engine->scheduledFrames, c.engineFrames);
        }
        std::lock_guard lock(taps.mutex);
        EXPECT_EQ(taps.external.size(), c.external);
        EXPECT_EQ(taps.observed.size(), c.observed);
    }
}

// The player's last release, often on the GUI thread, went through the decoder's destructor,
// which waited for the queue: for a sound server slow to answer the engine's start, that long.
// It now returns while the queue is held inside the start; the packets handed over before it
// reach no callback, and once the start is over the queue stops the engine and ends itself.
TEST(AudioDecoderOpus, TheLastReleaseDoesNotWaitForTheQueue)
{
    Taps taps;
    Fixture f;
    taps.attach(*f.decoder);
    ASSERT_TRUE(f.startHeld()); // the queue is now held inside the engine's start
    const Bytes packet = opusPacket(960);
    f.decoder->decode(packet);
    f.decoder->decode(packet);
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        f.decoder.reset();
        returned = true;
    });
    EXPECT_TRUE(test::waitUntil([&] { return returned.load(); })) << "the destructor waited for the held queue";
    f.release();
    caller.join();
    EXPECT_TRUE(test::waitUntil([&] {
        std::lock_guard lock(f.engine->mutex);
        return f.engine->stops == 1 && !f.engine->running;
    })) << "the engine started for the released decoder was never stopped";
    std::lock_guard lock(taps.mutex);
    EXPECT_EQ(taps.decodedSignals, 0);
    EXPECT_TRUE(taps.observed.empty());
    std::lock_guard engineLock(f.engine->mutex);
    EXPECT_TRUE(f.engine->scheduledFrames.empty());
}

// Switching outputs goes through stop and start; a refused engine leaves it not started.
TEST(AudioDecoderOpus, SwitchingOutputsAndEngineFailure)
{
    test::LogCapture logs;
    Taps taps;
    Fixture f({}, "switching");
    f.decoder->setExternalOutput(taps.externalHandler()); // starts a stopped decoder, external mode
    EXPECT_TRUE(f.decoder->isStarted());
    f.decoder->decode(opusPacket(480));
    f.settle();
    f.decoder->setExternalOutput({});
    EXPECT_TRUE(f.decoder->isStarted());
    EXPECT_EQ(f.ownLines(logs),
              (std::vector<std::string>{"[AudioDecoder] engine STOPPED", "[AudioDecoder] engine STARTED"}));
    {
        std::lock_guard lock(taps.mutex);
        EXPECT_EQ(taps.external.size(), 1u);
    }

    f.decoder->stop();
    {
        std::lock_guard lock(f.engine->mutex);
        f.engine->failStartWith = Error{"PipeWire", 111, "no sound server"};
    }
    f.decoder->start();
    EXPECT_FALSE(f.decoder->isStarted());
    EXPECT_TRUE(logs.contains("[AudioDecoder] engine start failed: no sound server (switching)"));
    f.decoder->start(); // a later start succeeds
    EXPECT_TRUE(f.decoder->isStarted());
}

// Start/stop under packet traffic, then release: no callback after stop() or the destructor.
TEST(AudioDecoderOpus, StartStopLoopLeavesNoCallbackRunning)
{
    const Bytes packet = opusPacket(480);
    for (int round = 0; round < 30; ++round) {
        std::atomic<bool> stopped{false};
        std::atomic<bool> late{false};
        Fixture f([&](const std::vector<std::int16_t>&, int) {
            if (stopped) late = true;
        });
        f.decoder->start();
        for (int i = 0; i < 20; ++i) f.decoder->decode(packet);
        f.decoder->stop();
        stopped = true;
        for (int i = 0; i < 5; ++i) f.decoder->decode(packet);
        f.settle();
        EXPECT_FALSE(late);
        stopped = false;
        f.decoder->start();
        for (int i = 0; i < 20; ++i) f.decoder->decode(packet);
        f.decoder.reset();
        stopped = true;
        EXPECT_FALSE(late);
    }
}

// Opus made by ffmpeg decodes through our decoder to the PCM ffmpeg itself decodes.
TEST(AudioDecoderOpus, DecodesFfmpegOpusLikeFfmpeg)
{
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    test::TemporaryDirectory dir;
    const auto file = (dir / "peer.ogg").string();
    ASSERT_EQ(test::runProcess({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=523:sample_rate=48000:duration=1",
                                "-ac", "2", "-c:a", "libopus", "-b:a", "128k", file})
                  .exitCode,
              0);
    const auto reference =
        test::runProcess({"ffmpeg", "-v", "error", "-i", file, "-f", "s16le", "-ac", "2", "-ar", "48000", "-"});
    ASSERT_EQ(reference.exitCode, 0);
    const auto packets = test::readAudioPackets(file);
    ASSERT_GT(packets.size(), 40u);

    Taps taps;
    Fixture f(taps.externalHandler());
    f.decoder->start();
    for (const auto& p : packets) f.decoder->decode(p);
    f.settle();
    std::vector<std::int16_t> ours;
    {
        std::lock_guard lock(taps.mutex);
        for (const auto& block : taps.external) ours.insert(ours.end(), block.begin(), block.end());
    }
    const auto expected = test::toSamples(reference.out);
    // ffmpeg trims the encoder's pre-skip; we play every sample, so allow for the shift.
    const auto match = test::bestAlignedSnr(expected, ours, 2, 2400, 36000, 1000);
    EXPECT_GT(match.snrDb, 30.0) << "shift " << match.shift;
}

} // namespace
} // namespace velmora
