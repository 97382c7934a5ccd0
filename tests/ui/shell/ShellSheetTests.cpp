// The sheet over a screen dims the whole window on the GUI thread alone (Qt's raster engine
// hands a tall translucent fill to its thread pool and waits for it), with the dim's exact
// colour.

#include "Velmora/ui/shell/ShellSheet.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QLabel>
#include <QPainter>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(ShellSheetTest, TheDimIsDrawnWithoutQtsThreadPool)
{
    test::ensureMidnightApplication();
    QWidget screen;
    screen.resize(900, 640);
    auto* sheet = new ShellSheet(new QLabel("Sheet"), &screen);
    QImage drawn(screen.size(), QImage::Format_ARGB32_Premultiplied);
    drawn.fill(Qt::white);
    EXPECT_TRUE(test::paintsWithoutThePool([&] { sheet->render(&drawn, QPoint(), QRegion(), {}); }));
    QImage expected(screen.size(), QImage::Format_ARGB32_Premultiplied);
    expected.fill(Qt::white);
    QPainter(&expected).fillRect(expected.rect(), QColor(0, 0, 0, 150));
    EXPECT_EQ(drawn, expected);
}

} // namespace
} // namespace velmora
