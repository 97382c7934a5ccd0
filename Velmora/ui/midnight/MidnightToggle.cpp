/*
 * Paints a two-state switch and leaves its state to QAbstractButton. The constructor makes the
 * button checkable, and each paint reads the checked, enabled and focus state afresh, so a change
 * needs only a repaint. The size constants feed both the hint and the drawing.
 */
#include "Velmora/ui/midnight/MidnightToggle.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QPainter>

namespace velmora {

namespace {
constexpr int trackWidth = 44;
constexpr int trackHeight = 26;
constexpr int knobInset = 3;
} // namespace

MidnightToggle::MidnightToggle(const MidnightRGB& tint, QWidget* parent) : QAbstractButton(parent), tint_(tint)
{
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize MidnightToggle::sizeHint() const { return {trackWidth, trackHeight}; }

void MidnightToggle::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setOpacity(isEnabled() ? 1.0 : 0.45);
    // Half a pixel in, the one-pixel outline covers whole pixels: 44 by 26 gives a track from 0.5
    // to 43.5, 25 high.
    const QRectF track(0.5, (height() - trackHeight) / 2.0 + 0.5, trackWidth - 1, trackHeight - 1);
    const double radius = track.height() / 2;
    p.setPen(QPen(QColor::fromRgbF(1, 1, 1, isChecked() ? 0.0f : 0.14f), 1));
    p.setBrush(isChecked() ? qColor(tint_) : QColor::fromRgbF(1, 1, 1, 0.10f));
    p.drawRoundedRect(track, radius, radius);
    // 25 - 2 * 3 leaves a knob 19 across; its left edge sits at 3.5 when off and at 43.5 - 3 - 19
    // = 21.5 when on.
    const double knob = track.height() - 2 * knobInset;
    const double x = isChecked() ? track.right() - knobInset - knob : track.left() + knobInset;
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? QColor(255, 255, 255) : QColor::fromRgbF(0.83f, 0.87f, 0.93f, 0.85f));
    p.drawEllipse(QRectF(x, track.top() + knobInset, knob, knob));
    if (hasFocus() && focusPolicy() != Qt::NoFocus) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.35f), 1));
        p.drawRoundedRect(track.adjusted(-2, -2, 2, 2), radius + 2, radius + 2);
    }
}

} // namespace velmora
