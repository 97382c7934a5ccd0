// Offscreen widget rendering for the Midnight tests: the application, a render onto a known
// backdrop, and the screenshots each test leaves in the build tree for a person to look at
// (taken once nothing moves: tests/support/qt/Screenshots.h).
#pragma once

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "tests/support/qt/ApplicationEnd.h"
#include "tests/support/qt/Screenshots.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velmora::test {

inline void ensureMidnightApplication()
{
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "velmora-midnight-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    endApplicationAfterTheTests();
    (void)app;
}

/// Makes the pictures of the backdrops in `widget` (itself included) at once: a backdrop shows
/// its base colour until its picture is made on a worker, and a screenshot is of the finished
/// look.
inline void settleBackdrops(QWidget& widget)
{
    QList<QWidget*> all = widget.findChildren<QWidget*>();
    all.push_back(&widget);
    for (QWidget* each : all)
        if (dynamic_cast<MidnightBackground*>(each)) MidnightBackgroundPicture::keep(each->size());
}

/// `widget` with its backdrops' pictures made (see settleBackdrops), for a screenshot.
inline QWidget& settled(QWidget& widget)
{
    settleBackdrops(widget);
    return widget;
}

/// The widget drawn at its current size over `backdrop` (what a parent would have drawn), its
/// backdrops' pictures made (see settleBackdrops).
inline QImage renderOver(QWidget& widget, QColor backdrop = QColor(7, 10, 16))
{
    settleBackdrops(widget);
    widget.ensurePolished();
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(backdrop);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

/// Draws `text` in `font` into a scrap picture as a view's paint draws it: what a first paint
/// loads (the face, its glyphs) is loaded.
inline void drawText(const QFont& font, const QString& text, Qt::Alignment alignment = Qt::AlignCenter)
{
    QImage scrap(300, 80, QImage::Format_ARGB32_Premultiplied);
    scrap.fill(Qt::transparent);
    QPainter p(&scrap);
    p.setFont(font);
    p.drawText(scrap.rect(), int(alignment), text);
}

/// Saves `image` as <build>/tests/ui/midnight/screenshots/<name>.png.
inline void saveScreenshot(const QImage& image, const std::string& name)
{
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/midnight/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(dir + "/" + QString::fromStdString(name) + ".png")) << name;
}

inline int channelDistance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

inline void expectColor(const QImage& image, int x, int y, QColor want, const std::string& what, int tolerance = 6)
{
    const QColor got = image.pixelColor(x, y);
    EXPECT_LE(channelDistance(got, want), tolerance)
        << what << " at " << x << "," << y << ": got " << got.name().toStdString() << " want "
        << want.name().toStdString();
}

} // namespace velmora::test
