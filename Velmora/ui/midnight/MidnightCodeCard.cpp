/*
 * Stacks a caption, the code's digits and a subtitle, each separated by cardSpacing inside
 * cardPadding. digitsRect() fixes the digits' place, and paintEvent() hangs the subtitle from its
 * bottom edge. sizeHint() adds up the same fonts and gaps, so a change to one has to be made in
 * the others. Shrinking and cutting the digits is left to digits_.
 */
#include "Velmora/ui/midnight/MidnightCodeCard.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
constexpr double cardPadding = 22;
constexpr double cardSpacing = 10;
constexpr double digitsPoint = 48;
constexpr double maxWidth = 340;
QFont captionFont() { return midnightMonoFont(10, 2); }
QFont subtitleFont() { return midnightTextFont(12); }
} // namespace

MidnightCodeCard::MidnightCodeCard(const QString& code, const QString& subtitle, QWidget* parent)
    : QWidget(parent), code_(code), subtitle_(subtitle), digits_(code, digitsPoint)
{
    setAccessibleName(subtitle);
    setMaximumWidth(static_cast<int>(maxWidth));
}

QString MidnightCodeCard::displayCode() const { return digits_.shown(); }

double MidnightCodeCard::digitsSize() const { return digits_.fittedSize(width() - 2 * cardPadding); }

// The height is the line height at full size, even when the digits shrink, so the subtitle does
// not move with the code's width.
QRectF MidnightCodeCard::digitsRect() const
{
    const double captionHeight = QFontMetricsF(captionFont()).height();
    return {cardPadding, cardPadding + captionHeight + cardSpacing, width() - 2 * cardPadding, digits_.lineHeight()};
}

// The wider of digits and subtitle sets the width, capped at 340: a natural width of 200 gives
// 244, while 400 would give 444 and is held at 340, leaving 296 for the text.
QSize MidnightCodeCard::sizeHint() const
{
    const double width = std::min(maxWidth, 2 * cardPadding + std::max(digits_.naturalWidth(),
                                                                       QFontMetricsF(subtitleFont()).horizontalAdvance(subtitle_)));
    const double height = 2 * cardPadding + QFontMetricsF(captionFont()).height() + cardSpacing + digits_.lineHeight() +
                          cardSpacing + QFontMetricsF(subtitleFont()).height();
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void MidnightCodeCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double captionHeight = QFontMetricsF(captionFont()).height();
    p.setFont(captionFont());
    p.setPen(qColor(MidnightColor::secondaryText()));
    p.drawText(QRectF(cardPadding, cardPadding, width() - 2 * cardPadding, captionHeight), Qt::AlignCenter, "SHARE CODE");

    const QRectF digits = digitsRect();
    // digits_ draws in the painter's current pen, so the colour has to be set before the call.
    p.setPen(qColor(color(MidnightTone::selection)));
    digits_.paint(p, digits);

    p.setFont(subtitleFont());
    p.setPen(qColor(MidnightColor::secondaryText()));
    // What is left under the digits, less the gap and bottom padding; at the hinted height that is
    // one subtitle line.
    p.drawText(QRectF(cardPadding, digits.bottom() + cardSpacing, width() - 2 * cardPadding,
                      height() - digits.bottom() - cardSpacing - cardPadding),
               Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, subtitle_);
}

} // namespace velmora
