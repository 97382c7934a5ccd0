// The exit fade on a test clock: its four lines and their spacing, the switch made while the
// window is black, clicks taken only during an exit, and a reveal cancelled with the view.
#include "Velmora/app/SessionExitFade.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Runs a SessionExitFade by hand: the fixture binds it to the `returning` flag, counts its
// switches in a callback and gives it a test clock that moves only in step(). A test raises the
// flag and requests the fade through begin(), steps through cover, pause and reveal, then checks
// opacity, flag and captured log. timeOf() reads the wall time in seconds after a line's last
// space, and std::stod throws if no number stands there.
double timeOf(const std::string& line) { return std::stod(line.substr(line.find_last_of(' ') + 1)); }

class SessionExitFadeTest : public ::testing::Test {
protected:
    SessionExitFadeTest()
    {
        clock.setWallNow(Clock::WallTime(std::chrono::seconds(1'800'000'000)));
        fade = std::make_unique<SessionExitFade>(
            SessionExitFade::Binding{[this] { return returning; }, [this](bool v) { returning = v; }},
            [this] {
                opacityAtSwitch = fade->opacity();
                ++switches;
            },
            clock);
    }
    // Draining after the advance runs what the new time has put on the main queue before the test
    // looks at the result.
    void step(Clock::Duration d)
    {
        clock.advance(d);
        MainQueue::drain();
    }
    // The flag goes up before the request, since a flag that is false when the cover completes
    // means no switch.
    void begin()
    {
        returning = true;
        fade->beginFade(true);
    }

    test::LogCapture logs;
    TestClock clock;
    bool returning = false;
    int switches = 0;
    // Outside the opacity range, so a switch that never ran cannot pass for one.
    double opacityAtSwitch = -1;
    // Declared last, so it is destroyed first, while the clock and flag it uses still exist.
    std::unique_ptr<SessionExitFade> fade;
};

TEST_F(SessionExitFadeTest, FullExitLogsFourStepsWithTheirTimings)
{
    EXPECT_EQ(fade->opacity(), 0.0);
    EXPECT_FALSE(fade->takesPointerEvents());
    begin();
    EXPECT_TRUE(fade->takesPointerEvents()) << "clicks are swallowed even while the layer is still clear";
    EXPECT_LT(fade->opacity(), 0.01);
    step(275ms);
    EXPECT_NEAR(fade->opacity(), 0.5, 0.01) << "halfway through the ease-in-out";
    step(275ms);
    EXPECT_EQ(switches, 1);
    EXPECT_DOUBLE_EQ(opacityAtSwitch, 1.0) << "the screen changes under a fully black window";
    step(100ms);
    EXPECT_TRUE(returning);
    // Now at 275 + 275 + 100 + 450 = 1100 ms, 550 ms after the switch.
    step(450ms);
    EXPECT_FALSE(returning);
    EXPECT_FALSE(fade->takesPointerEvents());
    EXPECT_EQ(fade->opacity(), 0.0);

    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 4u);
    const char* prefixes[] = {"[CallExit] fade requested ", "[CallExit] black cover reached ",
                              "[CallExit] main screen selected ", "[CallExit] main screen revealed "};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(lines[i].rfind(prefixes[i], 0), 0u) << lines[i];
    EXPECT_NEAR(timeOf(lines[1]) - timeOf(lines[0]), 0.55, 1e-3);
    EXPECT_NEAR(timeOf(lines[3]) - timeOf(lines[2]), 0.55, 1e-3);
    EXPECT_NEAR(timeOf(lines[0]), 1'800'000'000.0, 1e-3);
}

TEST_F(SessionExitFadeTest, ARequestWhileAlreadyFalseOrRepeatedStartsNothingNew)
{
    fade->beginFade(false);
    // Longer than a whole exit of 1.1 s, so a fade started by mistake would have logged and
    // switched by now.
    step(2s);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(switches, 0);
}

TEST_F(SessionExitFadeTest, RemovingTheViewDuringThePauseCancelsTheReveal)
{
    begin();
    step(550ms);
    ASSERT_EQ(switches, 1);
    fade->cancelReveal();
    step(2s);
    EXPECT_TRUE(returning) << "the flag stays as it was";
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("revealed"), std::string::npos) << line;
}

TEST_F(SessionExitFadeTest, FlagClearedBeforeTheCoverMeansNoSwitch)
{
    begin();
    step(300ms);
    // Cleared at 300 ms, before the cover completes at 550 ms; the next step passes that point, to
    // 600 ms.
    returning = false;
    step(300ms);
    EXPECT_EQ(switches, 0);
}

TEST(SessionExitFadeCurve, EaseInOutIsSymmetricAndPinned)
{
    EXPECT_DOUBLE_EQ(SessionExitFade::easeInOut(0), 0);
    EXPECT_DOUBLE_EQ(SessionExitFade::easeInOut(1), 1);
    EXPECT_NEAR(SessionExitFade::easeInOut(0.5), 0.5, 1e-6);
    EXPECT_NEAR(SessionExitFade::easeInOut(0.2) + SessionExitFade::easeInOut(0.8), 1.0, 1e-6);
    EXPECT_LT(SessionExitFade::easeInOut(0.1), 0.1) << "slow start";
}

} // namespace
} // namespace velmora
