#include "Velmora/ui/camera/CameraChromeCache.h"

#include <QAbstractAnimation>
#include <QEvent>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

namespace velmora {

CameraChromeCache* CameraChromeCache::of(QWidget* widget)
{
    if (auto* existing = dynamic_cast<CameraChromeCache*>(widget->graphicsEffect())) return existing;
    auto* cache = new CameraChromeCache(widget);
    widget->setGraphicsEffect(cache); // the widget owns it from here
    return cache;
}

CameraChromeCache::CameraChromeCache(QWidget* widget) : QGraphicsEffect(widget), widget_(widget) {}

void CameraChromeCache::invalidate()
{
    if (!valid_ || frozen_) return;
    valid_ = false;
    update();
}

void CameraChromeCache::setOpacity(double opacity)
{
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

void CameraChromeCache::setPresence(double opacity, double scale)
{
    if (opacity == presence_ && scale == scale_) return;
    presence_ = opacity;
    scale_ = scale;
    update();
}

void CameraChromeCache::sourceChanged(ChangeFlags) { invalidate(); }

void CameraChromeCache::watch(QObject* object)
{
    if (object == this || watched_.contains(object)) return;
    watched_.insert(object);
    object->installEventFilter(this);
    connect(object, &QObject::destroyed, this, [this, object] { watched_.remove(object); });
    // Animations tick without sending their widget an event; each tick changes the look.
    if (auto* animation = qobject_cast<QVariantAnimation*>(object))
        connect(animation, &QVariantAnimation::valueChanged, this, &CameraChromeCache::invalidate);
    if (auto* timer = qobject_cast<QTimer*>(object)) connect(timer, &QTimer::timeout, this, &CameraChromeCache::invalidate);
}

bool CameraChromeCache::eventFilter(QObject* watched, QEvent* event)
{
    if (drawing_) return false; // drawing the picture sends events of its own
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::UpdateLater:
        break;
    case QEvent::Move:
        // The piece moving as a whole (a notice gliding) keeps its look; a child moving inside
        // it changes it.
        if (watched != widget_) invalidate();
        break;
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
        rescan_ = true; // a new child is not fully made yet: looked at before the next drawing
        invalidate();
        break;
    default:
        invalidate();
    }
    return false;
}

void CameraChromeCache::draw(QPainter* painter)
{
    if (rescan_) {
        rescan_ = false;
        watch(widget_);
        for (QObject* child : widget_->findChildren<QObject*>()) watch(child);
    }
    if (!valid_) {
        drawing_ = true;
        picture_ = sourcePixmap(Qt::LogicalCoordinates, &offset_, QGraphicsEffect::NoPad);
        drawing_ = false;
        valid_ = true;
        ++renders_;
    }
    const double opacity = opacity_ * presence_;
    if (opacity <= 0) return;
    painter->save();
    painter->setOpacity(painter->opacity() * opacity);
    if (scale_ != 1.0) {
        const QPointF centre = QRectF(offset_, picture_.deviceIndependentSize()).center();
        painter->translate(centre);
        painter->scale(scale_, scale_);
        painter->translate(-centre);
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
    }
    painter->drawPixmap(offset_, picture_);
    painter->restore();
}

} // namespace velmora
