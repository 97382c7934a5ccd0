// The viewer's voice into the room: the way chosen at start, the stream's audio taken from
// the player and given back, and silence of the same length while muted.
#include "Velmora/calls/OpenVoiceTransmitter.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

class ScriptedDevice final : public DuplexAudioDevice {
public:
    std::optional<Error> failure;
    bool running = false;
    Result<void> start(Callbacks) override
    {
        if (failure) return *failure;
        running = true;
        return {};
    }
    void stop() override { running = false; }
    int echoDelayMilliseconds() const override { return 0; }
};

class OpenVoiceTransmitterTest : public ::testing::Test {
public:
    std::shared_ptr<OpenVoiceTransmitter> make(bool headphones, std::optional<Error> deviceFailure = std::nullopt)
    {
        OpenVoiceTransmitter::Parts parts;
        parts.isHeadphoneRoute = [headphones] { return headphones; };
        parts.makeMicrophone = [deviceFailure] {
            auto d = std::make_unique<ScriptedDevice>();
            d->failure = deviceFailure;
            return d;
        };
        parts.makeDuplex = [this, deviceFailure] {
            auto d = std::make_unique<ScriptedDevice>();
            d->failure = deviceFailure;
            return DuplexCallAudio::create(std::move(d), clock);
        };
        parts.clock = &clock;
        auto t = OpenVoiceTransmitter::create(parts);
        t->appAudio = [this](const std::int16_t* samples, int frames) {
            blocks.emplace_back(samples, samples + frames);
        };
        t->redirectStreamAudio = [this](OpenVoiceTransmitter::StreamPCMHandler handler) {
            redirects.push_back(bool(handler));
            return hasPlayer;
        };
        return t;
    }

    TestClock clock;
    std::vector<std::vector<std::int16_t>> blocks;
    std::vector<bool> redirects;
    bool hasPlayer = true;
};

TEST_F(OpenVoiceTransmitterTest, MutedSendsSilenceOfTheSameLength)
{
    auto t = make(true);
    std::vector<std::int16_t> voice(960, 1234);
    t->send(voice.data(), 960);
    t->setMuted(true);
    t->send(voice.data(), 960);
    t->send(voice.data(), 0);
    ASSERT_EQ(blocks.size(), 2u) << "an empty block sends nothing";
    EXPECT_EQ(blocks[0], voice);
    EXPECT_EQ(blocks[1], std::vector<std::int16_t>(960, 0));
}

TEST_F(OpenVoiceTransmitterTest, HeadphonesUseThePlainMicrophoneAndLeaveTheStreamAlone)
{
    auto t = make(true);
    ASSERT_TRUE(t->start().ok());
    EXPECT_EQ(t->mode(), OpenVoiceTransmitter::Mode::headphones);
    t->stop();
    EXPECT_TRUE(redirects.empty());
}

TEST_F(OpenVoiceTransmitterTest, LoudspeakersTakeTheStreamsAudioAndGiveItBack)
{
    auto t = make(false);
    ASSERT_TRUE(t->start().ok());
    EXPECT_EQ(t->mode(), OpenVoiceTransmitter::Mode::echoCancelled);
    EXPECT_EQ(redirects, std::vector<bool>{true});
    t->stop();
    EXPECT_EQ(redirects, (std::vector<bool>{true, false})) << "the player plays by itself again";
}

TEST_F(OpenVoiceTransmitterTest, LoudspeakersWithoutAPlayerStillTalk)
{
    hasPlayer = false;
    auto t = make(false);
    ASSERT_TRUE(t->start().ok());
    t->stop();
    EXPECT_EQ(redirects, std::vector<bool>{true}) << "nothing to give back";
}

TEST_F(OpenVoiceTransmitterTest, DeviceFailuresPassUnchangedAndStopRestoresTheStream)
{
    const Error failure{"PipeWire", 3, "no input"};
    auto headphones = make(true, failure);
    auto a = headphones->start();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), failure);

    auto speaker = make(false, failure);
    auto b = speaker->start();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error(), failure);
    speaker->stop();
    EXPECT_EQ(redirects, (std::vector<bool>{true, false}));
}

} // namespace
} // namespace velmora
