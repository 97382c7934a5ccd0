#include "Velmora/ui/midnight/MidnightBusyIndicator.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QPainter>
#include <QTimer>

namespace velmora {

MidnightBusyIndicator::MidnightBusyIndicator(QColor tint, QWidget* parent) : QWidget(parent), tint_(tint), frames_(new QTimer(this))
{
    setObjectName("busyIndicator");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFixedSize(diameter, diameter);
    setAccessibleName("In progress");
    frames_->setInterval(33);
    QObject::connect(frames_, &QTimer::timeout, this, [this] {
        angle_ = (angle_ + 12) % 360; // one turn a second at 30 frames a second
        update();
    });
    hide();
}

void MidnightBusyIndicator::setBusy(bool busy)
{
    if (busy == busy_) return;
    busy_ = busy;
    setVisible(busy);
    if (busy) frames_->start();
    else frames_->stop();
}

void MidnightBusyIndicator::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // A stroked ring is many one-pixel spans a row: even this small, drawn whole, Qt's raster
    // engine hands it to its thread pool and waits for it, on every frame of the turn. A few
    // rows at a time stay on this thread.
    paintInBands(p, rect(), 4, [&] { paintRing(p); });
}

void MidnightBusyIndicator::paintRing(QPainter& p) const
{
    const QRectF ring = QRectF(rect()).adjusted(2, 2, -2, -2);
    QColor faint = tint_;
    faint.setAlphaF(0.2f);
    p.setPen(QPen(faint, 2));
    p.drawEllipse(ring);
    p.setPen(QPen(tint_, 2, Qt::SolidLine, Qt::RoundCap));
    // Qt's angles run counter-clockwise in sixteenths of a degree: a quarter-and-a-bit arc.
    p.drawArc(ring, -angle_ * 16, 100 * 16);
}

} // namespace velmora
