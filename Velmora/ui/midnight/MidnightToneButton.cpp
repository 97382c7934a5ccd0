/*
 * Draws an optional icon and a label, centred as one group on a rounded fill, and takes clicks
 * inside that same outline. The size hint and the paint each add up the group's width from the
 * same fonts and gap, so a change to one sum has to be made in the other.
 */
#include "Velmora/ui/midnight/MidnightToneButton.h"

#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velmora {

namespace {
constexpr int toneKeyHeight = 52;
constexpr double radius = 14;
constexpr double toneSymbolGap = 8;
QFont labelFont() { return midnightTextFont(16, QFont::DemiBold); }
QFont symbolFont() { return midnightSymbolFont(16); }

QPainterPath shape(const QRectF& rect)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}
} // namespace

MidnightToneButton::MidnightToneButton(const QString& text, const QString& systemSymbol, MidnightTone tone, QWidget* parent)
    : QAbstractButton(parent), symbol_(systemSymbol), tone_(tone)
{
    setText(text);
    setAccessibleName(text);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QColor MidnightToneButton::labelColor() const { return qColor(color(tone_)); }

QColor MidnightToneButton::fillColor() const { return qColor(glow(tone_), 0.16); }

QSize MidnightToneButton::sizeHint() const
{
    // The icon counts as a square of its font's height, not as the advance of its name, which the
    // font draws as a single ligature.
    const double label = QFontMetricsF(labelFont()).horizontalAdvance(text()) +
                         (symbol_.isEmpty() ? 0 : QFontMetricsF(symbolFont()).height() + toneSymbolGap);
    // Rounded up so the label is not cut, then 16 of margin on each side: 100.3 becomes 101 + 32 =
    // 133.
    return {static_cast<int>(std::ceil(label)) + 32, toneKeyHeight};
}

// The Expanding policy lets a layout shrink the button; this floor keeps it from going narrower
// than its content.
QSize MidnightToneButton::minimumSizeHint() const { return sizeHint(); }

// Clicks in the cut-off corners miss: (0, 0) lies outside the arc of radius 14.
bool MidnightToneButton::hitButton(const QPoint& pos) const { return shape(QRectF(rect())).contains(pos); }

void MidnightToneButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setOpacity(isEnabled() ? (isDown() ? 0.75 : 1.0) : 0.45);
    p.fillPath(shape(QRectF(rect())), fillColor());
    p.setPen(labelColor());
    const QFontMetricsF metrics(labelFont());
    const double symbolWidth = symbol_.isEmpty() ? 0 : QFontMetricsF(symbolFont()).height();
    const double width = metrics.horizontalAdvance(text()) + (symbol_.isEmpty() ? 0 : symbolWidth + toneSymbolGap);
    // In a button 300 wide, an icon of 16 and a label of 100 make 124 with the gap, so the icon
    // starts at 88 and the label at 112.
    double x = (this->width() - width) / 2;
    if (!symbol_.isEmpty()) {
        p.setFont(symbolFont());
        p.drawText(QRectF(x, 0, symbolWidth, this->height()), Qt::AlignCenter,
                   QString::fromStdString(materialIconName(symbol_.toStdString())));
        x += symbolWidth + toneSymbolGap;
    }
    p.setFont(labelFont());
    p.drawText(QRectF(x, 0, this->width() - x, this->height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

} // namespace velmora
