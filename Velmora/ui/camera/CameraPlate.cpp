#include "Velmora/ui/camera/CameraPlate.h"

#include <QPainter>
#include <QPainterPath>

namespace velmora {

CameraPlate::CameraPlate(double radius, QColor fill, QColor edge, double edgeWidth, QWidget* parent)
    : QWidget(parent), radius_(radius), fill_(fill), edge_(edge), edgeWidth_(edgeWidth)
{
}

void CameraPlate::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double inset = edgeWidth_ / 2;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset), radius_, radius_);
    painter.fillPath(shape, fill_);
    painter.setPen(QPen(edge_, edgeWidth_));
    painter.drawPath(shape);
}

} // namespace velmora
