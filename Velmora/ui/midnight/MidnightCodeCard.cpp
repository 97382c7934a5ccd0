#include "Velmora/ui/midnight/MidnightCodeCard.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightShareCode.h"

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
    : QWidget(parent), code_(code), subtitle_(subtitle)
{
    setAccessibleName(subtitle);
    setMaximumWidth(static_cast<int>(maxWidth));
}

QString MidnightCodeCard::displayCode() const
{
    return QString::fromStdString(midnightDisplayCode(code_.toStdString()));
}

QFont MidnightCodeCard::digitsFont(double pixelSize)
{
    registerMidnightFonts();
    QFont font(midnightDigitsFont);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    return font;
}

double MidnightCodeCard::digitsSize() const
{
    const double room = width() - 2 * padding;
    const double natural = QFontMetricsF(digitsFont(digitsPoint)).horizontalAdvance(displayCode());
    if (natural <= room || natural <= 0)
        return digitsPoint;
    return std::max(digitsPoint * 0.7, std::floor(digitsPoint * room / natural));
}

QRectF MidnightCodeCard::digitsRect() const
{
    const double captionHeight = QFontMetricsF(captionFont()).height();
    const double digitsHeight = QFontMetricsF(digitsFont(digitsPoint)).height();
    return {padding, padding + captionHeight + spacing, width() - 2 * padding, digitsHeight};
}

QSize MidnightCodeCard::sizeHint() const
{
    const QFontMetricsF digits(digitsFont(digitsPoint));
    const double width = std::min(maxWidth, 2 * padding + std::max(digits.horizontalAdvance(displayCode()),
                                                                   QFontMetricsF(subtitleFont()).horizontalAdvance(subtitle_)));
    const double height = 2 * padding + QFontMetricsF(captionFont()).height() + spacing + digits.height() + spacing +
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
    p.setFont(digitsFont(digitsSize()));
    p.setPen(qColor(color(MidnightTone::selection)));
    // One line: shrunk to 70 % at most, then cut.
    p.drawText(digits, Qt::AlignCenter | Qt::TextSingleLine,
               QFontMetricsF(p.font()).elidedText(displayCode(), Qt::ElideRight, digits.width()));

    p.setFont(subtitleFont());
    p.setPen(qColor(MidnightColor::secondaryText()));
    p.drawText(QRectF(padding, digits.bottom() + spacing, width() - 2 * padding, height() - digits.bottom() - spacing - padding),
               Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, subtitle_);
}

} // namespace velmora
