#include "Velmora/ui/midnight/MidnightCodeCard.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QFontMetricsF>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
constexpr double padding = 22;
constexpr double spacing = 10;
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

double MidnightCodeCard::digitsSize() const { return digits_.fittedSize(width() - 2 * padding); }

QRectF MidnightCodeCard::digitsRect() const
{
    const double captionHeight = QFontMetricsF(captionFont()).height();
    return {padding, padding + captionHeight + spacing, width() - 2 * padding, digits_.lineHeight()};
}

QSize MidnightCodeCard::sizeHint() const
{
    const double width = std::min(maxWidth, 2 * padding + std::max(digits_.naturalWidth(),
                                                                   QFontMetricsF(subtitleFont()).horizontalAdvance(subtitle_)));
    const double height = 2 * padding + QFontMetricsF(captionFont()).height() + spacing + digits_.lineHeight() + spacing +
                          QFontMetricsF(subtitleFont()).height();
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
    p.drawText(QRectF(padding, padding, width() - 2 * padding, captionHeight), Qt::AlignCenter, "SHARE CODE");

    const QRectF digits = digitsRect();
    p.setPen(qColor(color(MidnightTone::selection)));
    digits_.paint(p, digits);

    p.setFont(subtitleFont());
    p.setPen(qColor(MidnightColor::secondaryText()));
    p.drawText(QRectF(padding, digits.bottom() + spacing, width() - 2 * padding, height() - digits.bottom() - spacing - padding),
               Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, subtitle_);
}

} // namespace velmora
