/*
 * Groups the code once at construction, then measures and draws that same string. paint() picks
 * the size through fittedSize() and cuts the text only if it is still too wide.
 */
#include "Velmora/ui/midnight/MidnightCodeDigits.h"

#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightShareCode.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velmora {

MidnightCodeDigits::MidnightCodeDigits(const QString& code, double pixelSize)
    : shown_(QString::fromStdString(midnightDisplayCode(code.toStdString()))), pixelSize_(pixelSize)
{
}

QFont MidnightCodeDigits::font(double pixelSize)
{
    registerMidnightFonts();
    QFont font(midnightDigitsFont);
    // Qt needs a pixel size above zero.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    return font;
}

double MidnightCodeDigits::lineHeight() const { return QFontMetricsF(font(pixelSize_)).height(); }

double MidnightCodeDigits::naturalWidth() const { return QFontMetricsF(font(pixelSize_)).horizontalAdvance(shown_); }

// At 48 with a natural width of 400, a room of 300 gives 36; a room of 200 would give 24 but stops
// at 33.6, which font() rounds to 34. The test for zero keeps an empty code from dividing by it.
double MidnightCodeDigits::fittedSize(double width) const
{
    const double natural = naturalWidth();
    if (natural <= width || natural <= 0)
        return pixelSize_;
    return std::max(pixelSize_ * minimumScale, std::floor(pixelSize_ * width / natural));
}

void MidnightCodeDigits::paint(QPainter& painter, const QRectF& rect) const
{
    painter.setFont(font(fittedSize(rect.width())));
    painter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine,
                     QFontMetricsF(painter.font()).elidedText(shown_, Qt::ElideRight, rect.width()));
}

} // namespace velmora
