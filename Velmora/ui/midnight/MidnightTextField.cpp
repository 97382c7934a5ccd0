#include "Velmora/ui/midnight/MidnightTextField.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QPainter>
#include <QPainterPath>

namespace velmora {

namespace {

QString rgba(const QColor& c) { return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()); }

} // namespace

MidnightTextField::MidnightTextField(const Look& look, QWidget* parent) : QLineEdit(parent), look_(look)
{
    // The style sheet keeps the text's colour and place (a transparent border of the drawn
    // edge's width, then the padding); its background and border draw nothing.
    const QString selection =
        look.selection.isValid() ? QString(" selection-background-color: %1;").arg(look.selection.name(QColor::HexArgb)) : QString();
    setStyleSheet(QString("QLineEdit { background: transparent; color: %1; border: 1px solid transparent;"
                          " padding: %2px %3px %4px %5px;%6 }")
                      .arg(rgba(look.text))
                      .arg(look.padding.top())
                      .arg(look.padding.right())
                      .arg(look.padding.bottom())
                      .arg(look.padding.left())
                      .arg(selection));
}

void MidnightTextField::paintPanel(QPainter& p, const QRect& rect, const Look& look)
{
    const QRectF r(rect);
    const double radius = look.radius;
    const bool rounded = 2 * radius <= r.width() && 2 * radius <= r.height();
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // The fill runs along the middle of the edge, its corners quarter circles (a field too
    // small for them is a plain rectangle).
    QPainterPath fill;
    if (rounded) {
        const QRectF inner = r.adjusted(0.5, 0.5, -0.5, -0.5);
        const double d = 2 * radius - 1;
        fill.moveTo(r.left() + radius, inner.top());
        fill.lineTo(r.right() - radius, inner.top());
        fill.arcTo(inner.right() - d, inner.top(), d, d, 90, -90);
        fill.lineTo(inner.right(), r.bottom() - radius);
        fill.arcTo(inner.right() - d, inner.bottom() - d, d, d, 0, -90);
        fill.lineTo(r.left() + radius, inner.bottom());
        fill.arcTo(inner.left(), inner.bottom() - d, d, d, 270, -90);
        fill.lineTo(inner.left(), r.top() + radius);
        fill.arcTo(inner.left(), inner.top(), d, d, 180, -90);
        fill.closeSubpath();
    } else {
        fill.addRect(r);
    }
    // A few rows at a time (see paintInBands); the edge reaches half a pixel past the fill.
    paintInBands(p, r, 8, [&] {
        p.fillPath(fill, look.fill);
        // The edge as Qt's style sheets draw a solid one: each side a one-pixel rectangle
        // between the corners, each corner two eighths of a circle with square caps (their
        // overlaps blend twice, as they always have).
        const double c = rounded ? radius : 0;
        p.setPen(Qt::NoPen);
        p.setBrush(look.edge);
        p.drawRect(QRectF(r.left() + c, r.bottom() - 1, r.width() - 2 * c, 1));
        p.drawRect(QRectF(r.right() - 1, r.top() + c, 1, r.height() - 2 * c));
        p.drawRect(QRectF(r.left(), r.top() + c, 1, r.height() - 2 * c));
        p.drawRect(QRectF(r.left() + c, r.top(), r.width() - 2 * c, 1));
        if (!rounded) return;
        QPen pen(look.edge, 1, Qt::SolidLine, Qt::SquareCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const double d = 2 * radius - 1;
        const QRectF topLeft(r.left() + 0.5, r.top() + 0.5, d, d);
        const QRectF topRight(r.right() - 2 * radius + 0.5, r.top() + 0.5, d, d);
        const QRectF bottomLeft(r.left() + 0.5, r.bottom() - 2 * radius + 0.5, d, d);
        const QRectF bottomRight(r.right() - 2 * radius + 0.5, r.bottom() - 2 * radius + 0.5, d, d);
        // In the order the sides are drawn: bottom, right, left, top.
        p.drawArc(bottomLeft, -90 * 16, -45 * 16);
        p.drawArc(bottomRight, -90 * 16, 45 * 16);
        p.drawArc(topRight, 45 * 16, -45 * 16);
        p.drawArc(bottomRight, 315 * 16, 45 * 16);
        p.drawArc(topLeft, 135 * 16, 45 * 16);
        p.drawArc(bottomLeft, 180 * 16, 45 * 16);
        p.drawArc(topLeft, 135 * 16, -45 * 16);
        p.drawArc(topRight, 45 * 16, 45 * 16);
    });
    p.restore();
}

void MidnightTextField::paintEvent(QPaintEvent* event)
{
    {
        QPainter painter(this);
        paintPanel(painter, rect(), look_);
    }
    QLineEdit::paintEvent(event);
}

} // namespace velmora
