// Sound waits for the picture of the same moment, leaves in capture order, and never waits
// more than six seconds when no picture comes.
#include "Velmora/media/LipSyncHold.h"

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Drives a LipSyncHold by hand with millisecond timestamps; the fixture's sink notes the time of
// each frame let go, so a test compares plain numbers in release order. Both noteVideo and
// appendAudio take the sink, since either call can release sound: a picture frees what waited for
// it, and a new frame may leave at once or push out the oldest.
MediaTime millis(std::int64_t v) { return {v, 1000}; }

TransportAudioFrame sound(std::int64_t atMs)
{
    TransportAudioFrame f;
    f.pcmData.assign(40, 1);
    f.sampleCount = 10;
    f.presentationTime = millis(atMs);
    return f;
}

class LipSyncHoldTest : public ::testing::Test {
protected:
    LipSyncHold::Sink sink = [this](const TransportAudioFrame& f) { released.push_back(f.presentationTime.value); };
    std::vector<std::int64_t> released;
    // Declared before hold, so it is constructed first and destroyed last, and covers the hold's
    // whole life.
    test::LogCapture logs;
    LipSyncHold hold{"[SRTContribution]"};
};

TEST_F(LipSyncHoldTest, SoundAfterTheNewestPictureWaitsForAPictureAtOrAfterIt)
{
    hold.noteVideo(millis(1000), sink);
    hold.appendAudio(sound(990), sink);
    hold.appendAudio(sound(1000), sink);
    EXPECT_EQ(released, (std::vector<std::int64_t>{990, 1000})) << "at or before the picture: leaves at once";
    hold.appendAudio(sound(1010), sink);
    hold.appendAudio(sound(1030), sink);
    hold.appendAudio(sound(1050), sink);
    EXPECT_EQ(released.size(), 2u);
    // A picture at 1033 frees 1010 and 1030, while 1050 is still ahead of it and stays.
    hold.noteVideo(millis(1033), sink);
    EXPECT_EQ(released, (std::vector<std::int64_t>{990, 1000, 1010, 1030}));
    // An invalid picture time must release nothing: 1050 stays held.
    hold.noteVideo(MediaTime::invalid(), sink);
    EXPECT_EQ(hold.heldCount(), 1u);
    hold.noteVideo(millis(1066), sink);
    EXPECT_EQ(released.back(), 1050);
    EXPECT_EQ(hold.heldCount(), 0u);
}

TEST_F(LipSyncHoldTest, WithoutPicturesSoundLeavesOnceTheHeldSpanExceedsSixSeconds)
{
    for (std::int64_t t = 0; t <= 6000; t += 10) hold.appendAudio(sound(t), sink);
    EXPECT_TRUE(released.empty()) << "exactly six seconds is not more than six";
    // The span is now 6010 ms; letting 0 go leaves 10 to 6010, exactly six seconds again, so one
    // frame leaves per append.
    hold.appendAudio(sound(6010), sink);
    EXPECT_EQ(released, (std::vector<std::int64_t>{0}));
    hold.appendAudio(sound(6020), sink);
    EXPECT_EQ(released, (std::vector<std::int64_t>{0, 10}));
    EXPECT_EQ(logs.count("lip sync"), 0) << "no picture time to compare with";
}

TEST_F(LipSyncHoldTest, TheHoldLineIsPrintedOnceAndResetDiscardsWhatIsHeld)
{
    hold.noteVideo(millis(0), sink);
    hold.appendAudio(sound(400), sink);
    EXPECT_EQ(logs.count("lip sync"), 0) << "0.4 s ahead is not worth a line";
    hold.appendAudio(sound(750), sink);
    hold.appendAudio(sound(900), sink);
    EXPECT_EQ(logs.count("[SRTContribution] lip sync: holding sound 750 ms for the stabilized video"), 1);
    EXPECT_EQ(logs.count("lip sync"), 1);
    hold.reset();
    EXPECT_EQ(hold.heldCount(), 0u);
    EXPECT_FALSE(hold.latestVideoCapturePTS().has_value());
    EXPECT_TRUE(released.empty()) << "held sound is discarded, not encoded";
    // The reset forgot the picture time, so a new one is needed before sound at 600 can count as
    // ahead.
    hold.noteVideo(millis(0), sink);
    hold.appendAudio(sound(600), sink);
    EXPECT_EQ(logs.count("lip sync"), 2) << "a new stream prints it again";
}

// Timestamps that never advance would keep everything held: the hold stays bounded.
TEST_F(LipSyncHoldTest, StuckTimestampsCannotGrowTheHoldWithoutBound)
{
    hold.noteVideo(millis(0), sink);
    // With equal times the held span stays zero and the six-second rule cannot fire, so only the
    // frame count limits the hold.
    for (std::size_t i = 0; i < LipSyncHold::maximumHeldFrames + 10; ++i) hold.appendAudio(sound(1000), sink);
    EXPECT_EQ(hold.heldCount(), LipSyncHold::maximumHeldFrames);
    EXPECT_EQ(logs.count("hold full"), 1) << "drops are logged at a bounded rate";
}

} // namespace
} // namespace velmora
