/*
 * Draws the mark at the left with the word after it, and reports the size that both need.
 * sizeHint() and paintEvent() share the three constants and wordFont(), so the room measured
 * matches what is drawn. drawMark() is static and scales itself to the canvas it is given, so it
 * can also be used without the widget.
 */
#include "Velmora/ui/midnight/MidnightBrand.h"

#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>

namespace velmora {

namespace {
constexpr double markWidth = 32;
constexpr double markHeight = 26;
constexpr double markSpacing = 12;
} // namespace

QString MidnightBrand::word() { return QStringLiteral("VELMORA"); }

QFont MidnightBrand::wordFont()
{
    registerMidnightFonts();
    QFont font(midnightBrandFont);
    font.setPixelSize(16);
    font.setBold(true);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 3.5);
    return font;
}

MidnightBrand::MidnightBrand(QWidget* parent) : QWidget(parent) { setAccessibleName("VELMORA"); }

void MidnightBrand::drawMark(QPainter& p, const QSizeF& size)
{
    static constexpr std::array<double, 9> heights{124, 212, 324, 460, 560, 460, 324, 212, 124};
    // The tighter side sets the scale, so the mark keeps its proportions: at 32 x 26 the width
    // decides, 32 / 724 = 0.044 against 26 / 560 = 0.046.
    const double s = std::min(size.width() / 724, size.height() / 560);
    QLinearGradient shade(0, 0, 0, size.height());
    shade.setColorAt(0, qColor(MidnightRGB::fromPacked(0xD6C4FF)));
    shade.setColorAt(1, qColor(MidnightRGB::fromPacked(0x7CAEE7)));
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    for (std::size_t i = 0; i < heights.size(); ++i) {
        const double h = heights[i];
        // Bars are 52 wide at a pitch of 84, so the ninth ends at 8 x 84 + 52 = 724. The radius is
        // half the width, which rounds the ends fully, and (560 - h) / 2 centres each bar on the
        // same middle line.
        p.drawRoundedRect(QRectF(s * 84 * static_cast<double>(i), s * (560 - h) / 2, s * 52, s * h), s * 26, s * 26);
    }
    p.restore();
}

QSize MidnightBrand::sizeHint() const
{
    const QFontMetricsF metrics(wordFont());
    return {static_cast<int>(std::ceil(markWidth + markSpacing + metrics.horizontalAdvance(word()))),
            static_cast<int>(std::ceil(std::max(markHeight, metrics.height())))};
}

void MidnightBrand::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(0, (height() - markHeight) / 2);
    drawMark(p, {markWidth, markHeight});
    p.translate(0, -(height() - markHeight) / 2);
    p.setFont(wordFont());
    p.setPen(qColor(color(MidnightTone::selection)));
    p.drawText(QRectF(markWidth + markSpacing, 0, width() - markWidth - markSpacing, height()),
               Qt::AlignVCenter | Qt::AlignLeft, word());
}

} // namespace velmora
