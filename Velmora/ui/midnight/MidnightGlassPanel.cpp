/*
 * Keeps the picture last given to setBehind and draws the glass over it at each paint; a null
 * picture reaches paintMidnightGlass as a null pointer.
 */
#include "Velmora/ui/midnight/MidnightGlassPanel.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QPainter>

namespace velmora {

MidnightGlassPanel::MidnightGlassPanel(QWidget* parent) : QWidget(parent) {}

void MidnightGlassPanel::setBehind(QImage behind)
{
    behind_ = std::move(behind);
    update();
}

void MidnightGlassPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintMidnightGlass(p, QRectF(rect()), behind_.isNull() ? nullptr : &behind_);
}

} // namespace velmora
