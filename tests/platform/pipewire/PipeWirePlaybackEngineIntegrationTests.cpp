// The PipeWire playback engine against a private PipeWire, recorded with pw-record.
#include "Velmora/platform/pipewire/PipeWirePlaybackEngine.h"

#include "tests/support/MediaFiles.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>


namespace velmora {
namespace {

using test::waitUntil;

// What the engine plays reaches the default sink: pw-record hears it on the sink's monitor;
// at volume 0 it hears silence. The recorder runs until it has heard the tone, or, at volume
// 0, until the graph has run well past the tone's end, however long a busy machine takes.
// Each volume has its own daemon, and each wait is bounded and says what did not happen, with
// the graph's links as they stood, so that a slow step names itself within the test's time.
class PipeWirePlaybackEngineVolume : public ::testing::TestWithParam<float> {};

INSTANTIATE_TEST_SUITE_P(Volumes, PipeWirePlaybackEngineVolume, ::testing::Values(1.0f, 0.0f),
                         [](const ::testing::TestParamInfo<float>& volume) {
                             return volume.param > 0 ? std::string("Full") : std::string("Silent");
                         });

TEST_P(PipeWirePlaybackEngineVolume, PlaysIntoTheDefaultSink)
{
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    if (!test::haveProgram("pw-record")) GTEST_SKIP() << "pw-record is not installed";
    const auto links = [&] { return "links: " + pipewire.run({"pw-link", "--links"}, 15).out; };
    constexpr auto bound = std::chrono::seconds(30);

    const float volume = GetParam();
    constexpr std::size_t bytesPerSecond = 48000 * 2 * 2;
    test::TemporaryDirectory dir;
    const auto file = (dir / "heard.wav").string();
    const int recorder = test::startProcess(
        {"pw-record", "--target", test::PrivatePipeWire::sinkName, "-P", "{ stream.capture.sink=true }", "--rate",
         "48000", "--channels", "2", "--format", "s16", file},
        pipewire.environment());
    ASSERT_GT(recorder, 0);
    // Play only once the recorder listens: a slow start must not make it miss the sound.
    constexpr std::size_t wavHeader = 44;
    const bool listening = waitUntil([&] { return test::readFile(file).size() > wavHeader; }, bound);
    if (!listening) test::stopProcess(recorder);
    ASSERT_TRUE(listening) << "the recorder received nothing; " << links();

    PipeWirePlaybackEngine engine("velmora-test-playback");
    ASSERT_TRUE(engine.start(48000, 2).ok());
    engine.setVolume(volume);
    const auto tone = test::stereoSine(38400, 1000, 8000); // 0.8 s
    const std::size_t recordedBefore = test::readFile(file).size();
    EXPECT_TRUE(engine.schedule(tone.data(), 38400));
    EXPECT_FALSE(engine.schedule(tone.data(), 38400)); // the one-second ring is full
    EXPECT_EQ(engine.droppedFrames(), 38400u);
    const bool heard = volume > 0
                           ? waitUntil([&] { return test::wavRms(test::readFile(file)) > 500.0; }, bound)
                           : waitUntil([&] { return test::readFile(file).size() >= recordedBefore + 5 * bytesPerSecond; },
                                       bound);
    EXPECT_TRUE(heard) << (volume > 0 ? "the tone was not heard; " : "the graph stopped recording; ") << links()
                       << "; " << test::readFile(file).size() - recordedBefore << " bytes recorded since the tone";
    test::stopProcess(recorder, 10);
    engine.stop();

    const double rms = test::wavRms(test::readFile(file));
    if (volume > 0) EXPECT_GT(rms, 500.0);
    else EXPECT_LT(rms, 1.0);
}

// Start/stop in a loop: each stop leaves no PipeWire thread or callback behind.
TEST(PipeWirePlaybackEngine, StartStopLoop)
{
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    PipeWirePlaybackEngine engine("velmora-test-loop");
    const auto tone = test::stereoSine(960, 1000, 8000);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(engine.start(48000, 2).ok()) << i;
        engine.schedule(tone.data(), 960);
        engine.stop();
        EXPECT_FALSE(engine.schedule(tone.data(), 960));
    }
}

// Without a daemon, start fails with PipeWire's own reason.
TEST(PipeWirePlaybackEngine, StartFailsWithoutADaemon)
{
    test::TemporaryDirectory empty;
    const char* saved = std::getenv("PIPEWIRE_RUNTIME_DIR");
    const std::string old = saved ? saved : "";
    setenv("PIPEWIRE_RUNTIME_DIR", empty.path().c_str(), 1);
    PipeWirePlaybackEngine engine("velmora-test-nodaemon");
    const auto result = engine.start(48000, 2);
    if (saved) setenv("PIPEWIRE_RUNTIME_DIR", old.c_str(), 1);
    else unsetenv("PIPEWIRE_RUNTIME_DIR");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().domain, "PipeWire");
}

} // namespace
} // namespace velmora
