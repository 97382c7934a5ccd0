// Large translucent fills and key surfaces are drawn a few rows at a time so that Qt's raster
// engine never hands them to its global thread pool (and waits for it on the GUI thread); the
// pixels are exactly those of one pass.

#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightKeyLook.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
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

// A piece of chrome as tall as a window, translucent and drawn once into its kept picture.
class TallPiece : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        for (int y = 0; y < height(); y += 40) p.fillRect(QRect(0, y, width(), 20), QColor(40, 120, (y * 3) & 255, 160));
    }
};

struct LaidPiece {
    std::string name;
    double opacity;
    double scale;
    QRegion repainted; // what the window repaints over the moving picture
};

// Each frame of the live picture beneath, Qt repaints the chrome over it: a kept piece lays its
// picture again, under the frame's clip (often several rectangles), faded or scaled while it
// comes or goes. Laid in one pass that is a blend of hundreds of rows, which Qt splits over its
// pool and waits for.
TEST_F(MidnightBandsTest, AKeptPieceIsLaidOverEachFrameWithoutThePoolAsInOnePass)
{
    const QRegion twoParts = QRegion(0, 0, 500, 500) + QRegion(600, 100, 300, 500);
    const std::vector<LaidPiece> cases = {
        {"whole window", 1.0, 1.0, QRegion(0, 0, 1000, 680)},
        {"two parts", 1.0, 1.0, twoParts},
        {"faded, two parts", 0.6, 1.0, twoParts},
        {"coming in scaled, two parts", 0.8, 0.96, twoParts},
    };
    for (const LaidPiece& c : cases) {
        QWidget window;
        window.resize(1000, 680);
        auto* piece = new TallPiece(&window);
        piece->setGeometry(0, 0, 1000, 680);
        MidnightPieceCache* cache = MidnightPieceCache::of(piece);
        cache->setOpacity(c.opacity);
        cache->setPresence(1.0, c.scale);
        QImage first = bandCanvas(window.size());
        window.render(&first, QPoint(), c.repainted, QWidget::DrawChildren); // the picture is made
        ASSERT_EQ(cache->renders(), 1) << c.name;
        QImage laid = bandCanvas(window.size());
        EXPECT_TRUE(test::paintsWithoutThePool([&] { window.render(&laid, QPoint(), c.repainted, QWidget::DrawChildren); }))
            << c.name << ": waited for Qt's thread pool";
        EXPECT_EQ(cache->renders(), 1) << c.name << ": the kept picture was drawn again";
        // The same picture laid in one pass, outside the window.
        QImage reference = bandCanvas(window.size());
        {
            QPixmap picture(window.size());
            picture.fill(Qt::transparent);
            {
                QPainter p(&picture);
                TallPiece alone;
                alone.resize(window.size());
                alone.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
            }
            QPainter p(&reference);
            p.setClipRegion(c.repainted);
            p.setOpacity(c.opacity);
            const QPointF centre = QRectF(picture.rect()).center();
            p.translate(centre);
            p.scale(c.scale, c.scale);
            p.translate(-centre);
            if (c.scale != 1.0) p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawPixmap(QPoint(), picture);
        }
        EXPECT_EQ(laid, reference) << c.name << ": not the pixels of one pass";
    }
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

// The bounds of the pixels where `drawn` differs from `canvas`.
QRect changedBounds(const QImage& drawn, const QImage& canvas)
{
    QRect bounds;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x)
            if (drawn.pixel(x, y) != canvas.pixel(x, y)) bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// A slim scroll bar's handle, as tall as a long page makes it, is drawn on the painting thread
// where its style sheet alone would hand it to the pool; it looks as the style sheet draws it.
TEST_F(MidnightBandsTest, ScrollBarHandlesAreDrawnWithoutThePoolAsTheirStyleSheetLaysThem)
{
    struct Case {
        const char* name;
        Qt::Orientation orientation;
        QSize page;
    };
    const Case cases[] = {
        {"vertical", Qt::Vertical, QSize(200, 700)},
        {"horizontal", Qt::Horizontal, QSize(700, 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Ours, and one laid out and drawn by the same rules alone.
        auto makeArea = [&](bool ours) {
            auto area = std::make_unique<QScrollArea>();
            if (ours) styleMidnightScrollArea(*area);
            else {
                area->setFrameShape(QFrame::NoFrame);
                area->setStyleSheet(midnightScrollBarStyleSheet());
            }
            auto* page = new QWidget;
            page->setFixedSize(c.page);
            area->setWidget(page);
            area->resize(400, 400);
            area->ensurePolished();
            area->show();
            QCoreApplication::processEvents();
            QScrollBar* bar = c.orientation == Qt::Vertical ? area->verticalScrollBar() : area->horizontalScrollBar();
            bar->setValue(bar->maximum() / 3);
            return area;
        };
        auto ours = makeArea(true);
        auto reference = makeArea(false);
        auto barOf = [&](QScrollArea& area) {
            return c.orientation == Qt::Vertical ? area.verticalScrollBar() : area.horizontalScrollBar();
        };
        QScrollBar* bar = barOf(*ours);
        ASSERT_TRUE(bar->isVisible());
        ASSERT_EQ(bar->size(), barOf(*reference)->size());
        const QImage canvas = bandCanvas(bar->size());
        QImage drawn = canvas;
        EXPECT_TRUE(test::paintsWithoutThePool([&] { bar->render(&drawn, QPoint(), QRegion(), {}); }))
            << "waited for Qt's thread pool";
        QImage expected = canvas;
        barOf(*reference)->render(&expected, QPoint(), QRegion(), {});
        const QRect handle = changedBounds(drawn, canvas);
        ASSERT_FALSE(handle.isEmpty()) << "no handle drawn";
        EXPECT_GE(std::max(handle.width(), handle.height()), 100) << "a handle tall enough to matter";
        EXPECT_EQ(handle, changedBounds(expected, canvas)) << "laid out where the style sheet lays it";
        const QPoint middle = handle.center();
        EXPECT_EQ(drawn.pixel(middle), expected.pixel(middle)) << "not the style sheet's colour";
    }
}

} // namespace
} // namespace velmora
