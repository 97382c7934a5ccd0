// The camera's scrim offscreen: its bands laid as tiles come out exactly as the band-wide
// gradient images drawn before, and a band is shaded once per height, whatever the width and
// however many screens draw it.
#include "Velmora/ui/camera/CameraScrim.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QPainter>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// A backdrop that differs from pixel to pixel, so a band laid anywhere else shows.
QImage backdrop(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    return image;
}

// The scrim as it was drawn before: one band-wide image per edge, laid on unscaled.
QImage reference(QSize size)
{
    QImage image = backdrop(size);
    const QSize band(size.width(), size.height() / 3);
    QPainter painter(&image);
    painter.drawImage(QPoint(0, 0), CameraScrim::band(band, 1, 0));
    painter.drawImage(QPoint(0, size.height() - band.height()), CameraScrim::band(band, 1, 1));
    return image;
}

QImage drawn(CameraScrim& scrim)
{
    QImage image = backdrop(scrim.size());
    scrim.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

class CameraScrimTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }
};

TEST_F(CameraScrimTest, TheTilesMatchTheBandWideGradient)
{
    // Widths that are and are not a whole number of tiles, heights with a remainder of 0-2.
    for (const QSize size : {QSize(1000, 680), QSize(640, 361), QSize(333, 200), QSize(63, 92), QSize(1921, 1082)}) {
        SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
        CameraScrim scrim;
        scrim.resize(size);
        EXPECT_EQ(drawn(scrim), reference(size));
    }
}

TEST_F(CameraScrimTest, ABandIsShadedOncePerHeight)
{
    CameraScrim first;
    first.resize(811, 499);
    drawn(first);
    const int shaded = CameraScrim::shades();
    for (int i = 0; i < 3; ++i) drawn(first);
    first.resize(1207, 499); // wider: the same bands
    drawn(first);
    CameraScrim second; // a new screen at that height
    second.resize(700, 500);
    drawn(second);
    EXPECT_EQ(CameraScrim::shades(), shaded) << "shaded again for a repaint, a width or a second scrim";
    second.resize(700, 530);
    drawn(second);
    EXPECT_EQ(CameraScrim::shades(), shaded + 2) << "a new height shades its two bands once";
}

} // namespace
} // namespace velmora
