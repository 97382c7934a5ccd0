// The viewer's voice into the room: the way chosen at start, the stream's audio taken from
// the player and given back, and silence of the same length while muted.
#include "Velmora/calls/OpenVoiceTransmitter.h"

#include "Velmora/calls/DuplexCallAudio.h"
#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

namespace velmora {
namespace {

// These tests drive an open-voice transmitter whose audio devices, clock, player and outgoing
// audio are all replaced by the fixture. The fixture's make() builds a transmitter for a headphone
// or loudspeaker route, and its callbacks copy sent blocks and note each request to take or return
// the stream's audio. Scripted devices either fail with a given error or raise and lower one
// shared counter. Tests then call start, stop, setMuted or send and compare those records with
// what is expected.
class ScriptedDevice final : public DuplexAudioDevice {
public:
    std::optional<Error> failure;
    bool running = false;
    // Counts the devices running, across every device made (the test's view of what runs).
    std::shared_ptr<std::atomic<int>> runningDevices = std::make_shared<std::atomic<int>>(0);
    Result<void> start(Callbacks) override
    {
        // A scripted failure returns before the counter or the running flag changes, so a failed
        // device never counts as running.
        if (failure) return *failure;
        // Only a change of state is counted: two starts of one device add 1, and a later pair of
        // stops takes away 1, so the counter cannot drift or go below zero through repeats.
        if (!running) ++*runningDevices;
        running = true;
        return {};
    }
    void stop() override
    {
        if (running) --*runningDevices;
        running = false;
    }
    int echoDelayMilliseconds() const override { return 0; }
};

class OpenVoiceTransmitterTest : public ::testing::Test {
public:
    // The same failure goes to both factories, so a test need not know which one the route picks.
    // The callbacks hold the fixture's this pointer and the parts hold its clock by address, so
    // the transmitter must not be used after the fixture is gone.
    std::shared_ptr<OpenVoiceTransmitter> make(bool headphones, std::optional<Error> deviceFailure = std::nullopt)
    {
        OpenVoiceTransmitter::Parts parts;
        parts.isHeadphoneRoute = [headphones] { return headphones; };
        parts.makeMicrophone = [this, deviceFailure] {
            auto d = std::make_unique<ScriptedDevice>();
            d->failure = deviceFailure;
            // Each device gets the fixture's counter in place of its own, which lets a test see
            // devices it never holds.
            d->runningDevices = runningDevices;
            return d;
        };
        parts.makeDuplex = [this, deviceFailure] {
            auto d = std::make_unique<ScriptedDevice>();
            d->failure = deviceFailure;
            d->runningDevices = runningDevices;
            return DuplexCallAudio::create(std::move(d), clock);
        };
        parts.clock = &clock;
        auto t = OpenVoiceTransmitter::create(parts);
        t->appAudio = [this](const std::int16_t* samples, int frames) {
            // The samples are copied, so the record does not depend on how long the pointer stays
            // valid.
            blocks.emplace_back(samples, samples + frames);
        };
        t->redirectStreamAudio = [this](OpenVoiceTransmitter::StreamPCMHandler handler) {
            // Only whether a handler was given is kept: true for taking the stream's audio, false
            // for an empty handler that gives it back. The answer, hasPlayer, tells the
            // transmitter whether there was a player to take it from.
            redirects.push_back(bool(handler));
            return hasPlayer;
        };
        return t;
    }

    TestClock clock;
    std::vector<std::vector<std::int16_t>> blocks;
    std::vector<bool> redirects;
    bool hasPlayer = true;
    std::shared_ptr<std::atomic<int>> runningDevices = std::make_shared<std::atomic<int>>(0);
};

TEST_F(OpenVoiceTransmitterTest, MutedSendsSilenceOfTheSameLength)
{
    // No start() is needed here, because send() is called directly with the samples and no device
    // takes part.
    auto t = make(true);
    std::vector<std::int16_t> voice(960, 1234);
    t->send(voice.data(), 960);
    t->setMuted(true);
    t->send(voice.data(), 960);
    t->send(voice.data(), 0);
    ASSERT_EQ(blocks.size(), 2u) << "an empty block sends nothing";
    EXPECT_EQ(blocks[0], voice);
    // The muted block keeps all 960 samples, each zero, so the receiving side still gets audio of
    // the same length.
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
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(redirects, (std::vector<bool>{true, false})) << "the player plays by itself again";
}

TEST_F(OpenVoiceTransmitterTest, LoudspeakersWithoutAPlayerStillTalk)
{
    hasPlayer = false;
    auto t = make(false);
    ASSERT_TRUE(t->start().ok());
    t->stop();
    // The one request was answered with false, so stop() must not send an empty handler; a second
    // entry here would mean it returned audio it never took.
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
    // The list is shared by both transmitters, so this also shows that the failed headphone start
    // asked for nothing. The loudspeaker start had already taken the stream when its device
    // failed, and by the end of stop() it is given back exactly once.
    EXPECT_EQ(redirects, (std::vector<bool>{true, false}));
}

// The orderings of starts and stops that matter, in both ways of sending, each checked
// against what really runs (the audio devices started and not stopped) and the stream's
// audio (taken by the line while it runs, given back when it stops). The last call decides.
TEST_F(OpenVoiceTransmitterTest, OrderingsOfStartsAndStops)
{
    enum class Step { start, stop };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool runs;
    };
    using enum Step;
    const Case cases[] = {
        {"stop before any start", {stop}, false},
        {"stop after start", {start, stop}, false},
        {"start after stop", {start, stop, start}, true},
        {"two starts", {start, start}, true},
        {"two stops after two starts", {start, start, stop, stop}, false},
    };
    for (const bool headphones : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (headphones ? ", headphones" : ", loudspeakers"));
            // The request list and the device counter belong to the fixture and outlive each
            // transmitter, so both are reset or one case would leak into the next.
            redirects.clear();
            runningDevices->store(0);
            auto t = make(headphones);
            for (const Step step : c.steps) {
                if (step == start) {
                    EXPECT_TRUE(t->start().ok());
                } else {
                    t->stop();
                }
            }
            EXPECT_EQ(runningDevices->load(), c.runs ? 1 : 0) << "audio devices running";
            if (headphones) {
                EXPECT_TRUE(redirects.empty()) << "the stream's audio was taken with headphones on";
            } else {
                // Takes and returns are weighed against each other, so a case need not fix the
                // exact number of requests. Start, stop, start recorded as true, false, true gives
                // 2 against 1, which means taken; true, false gives 1 against 1, which means
                // returned.
                const bool taken = std::count(redirects.begin(), redirects.end(), true)
                                   > std::count(redirects.begin(), redirects.end(), false);
                EXPECT_EQ(taken, c.runs) << "the stream's audio is where the line's state says";
                // The last request must agree as well, since balanced counts alone would not show
                // the order. An empty list is allowed for a stop before any start, where nothing
                // was taken.
                EXPECT_TRUE(redirects.empty() || redirects.back() == c.runs);
            }
            // A final stop must leave no device running from any state, including cases that have
            // already stopped.
            t->stop();
            EXPECT_EQ(runningDevices->load(), 0);
        }
    }
}

} // namespace
} // namespace velmora
