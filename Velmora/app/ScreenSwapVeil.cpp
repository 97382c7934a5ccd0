#include "Velmora/app/ScreenSwapVeil.h"

#include <QPainter>

namespace velmora {

ScreenSwapVeil::ScreenSwapVeil(QColor ground, QWidget* parent) : QWidget(parent), ground_(ground)
{
    setObjectName("screenSwapVeil");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void ScreenSwapVeil::begin(QPixmap leaving, bool entering)
{
    leaving_ = std::move(leaving);
    entering_ = entering;
    progress_ = 0;
    show();
    raise();
    update();
}

void ScreenSwapVeil::setProgress(double progress)
{
    progress_ = progress;
    update();
}

void ScreenSwapVeil::end()
{
    leaving_ = QPixmap();
    entering_ = false;
    hide();
}

void ScreenSwapVeil::paintEvent(QPaintEvent*)
{
    const double p = progress_;
    QPainter painter(this);
    if (!entering_) {
        // The new screen is there at once; the old one fades out above it.
        painter.setOpacity(1 - p);
        painter.drawPixmap(rect(), leaving_);
        return;
    }
    if (leaving_.isNull()) {
        // The new screen fades in from the ground: the ground fades out above it.
        painter.fillRect(rect(), QColor(ground_.red(), ground_.green(), ground_.blue(), qRound(255 * (1 - p))));
        return;
    }
    // Both fade, the new screen above: under it the old one fading out over the ground. That
    // layer as a whole lies over the new screen at the new screen's missing opacity.
    QPixmap under(size() * devicePixelRatioF());
    under.setDevicePixelRatio(devicePixelRatioF());
    under.fill(ground_);
    {
        QPainter layer(&under);
        layer.setOpacity(1 - p);
        layer.drawPixmap(rect(), leaving_);
    }
    painter.setOpacity(1 - p);
    painter.drawPixmap(rect(), under);
}

} // namespace velmora
