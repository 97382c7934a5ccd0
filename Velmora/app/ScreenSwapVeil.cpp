#include "Velmora/app/ScreenSwapVeil.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QPaintEvent>
#include <QPainter>

namespace velmora {

ScreenSwapVeil::ScreenSwapVeil(QColor ground, QWidget* parent) : QWidget(parent), ground_(ground)
{
    setObjectName("screenSwapVeil");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
}

void ScreenSwapVeil::begin(QImage leaving, bool entering)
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
    leaving_ = QImage();
    entering_ = false;
    hide();
}

void ScreenSwapVeil::paintEvent(QPaintEvent* event)
{
    // The layers are window-sized and translucent: drawn whole, Qt's raster engine splits each
    // blend over its thread pool and waits for it on this thread (a pool thread to start, or a
    // busy machine, holds the frame). A band of rows at a time stays on this thread, with the
    // same pixels.
    QPainter painter(this);
    paintInBands(painter, event->rect(), 16, [&] { paintLayers(painter); });
}

void ScreenSwapVeil::paintLayers(QPainter& painter) const
{
    const double p = progress_;
    if (!entering_) {
        // The new screen is there at once; the old one fades out above it.
        painter.setOpacity(1 - p);
        painter.drawImage(rect(), leaving_);
        return;
    }
    if (leaving_.isNull()) {
        // The new screen fades in from the ground: the ground fades out above it.
        painter.fillRect(rect(), QColor(ground_.red(), ground_.green(), ground_.blue(), qRound(255 * (1 - p))));
        return;
    }
    // Both fade: the old screen fading out over the ground, that layer lying over the new
    // screen at the new screen's missing opacity. The same picture comes from two draws
    // straight into the window (ground, then the old screen, each at its own opacity) instead
    // of a window-sized layer made, filled and laid on again for every frame:
    //   (old (1-p) + ground p) (1-p) + new p = old (1-p)^2 + ground p (1-p) + new p
    //   and, ground at q1 over the new screen then old at q2 over that, q2 = (1-p)^2 and
    //   q1 (1-q2) = p (1-p), so q1 = (1-p) / (2-p).
    painter.setOpacity((1 - p) / (2 - p));
    painter.fillRect(rect(), ground_);
    painter.setOpacity((1 - p) * (1 - p));
    painter.drawImage(rect(), leaving_);
}

} // namespace velmora
