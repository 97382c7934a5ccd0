// The call wave tile and its bars drawn offscreen: the bar rules in pixels, the gain's easing,
// the caption's rules, and screenshots at two sizes.

#include "Velmora/calls/views/CallAudioWaveView.h"
#include "Velmora/calls/views/CallHDRWave.h"
#include "tests/support/clock/TestClock.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace velmora {
namespace {

class CallWaveViewTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }

    static int litRows(const QImage& image, int x)
    {
        int rows = 0;
        for (int y = 0; y < image.height(); ++y)
            if (qAlpha(image.pixel(x, y)) > 127)
                ++rows;
        return rows;
    }
};

TEST_F(CallWaveViewTest, BarsAreCapsulesWhoseHeightFollowsTheirBand)
{
    std::array<float, 35> bands{};
    bands[17] = 1.0f;
    bands[10] = 0.5f;
    const QSize size(350, 100); // 10 pixels a cell
    const QImage image = renderCallHDRWave(size, bands, false);
    // Half-height (0.015 + 0.35 x amp) x height: 36.5 at 1, 19 at 0.5, 1.5 (at least the 3-pixel
    // half-width) at 0.
    EXPECT_NEAR(litRows(image, 175), 73, 1);
    EXPECT_NEAR(litRows(image, 105), 38, 1);
    EXPECT_NEAR(litRows(image, 5), 6, 1);
    // Bars are 6 pixels wide (half-width min(0.31 x 10, 3)), centred in their cell.
    EXPECT_EQ(qAlpha(image.pixel(171, 50)), 0);
    EXPECT_GT(qAlpha(image.pixel(173, 50)), 127);
    EXPECT_GT(qAlpha(image.pixel(176, 50)), 127);
    EXPECT_EQ(qAlpha(image.pixel(179, 50)), 0);
    // A loud bar is brighter than a quiet one, and the top is more violet than the bottom.
    EXPECT_GT(qBlue(image.pixel(175, 50)), qBlue(image.pixel(105, 50)));
    EXPECT_GT(qRed(image.pixel(175, 20)), qRed(image.pixel(175, 80)));
    // Muted: every bar at zero.
    const QImage muted = renderCallHDRWave(size, bands, true);
    EXPECT_NEAR(litRows(muted, 175), 6, 1);
    test::saveScreenshot(image, "call-wave-bars");
}

TEST(CallHDRWaveGainTest, EasesTowardItsTargetWithinTheCap)
{
    // No extended range (headroom 1): the gain stays 1.
    EXPECT_EQ(stepCallHDRWaveGain(1.0, 0.016, 1.0, true).gain, 1.0);
    // Headroom 3 limits the target to 2.
    double gain = 1.0;
    for (int i = 0; i < 200; ++i)
        gain = stepCallHDRWaveGain(gain, 0.016, 3.0, true).gain;
    EXPECT_NEAR(gain, 2.0, 1e-4);
    EXPECT_EQ(stepCallHDRWaveGain(1.0, 0.016, 3.0, true).cap, 3.0);
    // Headroom 1.5: the target is the headroom.
    EXPECT_NEAR(stepCallHDRWaveGain(1.0, 10, 1.5, true).gain, 1 + 0.5 * 0.3296799539643607, 1e-12);
    // A step of 0.05 s covers 1 - e^(-0.2) of the way; not allowed eases back toward 1.
    EXPECT_NEAR(stepCallHDRWaveGain(2.0, 0.05, 3.0, false).gain, 2.0 - (1 - std::exp(-0.2)), 1e-12);
}

TEST_F(CallWaveViewTest, CaptionRules)
{
    EXPECT_EQ(CallAudioWaveLayout::caption(true), "Microphone muted");
    EXPECT_EQ(CallAudioWaveLayout::caption(false), "Camera off");
    EXPECT_EQ(CallAudioWaveLayout::captionPixelSize(199), 10);
    EXPECT_EQ(CallAudioWaveLayout::captionPixelSize(200), 14);
    EXPECT_EQ(CallAudioWaveLayout::waveSize({1000, 1000}), QSizeF(280, 100));
    EXPECT_EQ(CallAudioWaveLayout::waveSize({200, 100}), QSizeF(160, 45));

    auto signal = std::make_shared<CallWaveSignal>();
    CallAudioWaveView view(signal, false, 0);
    EXPECT_EQ(view.accessibleName(), "Camera off, audio connected");
    EXPECT_TRUE(view.captionShown());
    view.hideCaptionNow();
    EXPECT_FALSE(view.captionShown());
    view.setRevealToken(1); // shows it again
    EXPECT_TRUE(view.captionShown());
    view.setMuted(true);
    EXPECT_FALSE(view.animating());
    view.hideCaptionNow(); // muted: the caption stays
    EXPECT_TRUE(view.captionShown());
    EXPECT_EQ(view.accessibleName(), "Camera off, microphone muted");
}

TEST_F(CallWaveViewTest, ScreenshotsAtTwoSizes)
{
    // The signal's own clock: sound counts as live for 0.3 s after it came, and a busy machine
    // can take longer than that to make a view.
    TestClock clock;
    auto signal = std::make_shared<CallWaveSignal>(clock);
    std::vector<double> tone(256);
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = 0.6 * std::sin(2 * std::numbers::pi * 5 * static_cast<double>(n) / 256) +
                  0.2 * std::sin(2 * std::numbers::pi * 29 * static_cast<double>(n) / 256);
    for (QSize size : {QSize(480, 270), QSize(180, 120)}) {
        signal->push(tone);
        CallAudioWaveView view(signal, false, 0);
        view.setReduceMotion(true);
        view.resize(size);
        view.advance(clock.now());
        const QImage image = test::renderOver(view);
        // Black around the bars, bars lit in the middle.
        test::expectColor(image, 2, 2, Qt::black, "corner", 0);
        EXPECT_GT(qBlue(image.pixel(size.width() / 2, size.height() / 2 - 16)), 100);
        test::saveScreenshot(image, "call-wave-" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
    }
}

} // namespace
} // namespace velmora
