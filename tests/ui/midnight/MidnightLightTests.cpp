// The light view: the extended-range surface's decision as a table, and the standard-range
// canvas in pixels.

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightLight.h"
#include "Velmora/ui/midnight/MidnightLightDecision.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Starts from conditions under which the surface shows, then spoils one at a time. When it shows,
// intensity is the smaller of gain and headroom; every refusal expects exactly 1.0.
TEST(MidnightLightDecisionTest, Table)
{
    struct Row {
        const char* what;
        MidnightLightConditions in;
        bool show;
        double intensity;
    };
    // Positional values, so a new or reordered field in the struct shifts them silently. Headroom
    // is 4.0 and gain 2.0.
    const MidnightLightConditions hdr{true, 100, 24, 4.0, false, false, 2.0};
    // Edits a copy, so no row inherits another row's change and a failure points to one condition.
    auto with = [&](auto change) {
        MidnightLightConditions c = hdr;
        change(c);
        return c;
    };
    for (const Row& row : {
             Row{"headroom 4, gain 2", hdr, true, 2.0},
             Row{"headroom 1.6, gain 2", with([](auto& c) { c.headroom = 1.6; }), true, 1.6},
             Row{"standard range", with([](auto& c) { c.headroom = 1.0; }), false, 1.0},
             Row{"gain 1", with([](auto& c) { c.gain = 1.0; }), false, 1.0},
             Row{"low power", with([](auto& c) { c.lowPower = true; }), false, 1.0},
             Row{"reduce transparency", with([](auto& c) { c.reduceTransparency = true; }), false, 1.0},
             Row{"zero width", with([](auto& c) { c.width = 0; }), false, 1.0},
             Row{"zero height", with([](auto& c) { c.height = 0; }), false, 1.0},
             Row{"no renderer", with([](auto& c) { c.rendererAvailable = false; }), false, 1.0},
             Row{"this desktop", desktopMidnightLightConditions(100, 24, 2.0), false, 1.0},
         }) {
        const MidnightLightDecision d = decideMidnightLight(row.in);
        EXPECT_EQ(d.showSurface, row.show) << row.what;
        EXPECT_DOUBLE_EQ(d.intensity, row.intensity) << row.what;
    }
}

class MidnightLightTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }
};

TEST_F(MidnightLightTest, CanvasModes)
{
    // Point positions are fractions of the widget: 0.5, 0.5 in a 40 by 20 canvas lands on pixel
    // 20, 10, which is sampled below.
    MidnightLight points({{0, 0, 4}, {0.5f, 0.5f, 2}}, 0, 2.0f);
    points.resize(40, 20);
    const QImage pointImage = test::renderOver(points, Qt::black);
    test::expectColor(pointImage, 0, 0, qColor(MidnightColor::softRed()), "channel 4 at the top-left", 2);
    test::expectColor(pointImage, 20, 10, QColor(52, 199, 89), "channel 2 in the middle", 2);
    test::expectColor(pointImage, 5, 5, Qt::black, "no point", 0);
    // The pixels above therefore come from the standard-range canvas, with no surface shown.
    EXPECT_FALSE(points.surfaceDecision().showSurface);

    // Mode 4 needs no points: with an empty list the centre is still red.
    MidnightLight red({}, 4, 2.0f);
    red.resize(20, 10);
    test::expectColor(test::renderOver(red, Qt::black), 10, 5, qColor(MidnightColor::softRed()), "mode 4", 2);

    for (int mode : {2, 5, 6, 7}) {
        MidnightLight line({}, mode, 2.0f);
        line.resize(200, 24);
        const QImage image = test::renderOver(line, Qt::black);
        // Full tone at the centre of the line, nothing at its ends or far from it.
        const auto strongest = [&](int y) {
            const QRgb p = image.pixel(100, y);
            return std::max({qRed(p), qGreen(p), qBlue(p)});
        };
        // At height 24 the centre falls between rows 11 and 12, so either may hold the peak.
        EXPECT_GT(std::max(strongest(11), strongest(12)), 150) << mode;
        EXPECT_LT(qGreen(image.pixel(1, 12)), 20) << mode;
        EXPECT_EQ(qGreen(image.pixel(100, 1)), 0) << mode;
        test::saveScreenshot(image, "light-mode-" + std::to_string(mode));
    }
}

} // namespace
} // namespace velmora
