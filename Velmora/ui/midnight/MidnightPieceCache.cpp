#include "Velmora/ui/midnight/MidnightPieceCache.h"

#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/ReadyImageMemory.h"

#include <QAbstractAnimation>
#include <QEvent>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>


namespace velmora {

namespace {

// The memory made ready for the next new window-sized picture. Made with the first sheet and
// never destroyed: its queue's thread must not be joined while statics go at exit, but ends
// with the process's workers before that.
ReadyImageMemory& readyMemory()
{
    static auto* memory = new ReadyImageMemory(ReadyImageMemory::Worker::endedWithTheProcess);
    return *memory;
}

// What a transparent picture is on the raster engine: the kept memory becomes a picture
// without a copy.
constexpr QImage::Format pictureFormat = QImage::Format_ARGB32_Premultiplied;

// Rows of the picture laid at a time: under a clip of a few rectangles a row, well below the
// blend Qt splits over its pool.
constexpr int pieceBandRows = 16;

ReadyImageMemory::Shape pictureShape(QSize pixels, qreal ratio) { return {pixels, pictureFormat, ratio}; }

} // namespace

void MidnightPieceCache::prepareAhead(QSize size, qreal ratio) { readyMemory().prepare(pictureShape(size * ratio, ratio)); }

bool MidnightPieceCache::readyFor(QSize size, qreal ratio) { return readyMemory().fits(pictureShape(size * ratio, ratio)); }

MidnightPieceCache::~MidnightPieceCache()
{
    // A window-sized piece going (a sheet closed) leaves its memory, touched, for the next.
    if (picture_.isNull()) return;
    QImage left = picture_.toImage();
    picture_ = QPixmap();
    if (left.format() == pictureFormat && left.isDetached()) readyMemory().give(std::move(left));
}

MidnightPieceCache* MidnightPieceCache::of(QWidget* widget)
{
    if (auto* existing = dynamic_cast<MidnightPieceCache*>(widget->graphicsEffect())) return existing;
    auto* cache = new MidnightPieceCache(widget);
    widget->setGraphicsEffect(cache); // the widget owns it from here
    return cache;
}

MidnightPieceCache::MidnightPieceCache(QWidget* widget) : QGraphicsEffect(widget), widget_(widget) {}

void MidnightPieceCache::invalidate()
{
    if (!valid_ || frozen_) return;
    valid_ = false;
    stale_ = QRegion();
    if (isEnabled()) update(); // (switched off, the piece draws itself and nothing is kept)
}

void MidnightPieceCache::invalidateArea(const QRect& area)
{
    if (!valid_ || frozen_) return;
    stale_ += area;
    if (isEnabled()) update();
}

namespace {

// What a text field does to its own rectangle and nothing else: typing, the caret's blink,
// focus, the pointer over it. (The text's consequences elsewhere, a key enabled, send events
// of their own.)
bool changesTheFieldAlone(QEvent::Type type)
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
    case QEvent::Timer:
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::FocusAboutToChange:
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Enter:
    case QEvent::Leave:
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
    case QEvent::HoverLeave:
        return true;
    default:
        return false;
    }
}

} // namespace

void MidnightPieceCache::setOpacity(double opacity)
{
    if (opacity == opacity_) return;
    opacity_ = opacity;
    update();
}

void MidnightPieceCache::setPresence(double opacity, double scale)
{
    if (opacity == presence_ && scale == scale_) return;
    presence_ = opacity;
    scale_ = scale;
    update();
}

void MidnightPieceCache::sourceChanged(ChangeFlags) { invalidate(); }

void MidnightPieceCache::passOver(QObject* animation)
{
    if (passedOver_.contains(animation)) return;
    passedOver_.insert(animation);
    connect(animation, &QObject::destroyed, this, [this, animation] { passedOver_.remove(animation); });
}

void MidnightPieceCache::watch(QObject* object)
{
    if (object == this || watched_.contains(object) || passedOver_.contains(object)) return;
    watched_.insert(object);
    object->installEventFilter(this);
    connect(object, &QObject::destroyed, this, [this, object] { watched_.remove(object); });
    // Animations tick without sending their widget an event; each tick changes the look.
    if (auto* animation = qobject_cast<QVariantAnimation*>(object))
        connect(animation, &QVariantAnimation::valueChanged, this, &MidnightPieceCache::invalidate);
    if (auto* timer = qobject_cast<QTimer*>(object)) connect(timer, &QTimer::timeout, this, &MidnightPieceCache::invalidate);
}

QLineEdit* MidnightPieceCache::fieldOf(QObject* object) const
{
    // The caret blinks on the field's own helper object, not on the field.
    for (; object && object != widget_; object = object->parent())
        if (auto* field = qobject_cast<QLineEdit*>(object)) return widget_->isAncestorOf(field) ? field : nullptr;
    return nullptr;
}

bool MidnightPieceCache::eventFilter(QObject* watched, QEvent* event)
{
    if (drawing_) return false; // drawing the picture sends events of its own
    switch (event->type()) {
    case QEvent::Paint:
    case QEvent::UpdateRequest:
    case QEvent::UpdateLater:
    case QEvent::InputMethodQuery: // a question about the text, asked around each key
        break;
    case QEvent::Move:
    case QEvent::ZOrderChange:
        // The piece moving as a whole (a notice gliding) or raised over its siblings keeps its
        // look; a child moving or raised inside it changes it.
        if (watched != widget_) invalidate();
        break;
    case QEvent::ChildAdded:
    case QEvent::ChildRemoved:
        rescan_ = true; // a new child is not fully made yet: looked at before the next drawing
        invalidate();
        break;
    default:
        if (QLineEdit* field = fieldOf(watched); field && changesTheFieldAlone(event->type()))
            invalidateArea(QRect(field->mapTo(widget_, QPoint(0, 0)), field->size()));
        else
            invalidate();
    }
    return false;
}

void MidnightPieceCache::drawStale()
{
    // The stale parts are cleared and the widget drawn into them alone, as the whole picture
    // is drawn (children included, no background of the window's), so they come out the same.
    const QRect whole(offset_, picture_.deviceIndependentSize().toSize());
    const QRegion area = stale_ & whole;
    stale_ = QRegion();
    if (area.isEmpty()) return;
    {
        QPainter clear(&picture_);
        clear.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& part : area) clear.fillRect(part.translated(-offset_), Qt::transparent);
    }
    drawing_ = true;
    widget_->render(&picture_, area.boundingRect().topLeft() - offset_, area, QWidget::DrawChildren);
    drawing_ = false;
    lastDrawn_ = area.boundingRect();
    ++renders_;
}

void MidnightPieceCache::draw(QPainter* painter)
{
    if (rescan_) {
        rescan_ = false;
        watch(widget_);
        for (QObject* child : widget_->findChildren<QObject*>()) watch(child);
    }
    if (!valid_) {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        drawing_ = true;
        if (!picture_.isNull() && offset_ == widget_->rect().topLeft() && picture_.devicePixelRatio() == ratio &&
            picture_.size() == widget_->size() * ratio) {
            // Drawn again into the picture's own memory, as a new picture would be drawn
            // (cleared, then the widget with its children): a new window-sized picture costs
            // fresh memory, and touching fresh memory first is what made such a drawing slow.
            picture_.fill(Qt::transparent);
            widget_->render(&picture_, QPoint(), QRegion(), QWidget::DrawChildren);
        } else if (QImage ready = readyMemory().take(pictureShape(widget_->size() * ratio, ratio)); !ready.isNull()) {
            // A new piece of the size made ready ahead: drawn as a new picture would be, into
            // memory already touched.
            picture_ = QPixmap::fromImage(std::move(ready), Qt::NoFormatConversion);
            offset_ = widget_->rect().topLeft();
            picture_.fill(Qt::transparent);
            widget_->render(&picture_, QPoint(), QRegion(), QWidget::DrawChildren);
        } else {
            picture_ = sourcePixmap(Qt::LogicalCoordinates, &offset_, QGraphicsEffect::NoPad);
        }
        drawing_ = false;
        valid_ = true;
        stale_ = QRegion();
        lastDrawn_ = QRect(offset_, picture_.deviceIndependentSize().toSize());
        ++renders_;
    } else if (!stale_.isEmpty()) {
        drawStale();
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
    // Laid over every frame of the picture beneath, under that frame's clip (often several
    // rectangles) and faded or scaled while the piece comes or goes: in one pass Qt's raster
    // engine splits such a blend over its global pool and waits for it here (see paintInBands).
    paintInBands(*painter, QRectF(offset_, picture_.deviceIndependentSize()), pieceBandRows,
                 [&] { painter->drawPixmap(offset_, picture_); });
    painter->restore();
}

} // namespace velmora
