/*
 * Runs a widget's entry or exit as an animation from 0 to 1, each value becoming an opacity and a
 * scale for the widget's kept picture. enter() and leave() create the motion, apply its first step
 * and start it; its finish restores full presence or deletes the widget. The motion then deletes
 * itself, so a caller must not keep the returned pointer beyond that.
 */
#include "Velmora/ui/camera/CameraPieceMotion.h"

#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "Velmora/ui/midnight/MidnightSpring.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

// 2π / 0.28 is about 22.4 per second, and times 0.88 gives the decay rate of about 19.7 named
// below. Changing either value means checking springMilliseconds again.
constexpr double springResponse = 0.28; // seconds per undamped oscillation
constexpr double springDamping = 0.88;
// The spring has come within a thousandth of its end by then (its envelope is e^(-19.7 t)).
constexpr int springMilliseconds = 400;

// The easing curve passes only progress, so the time is rebuilt from it: 0.25 stands for 0.1 s.
// The end is pinned to 1 because the spring is merely close to it by then.
qreal springEasing(qreal progress)
{
    return progress >= 1 ? 1 : CameraPieceMotion::spring(progress * springMilliseconds / 1000.0);
}

} // namespace

double CameraPieceMotion::spring(double seconds) { return MidnightSpring{springResponse, springDamping}.at(seconds); }

CameraPieceMotion::Curve CameraPieceMotion::codeCard() { return {250, QEasingCurve::OutQuad, 0.96}; }
CameraPieceMotion::Curve CameraPieceMotion::operatorToastIn() { return {250, QEasingCurve::OutQuad}; }
CameraPieceMotion::Curve CameraPieceMotion::operatorToastOut() { return {200, QEasingCurve::InQuad}; }
CameraPieceMotion::Curve CameraPieceMotion::mutedToastIn() { return {200, QEasingCurve::InOutQuad}; }
CameraPieceMotion::Curve CameraPieceMotion::mutedToastOut() { return {200, QEasingCurve::OutQuad}; }
CameraPieceMotion::Curve CameraPieceMotion::statusLineOut() { return {180, QEasingCurve::InOutQuad}; }

CameraPieceMotion::Curve CameraPieceMotion::statusLineIn()
{
    QEasingCurve easing;
    easing.setCustomType(springEasing);
    return {springMilliseconds, easing};
}

CameraPieceMotion::CameraPieceMotion(QWidget* piece, const Curve& curve, bool entering)
    : QVariantAnimation(piece->parentWidget()), piece_(piece), curve_(curve), entering_(entering)
{
    setDuration(curve.milliseconds);
    setEasingCurve(curve.easing);
    setStartValue(0.0);
    setEndValue(1.0);
    connect(this, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) { apply(value.toDouble()); });
    // A piece that goes some other way takes its motion with it.
    connect(piece, &QObject::destroyed, this, [this] {
        // The widget part is already destroyed when this signal comes, so the pointer is dropped
        // first. Stopping midway does not emit finished(), which is why the deletion is asked for
        // here.
        piece_ = nullptr;
        stop();
        deleteLater();
    });
}

void CameraPieceMotion::apply(double progress)
{
    if (!piece_) return;
    // The spring may pass its end by a little: the opacity stays within 0 and 1.
    const double shown = entering_ ? progress : 1 - progress;
    // With fromScale 0.96, a shown value of 0.5 gives a scale of 0.98. A leaving piece runs the
    // same path backwards.
    const double scale = curve_.fromScale + (1 - curve_.fromScale) * shown;
    MidnightPieceCache::of(piece_)->setPresence(std::clamp(shown, 0.0, 1.0), scale);
}

// The piece needs a parent, because earlier motions are looked for among the parent's direct
// children.
CameraPieceMotion* CameraPieceMotion::enter(QWidget* piece, const Curve& curve)
{
    // A new text on a toast that is still coming in starts its entry again.
    for (auto* animation : piece->parentWidget()->findChildren<QVariantAnimation*>(Qt::FindDirectChildrenOnly))
        if (auto* earlier = dynamic_cast<CameraPieceMotion*>(animation); earlier && earlier->piece_ == piece) {
            // Without its piece the old motion can no longer change the presence while it waits
            // for deletion.
            earlier->piece_ = nullptr;
            earlier->stop();
            earlier->deleteLater();
        }
    auto* motion = new CameraPieceMotion(piece, curve, true);
    connect(motion, &QAbstractAnimation::finished, motion, [motion] {
        if (motion->piece_) MidnightPieceCache::of(motion->piece_)->setPresence(1, 1);
        motion->deleteLater();
    });
    // Sets the starting look before the first step, so the piece does not flash up at full
    // opacity.
    motion->apply(0);
    motion->start();
    return motion;
}

CameraPieceMotion* CameraPieceMotion::leave(QWidget* piece, const Curve& curve)
{
    // Comes before the focus is cleared, so that the loss of focus does not show in the leaving
    // picture.
    MidnightPieceCache::of(piece)->freeze();
    if (QWidget* focused = QApplication::focusWidget(); focused && (focused == piece || piece->isAncestorOf(focused)))
        focused->clearFocus();
    piece->setAttribute(Qt::WA_TransparentForMouseEvents);
    for (QWidget* child : piece->findChildren<QWidget*>()) child->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* motion = new CameraPieceMotion(piece, curve, false);
    connect(motion, &QAbstractAnimation::finished, motion, [motion] {
        if (motion->piece_) {
            // Hidden at once, since deleteLater() waits for the event loop.
            motion->piece_->hide();
            motion->piece_->deleteLater();
        }
        motion->deleteLater();
    });
    motion->apply(0);
    motion->start();
    return motion;
}

} // namespace velmora
