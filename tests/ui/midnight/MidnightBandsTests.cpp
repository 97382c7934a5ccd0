// Large translucent fills and key surfaces are drawn a few rows at a time so that Qt's raster
// engine never hands them to its global thread pool (and waits for it on the GUI thread); the
// pixels are exactly those of one pass.

#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightKeyLook.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora {
namespace {

class MidnightBandsTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }
};

QRect whole(QPainter& p) { return QRect(0, 0, p.device()->width(), p.device()->height()); }

QImage bandCanvas(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    // Something under the paint that varies, so a blend done wrong shows.
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    return image;
}

struct BandCase {
    std::string name;
    QSize size;
    std::function<void(QPainter&)> banded;
    std::function<void(QPainter&)> onePass;
};

std::vector<BandCase> bandCases()
{
    const auto surface = [](MidnightKeySurfaceState state, double light) {
        return [state, light](QPainter& p) {
            paintMidnightKeySurface(p, QRectF(whole(p)).adjusted(0, 14, 0, 0), state, light);
        };
    };
    const auto surfaceWhole = [](MidnightKeySurfaceState state, double light) {
        return [state, light](QPainter& p) {
            // One band as tall as everything: what the banded paint must match.
            paintMidnightKeySurface(p, QRectF(whole(p)).adjusted(0, 14, 0, 0), state, light, 1 << 20);
        };
    };
    std::vector<BandCase> all;
    for (QSize size : {QSize(800, 600), QSize(333, 97)}) {
        all.push_back({"dim " + std::to_string(size.height()), size,
                       [](QPainter& p) { fillInBands(p, whole(p), QColor(0, 0, 0, 150)); },
                       [](QPainter& p) { p.fillRect(whole(p), QColor(0, 0, 0, 150)); }});
    }
    const MidnightKeySurfaceState unlit{false, false, MidnightTone::program, true};
    const MidnightKeySurfaceState lit{true, false, MidnightTone::signal, true};
    const MidnightKeySurfaceState bright{true, true, MidnightTone::warning, true};
    for (QSize size : {QSize(160, 70), QSize(260, 214)}) {
        const std::string tall = std::to_string(size.height() - 14);
        all.push_back({"unlit key " + tall, size, surface(unlit, 1), surfaceWhole(unlit, 1)});
        all.push_back({"lit key " + tall, size, surface(lit, 1), surfaceWhole(lit, 1)});
        all.push_back({"lighting key " + tall, size, surface(bright, 0.4), surfaceWhole(bright, 0.4)});
    }
    return all;
}

TEST_F(MidnightBandsTest, DimsAndKeySurfacesAreDrawnOnThePaintingThreadAsInOnePass)
{
    for (const BandCase& c : bandCases()) {
        QImage banded = bandCanvas(c.size);
        const bool alone = test::paintsWithoutThePool([&] {
            QPainter p(&banded);
            c.banded(p);
        });
        EXPECT_TRUE(alone) << c.name << ": waited for Qt's thread pool";
        QImage reference = bandCanvas(c.size);
        {
            QPainter p(&reference);
            c.onePass(p);
        }
        EXPECT_EQ(banded, reference) << c.name << ": not the pixels of one pass";
    }
}

// The busy indicator turns 30 times a second while a join or a lookup runs: its ring, small as
// it is, is many one-pixel spans a row, and each frame is drawn on the painting thread alone.
TEST_F(MidnightBandsTest, TheBusyIndicatorTurnsWithoutThePool)
{
    MidnightBusyIndicator busy(QColor(237, 245, 255));
    busy.setBusy(true);
    QImage drawn = bandCanvas(busy.size());
    EXPECT_TRUE(test::paintsWithoutThePool([&] { busy.render(&drawn, QPoint(), QRegion(), {}); }));
    EXPECT_NE(drawn, bandCanvas(busy.size())) << "the ring is drawn";
}

// The probe itself: in one pass, a translucent fill over a window-sized picture and a key's
// surface are what Qt splits over its pool (were they not, the test above would prove nothing).
TEST_F(MidnightBandsTest, InOnePassADimAndAKeySurfaceWaitForThePool)
{
    for (const BandCase& c : bandCases()) {
        if (c.size.height() < 200) continue; // the tall ones make the point
        QImage image = bandCanvas(c.size);
        EXPECT_FALSE(test::paintsWithoutThePool(
            [&] {
                QPainter p(&image);
                c.onePass(p);
            },
            std::chrono::seconds(1)))
            << c.name;
    }
}

} // namespace
} // namespace velmora
