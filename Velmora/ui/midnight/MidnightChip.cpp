/*
 * Paints one upper-cased label centred on a key surface. Measuring and painting share chipFont()
 * and shownText(), so the hinted size fits the text; title, tone and lit state are set at
 * construction.
 */
#include "Velmora/ui/midnight/MidnightChip.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace velmora {

namespace {
QFont chipFont() { return midnightMonoFont(10, 1.2); }
} // namespace

MidnightChip::MidnightChip(const QString& title, MidnightTone tone, bool lit, QWidget* parent)
    : QWidget(parent), title_(title), tone_(tone), lit_(lit)
{
    setAccessibleName(title);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize MidnightChip::sizeHint() const
{
    const QFontMetricsF metrics(chipFont());
    // The padding is 12 on each side and 10 above and below, rounded up so that no fraction is
    // cut.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(shownText()) + 24)),
            static_cast<int>(std::ceil(metrics.height() + 20))};
}

void MidnightChip::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintMidnightKeySurface(p, QRectF(rect()), {lit_, false, tone_, true});
    p.setFont(chipFont());
    p.setPen(qColor(color(tone_)));
    p.drawText(rect(), Qt::AlignCenter, shownText());
}

} // namespace velmora
