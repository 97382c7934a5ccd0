// The QApplication of the widget tests, drawing offscreen (no display needed).
#pragma once

#include "tests/support/qt/ApplicationEnd.h"

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace velmora::test {

inline void ensureApplication()
{
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "velmora-widget-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    endApplicationAfterTheTests();
    (void)app;
}

/// The widget as drawn now.
inline QImage render(QWidget& widget) { return widget.grab().toImage(); }

/// Expects the colour at (x, y) within `tolerance` per channel.
inline void expectPixel(const QImage& image, int x, int y, QColor want, const std::string& what, int tolerance = 10)
{
    const QColor got = image.pixelColor(x, y);
    EXPECT_TRUE(std::abs(got.red() - want.red()) <= tolerance && std::abs(got.green() - want.green()) <= tolerance &&
                std::abs(got.blue() - want.blue()) <= tolerance)
        << what << " at " << x << "," << y << ": got " << got.red() << "," << got.green() << "," << got.blue()
        << " want " << want.red() << "," << want.green() << "," << want.blue();
}

} // namespace velmora::test
