#include "Velmora/ui/camera/CameraPlate.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

namespace velmora {

CameraPlate::CameraPlate(double radius, QColor fill, QColor edge, double edgeWidth, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(fill), edge_(edge), edgeWidth_(edgeWidth)
{
}

void CameraPlate::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double inset = edgeWidth_ / 2;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
    painter.setPen(QPen(edge_, edgeWidth_));
    // A few rows at a time: the rounded edges make many spans per row (see paintInBands). Each
    // band goes over the whole outline, so only the rows asked for are drawn (a letter typed
    // in a field over the plate asks for the field's rows).
    paintInBands(painter, rect() & event->rect(), 8, [&] {
        painter.fillPath(shape, fill_);
        painter.drawPath(shape);
        ++bandsPainted_;
    });
}

} // namespace velmora
