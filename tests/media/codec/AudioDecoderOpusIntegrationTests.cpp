// Opus packets decoded and played through the default engine, a private PipeWire, and heard
// by pw-record on the sink's monitor.
#include "Velmora/media/codec/AudioDecoderOpus.h"
#include "Velmora/media/codec/AudioEncoderOpus.h"

#include "tests/support/AudioEncoderHarness.h"
#include "tests/support/pipewire/PrivatePipeWire.h"

#include <gtest/gtest.h>


namespace velmora {
namespace {

TEST(AudioDecoderOpus, PlaysThroughPipeWire)
{
    test::PrivatePipeWire pipewire;
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();
    ASSERT_EQ(pipewire.failure(), "");
    if (!test::haveProgram("pw-record")) GTEST_SKIP() << "pw-record is not installed";

    // 0.8 s of sound as our own Opus packets.
    test::PacketCollector packets;
    auto encoder = test::makeCollectingEncoder<AudioEncoderOpus>(packets);
    ASSERT_NE(encoder, nullptr);
    encoder->encode(test::audioFrame(test::stereoSweep(38400, 8000), MediaTime(0, 1)));
    encoder->flush();
    // One packet every 10 ms, and the silent frame that carries the tail out of the lookahead.
    ASSERT_EQ(packets.packets.size(), 81u);

    test::TemporaryDirectory dir;
    const auto file = (dir / "heard.wav").string();
    const int recorder = test::startProcess({"timeout", "5", "pw-record", "--target", test::PrivatePipeWire::sinkName, "-P",
                                             "{ stream.capture.sink=true }", "--rate", "48000", "--channels", "2",
                                             "--format", "s16", file},
                                            pipewire.environment());
    ASSERT_GT(recorder, 0);
    // Play only once the recorder listens: a slow start must not make it miss the sound.
    ASSERT_TRUE(pipewire.waitForNode("pw-record"));
    {
        AudioDecoderOpus decoder; // the default engine: PipeWire
        decoder.start();
        ASSERT_TRUE(decoder.isStarted());
        for (const auto& p : packets.packets) decoder.decode(p.data);
        test::waitProcess(recorder);
        decoder.stop();
    }
    EXPECT_GT(test::wavRms(test::readFile(file)), 500.0);
}

} // namespace
} // namespace velmora
