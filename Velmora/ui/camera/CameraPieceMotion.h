// How one piece of the camera screen's chrome comes and goes: a fade (for the share-code card
// with a scale from 0.96 about its centre), on the curve and over the time the screen gives that
// piece. The piece keeps its picture (MidnightPieceCache) meanwhile, so a step of the motion only
// lays that picture down again. A leaving piece keeps its last look, takes no clicks and no
// focus, and is deleted when its motion ends.
//
// The motion is a QVariantAnimation owned by the piece's parent (not by the piece, whose kept
// picture would otherwise be drawn again on every step); tests pause it and set its time.
//
// Threads: GUI thread only.
#pragma once

#include <QEasingCurve>
#include <QVariantAnimation>

class QWidget;

namespace velmora {

class CameraPieceMotion : public QVariantAnimation {
public:
    struct Curve {
        int milliseconds = 0;
        QEasingCurve easing;
        /// The scale the piece starts from when it enters (and ends at when it leaves).
        double fromScale = 1.0;
    };
    /// The share-code card: ease-out over 0.25 s, fading and scaling from 0.96.
    static Curve codeCard();
    /// The operator toast: in with ease-out over 0.25 s, out with ease-in over 0.2 s.
    static Curve operatorToastIn();
    static Curve operatorToastOut();
    /// The muted notice: in with ease-in-out over 0.2 s, out with ease-out over 0.2 s.
    static Curve mutedToastIn();
    static Curve mutedToastOut();
    /// A status line: in on a spring (response 0.28 s, damping fraction 0.88), out with
    /// ease-in-out over 0.18 s.
    static Curve statusLineIn();
    static Curve statusLineOut();

    /// The spring's position at `seconds` after it started, from 0 towards 1.
    static double spring(double seconds);

    /// `piece` (already shown) comes in from transparent along `curve`.
    static CameraPieceMotion* enter(QWidget* piece, const Curve& curve);
    /// `piece` goes out along `curve` and is deleted at the end.
    static CameraPieceMotion* leave(QWidget* piece, const Curve& curve);

    QWidget* piece() const { return piece_; }
    bool entering() const { return entering_; }

private:
    CameraPieceMotion(QWidget* piece, const Curve& curve, bool entering);
    void apply(double progress);

    QWidget* piece_;
    Curve curve_;
    bool entering_;
};

} // namespace velmora
