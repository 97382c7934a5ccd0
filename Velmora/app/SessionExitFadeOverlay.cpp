/*
 * Paints a black rectangle at the fade's current opacity; sync() copies the fade's state into the
 * widget and keeps a 16 ms timer calling it again while an animation lasts.
 */
#include "Velmora/app/SessionExitFadeOverlay.h"

#include "Velmora/app/SessionExitFade.h"

#include <QPainter>
#include <QTimer>

namespace velmora {

SessionExitFadeOverlay::SessionExitFadeOverlay(SessionExitFade& fade, QWidget* parent)
    : QWidget(parent), fade_(fade), frames_(new QTimer(this))
{
    setObjectName("exitFade");
    setAccessibleName(QString());
    frames_->setInterval(16);
    QObject::connect(frames_, &QTimer::timeout, this, [this] { sync(); });
    sync();
}

void SessionExitFadeOverlay::sync()
{
    setAttribute(Qt::WA_TransparentForMouseEvents, !fade_.takesPointerEvents());
    const bool animating = fade_.isAnimating();
    // The timer rests between animations, so sync() has to be called from outside when one begins.
    if (animating && !frames_->isActive()) frames_->start();
    if (!animating && frames_->isActive()) frames_->stop();
    // Shown during an exit even at opacity 0, because a hidden widget would catch no clicks.
    setVisible(fade_.takesPointerEvents() || fade_.opacity() > 0.0);
    raise();
    update();
}

void SessionExitFadeOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setOpacity(fade_.opacity());
    painter.fillRect(rect(), Qt::black);
}

} // namespace velmora
