// The swap's veil lies over the whole window on every frame of a swap: it is drawn on the GUI
// thread alone (Qt's raster engine hands a window-sized translucent blend to its thread pool and
// waits for it), with the pixels of the layers drawn whole.
#include "Velmora/app/ScreenSwapVeil.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QPainter>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace velmora {
namespace {

const QColor ground(8, 10, 14);

// A screen under the veil, and the picture of one that left: both vary, so a blend done wrong
// shows.
QImage varied(QSize size, int seed)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgb((x * 7 + seed) & 255, (y * 5 + seed) & 255, ((x + y) * 3) & 255));
    return image;
}

TEST(ScreenSwapVeilTest, EachFadeIsDrawnOnThePaintingThreadAsItsLayersWholeWouldBe)
{
    test::ensureMidnightApplication();
    const QSize size(900, 640);
    const QImage leaving = varied(size, 91);
    const double p = 0.4;
    const struct {
        std::string name;
        bool withLeaving;
        bool entering;
        std::function<void(QPainter&)> layers; // the veil's look drawn whole
    } cases[] = {
        {"the old screen fades out", true, false,
         [&](QPainter& q) {
             q.setOpacity(1 - p);
             q.drawImage(0, 0, leaving);
         }},
        {"the new screen fades in from the ground", false, true,
         [&](QPainter& q) {
             q.fillRect(QRect(QPoint(0, 0), size), QColor(ground.red(), ground.green(), ground.blue(), qRound(255 * (1 - p))));
         }},
        {"both fade", true, true,
         [&](QPainter& q) {
             q.setOpacity((1 - p) / (2 - p));
             q.fillRect(QRect(QPoint(0, 0), size), ground);
             q.setOpacity((1 - p) * (1 - p));
             q.drawImage(0, 0, leaving);
         }},
    };
    for (const auto& c : cases) {
        QWidget window;
        window.resize(size);
        ScreenSwapVeil veil(ground, &window);
        veil.setGeometry(window.rect());
        veil.begin(c.withLeaving ? leaving : QImage(), c.entering);
        veil.setProgress(p);
        QImage drawn = varied(size, 17);
        EXPECT_TRUE(test::paintsWithoutThePool([&] { veil.render(&drawn, QPoint(), QRegion(), {}); }))
            << c.name << ": waited for Qt's thread pool";
        QImage expected = varied(size, 17);
        {
            QPainter q(&expected);
            c.layers(q);
        }
        EXPECT_EQ(drawn, expected) << c.name;
    }
}

} // namespace
} // namespace velmora
