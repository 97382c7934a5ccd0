// The live badge: bar heights in pixels from given bands, muted bars at rest with the timer
// stopped, and screenshots.

#include "Velmora/ui/midnight/MidnightLiveBars.h"
#include "Velmora/ui/viewer/views/ViewerLiveWave.h"
#include "tests/support/clock/TestClock.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace velmora {
namespace {

class ViewerLiveWaveTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }

    // Rows of column x lit in the signal tone, below the light strip of the top edge.
    static int litRows(const QImage& image, int x)
    {
        int rows = 0;
        for (int y = 6; y < image.height() - 6; ++y)
            if (qGreen(image.pixel(x, y)) > 120)
                ++rows;
        return rows;
    }
};

TEST_F(ViewerLiveWaveTest, BarsFromGivenBands)
{
    const QSize size(90, 36);
    CallWaveSignal::Bands rest{};
    CallWaveSignal::Bands bands{};
    const float values[7] = {1.0f, 0.5f, 0.25f, 0.0f, 0.75f, 0.125f, 1.0f};
    for (int i = 0; i < 7; ++i)
        bands[static_cast<std::size_t>(5 * i)] = values[i];
    QImage restImage(size, QImage::Format_ARGB32_Premultiplied);
    restImage.fill(Qt::black);
    QImage image = restImage.copy();
    {
        QPainter p(&restImage);
        ViewerLiveWave::paintBadge(p, QRectF(0, 0, size.width(), size.height()), rest);
    }
    {
        QPainter p(&image);
        ViewerLiveWave::paintBadge(p, QRectF(0, 0, size.width(), size.height()), bands);
    }
    const auto heights = midnightLiveBarHeights(bands);
    const int firstBar = size.width() - 12 - 26;
    for (int i = 0; i < 7; ++i) {
        const int x = firstBar + 4 * i;
        EXPECT_NEAR(litRows(image, x), heights[static_cast<std::size_t>(i)], 1.0) << "bar " << i;
        EXPECT_LT(litRows(image, x + 2), 2) << "gap after bar " << i;
    }
    // Resting bars: 3 points, centred.
    EXPECT_NEAR(litRows(restImage, firstBar), 3, 1.0);
    test::saveScreenshot(image, "live-badge-bands");
}

TEST_F(ViewerLiveWaveTest, MutedRestsAndStopsAndUnmutedMoves)
{
    // The signal's own clock: sound counts as live for 0.3 s after it came, and a busy machine
    // can take longer than that to make the badge.
    TestClock clock;
    auto signal = std::make_shared<CallWaveSignal>(clock);
    std::vector<double> tone(256);
    for (std::size_t n = 0; n < tone.size(); ++n)
        tone[n] = std::sin(2 * std::numbers::pi * 2 * static_cast<double>(n) / 256);
    signal->push(tone);
    ViewerLiveWave badge(signal, false);
    badge.setReduceMotion(true);
    badge.resize(badge.sizeHint());
    EXPECT_TRUE(badge.animating());
    badge.advance(clock.now());
    EXPECT_GT(badge.bands()[0], 0.0f);
    test::saveScreenshot(test::renderOver(badge), "live-badge-sound");
    QImage big(badge.size() * 2, QImage::Format_ARGB32_Premultiplied);
    big.fill(QColor(7, 10, 16));
    {
        QPainter p(&big);
        p.scale(2, 2);
        badge.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    test::saveScreenshot(big, "live-badge-sound-2x");

    badge.setMuted(true);
    EXPECT_FALSE(badge.animating());
    for (float b : badge.bands())
        EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(badge.accessibleName(), "Live signal");
    test::saveScreenshot(test::renderOver(badge), "live-badge-muted");
    badge.setMuted(false);
    EXPECT_TRUE(badge.animating());
}

} // namespace
} // namespace velmora
