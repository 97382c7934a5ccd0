/*
 * Paints the points and mode it holds through paintMidnightLightCanvas. Each setter stores its
 * value and asks for a repaint; the gain feeds surfaceDecision alone, which paintEvent does not
 * consult.
 */
#include "Velmora/ui/midnight/MidnightLight.h"

#include <QPainter>

namespace velmora {

MidnightLight::MidnightLight(std::vector<ProScopePoint> points, int mode, float gain, QWidget* parent)
    : QWidget(parent), points_(std::move(points)), mode_(mode), gain_(gain)
{
    // Clicks on the light go to whatever lies under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MidnightLight::setPoints(std::vector<ProScopePoint> points)
{
    points_ = std::move(points);
    update();
}

void MidnightLight::setMode(int mode)
{
    mode_ = mode;
    update();
}

MidnightLightDecision MidnightLight::surfaceDecision() const
{
    return decideMidnightLight(desktopMidnightLightConditions(width(), height(), gain_));
}

void MidnightLight::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paintMidnightLightCanvas(painter, rect(), points_, mode_);
}

} // namespace velmora
