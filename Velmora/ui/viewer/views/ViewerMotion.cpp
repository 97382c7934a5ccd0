#include "Velmora/ui/viewer/views/ViewerMotion.h"

#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "Velmora/ui/midnight/MidnightSpring.h"

#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace velmora {

namespace {

constexpr MidnightSpring toastSpring{0.34, 0.82};

qreal toastSpringEasing(qreal progress)
{
    return progress >= 1 ? 1 : toastSpring.at(progress * toastSpring.settleMilliseconds() / 1000.0);
}

} // namespace

namespace viewermotion {
ViewerCurve controlsHide() { return {250, QEasingCurve::OutQuad}; }
ViewerCurve controlsToggle() { return {250, QEasingCurve::InOutQuad}; }
ViewerCurve fullPlayerToggle() { return {220, QEasingCurve::InOutQuad}; }
ViewerCurve resizeReveal() { return {200, QEasingCurve::InOutQuad}; }
ViewerCurve sessionOverlay() { return {450, QEasingCurve::InOutQuad}; }
ViewerCurve sessionChange() { return {300, QEasingCurve::InOutQuad}; }
ViewerCurve firstPictureCover() { return {350, QEasingCurve::OutQuad}; }
ViewerCurve screenEntrance() { return {350, QEasingCurve::InOutQuad}; }
ViewerCurve pictureScale() { return {250, QEasingCurve::InOutQuad}; }
ViewerCurve composer() { return {200, QEasingCurve::InOutQuad}; }
ViewerCurve toastOut() { return {300, QEasingCurve::OutQuad}; }

ViewerCurve toastIn()
{
    QEasingCurve easing;
    easing.setCustomType(toastSpringEasing);
    return {toastSpring.settleMilliseconds(), easing};
}
} // namespace viewermotion

ViewerFade::ViewerFade(QWidget* piece)
    : QVariantAnimation(piece), piece_(piece), target_(!piece->isHidden()), presence_(target_ ? 1.0 : 0.0)
{
    setStartValue(0.0);
    setEndValue(1.0);
    connect(this, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { apply(value.toDouble()); });
    connect(this, &QAbstractAnimation::finished, this, [this] {
        apply(target_ ? 1.0 : 0.0);
        if (!target_) piece_->hide();
    });
}

ViewerFade* ViewerFade::find(const QWidget* piece)
{
    // (No meta-object of its own: findChild would take any animation the piece owns.)
    for (QObject* child : piece->children())
        if (auto* fade = dynamic_cast<ViewerFade*>(child)) return fade;
    return nullptr;
}

ViewerFade* ViewerFade::of(QWidget* piece)
{
    if (ViewerFade* fade = find(piece)) return fade;
    return new ViewerFade(piece);
}

void ViewerFade::show(QWidget* piece, bool shown, const std::optional<ViewerCurve>& curve)
{
    ViewerFade* fade = of(piece);
    if (shown == fade->target_) {
        if (fade->state() != QAbstractAnimation::Stopped) return; // on its way there
        // At rest: only makes sure (e.g. hidden before its parent shows). A piece already whole
        // is not drawn again: a refresh at each letter typed asks for the same again.
        if (shown && fade->presence_ != 1.0) fade->apply(1.0);
        piece->setVisible(shown);
        return;
    }
    fade->target_ = shown;
    fade->stop();
    // A hidden piece that comes back starts from nothing, whatever it last showed.
    if (shown && piece->isHidden()) fade->presence_ = 0;
    if (!curve || (shown && fade->presence_ >= 1) || (!shown && piece->isHidden())) {
        fade->apply(shown ? 1.0 : 0.0);
        piece->setVisible(shown);
        return;
    }
    piece->show();
    fade->setDuration(curve->milliseconds);
    fade->setEasingCurve(curve->easing);
    fade->setStartValue(fade->presence_);
    fade->setEndValue(shown ? 1.0 : 0.0);
    fade->apply(fade->presence_);
    fade->start();
}

void ViewerFade::apply(double presence)
{
    presence_ = presence;
    if (selfDrawn_) {
        piece_->update();
        return;
    }
    const double opacity = std::clamp(presence, 0.0, 1.0);
    auto* cache = dynamic_cast<MidnightPieceCache*>(piece_->graphicsEffect());
    if (opacity >= 1) {
        // At rest the piece draws as it is: no effect between it and the picture beneath.
        if (cache) cache->setEnabled(false);
        return;
    }
    // Part-way, the piece is drawn once into a kept picture that each step lays down at its
    // opacity (a letter typed inside draws the field alone), where an opacity effect draws the
    // whole piece again at every step. At rest it may have changed without telling: a fade
    // that starts draws it afresh.
    if (!cache) {
        cache = MidnightPieceCache::of(piece_);
        cache->passOver(this);
    } else if (!cache->isEnabled()) {
        cache->invalidate();
        cache->setEnabled(true);
    }
    cache->setOpacity(opacity);
}

ViewerCover::ViewerCover(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void ViewerCover::paintEvent(QPaintEvent*)
{
    const ViewerFade* fade = ViewerFade::find(this);
    const double presence = std::clamp(fade ? fade->presence() : 1.0, 0.0, 1.0);
    if (presence <= 0) return;
    QPainter painter(this);
    painter.setOpacity(presence);
    fillInBands(painter, rect(), QColor(Qt::black));
}

} // namespace velmora
