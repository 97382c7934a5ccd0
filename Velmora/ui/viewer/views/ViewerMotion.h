// How the viewer's pieces come and go: the curve and time of each change the screen animates,
// and ViewerFade, the fade of one piece (its opacity, through a kept picture of the piece,
// MidnightPieceCache, present only while the piece is part-way). With reduce motion, or
// without a curve, a piece is shown or hidden at once.
//
// A fade is a QVariantAnimation owned by its piece; tests pause it and set its time. A piece
// faded out is hidden at the end (so it takes no clicks and no room in a layout); one fading in
// is shown, and clickable, from its first step.
//
// Threads: GUI thread only.
#pragma once

#include <QEasingCurve>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

namespace velmora {

struct ViewerCurve {
    int milliseconds = 0;
    QEasingCurve easing;
};

namespace viewermotion {
/// The hide timer hides the controls: ease-out, 0.25 s.
ViewerCurve controlsHide();
/// A click on the docked picture (or the pointer's return) shows or hides them: ease-in-out, 0.25 s.
ViewerCurve controlsToggle();
/// A click on the full player's picture: ease-in-out, 0.22 s.
ViewerCurve fullPlayerToggle();
/// The full player's window changed size and the controls come back: ease-in-out, 0.2 s.
ViewerCurve resizeReveal();
/// The session overlay: ease-in-out, 0.45 s.
ViewerCurve sessionOverlay();
/// What else comes and goes as the stream ends or resumes: ease-in-out, 0.3 s.
ViewerCurve sessionChange();
/// The black cover over the docked picture goes at the first picture: ease-out, 0.35 s.
ViewerCurve firstPictureCover();
/// The screen's own entrance: the window cross-fades from the screen before (0.35 s). The
/// waiting pill comes once it is over, so that it never lies over what that screen showed
/// in its middle (the code's boxes of the entry screen).
ViewerCurve screenEntrance();
/// The fit/fill switch and the double-click zoom: ease-in-out, 0.25 s.
ViewerCurve pictureScale();
/// The chat bar opens or closes: ease-in-out, 0.2 s.
ViewerCurve composer();
/// A toast comes in on a spring (response 0.34 s, damping fraction 0.82) ...
ViewerCurve toastIn();
/// ... and leaves with an ease-out of 0.3 s.
ViewerCurve toastOut();
} // namespace viewermotion

class ViewerFade : public QVariantAnimation {
public:
    /// The fade of `piece`, made on first use.
    static ViewerFade* of(QWidget* piece);
    /// The fade of `piece` if it has one.
    static ViewerFade* find(const QWidget* piece);
    /// Shows or hides `piece`: along `curve`, or at once without one. A piece already going
    /// that way keeps its fade.
    static void show(QWidget* piece, bool shown, const std::optional<ViewerCurve>& curve);

    /// Where the piece is going.
    bool target() const { return target_; }
    /// How far it is shown, 0 to 1 (a spring may pass 1 a little on its way).
    double presence() const { return presence_; }
    /// The piece draws its presence itself (reading presence() as it paints) rather than
    /// through an opacity effect.
    void setSelfDrawn() { selfDrawn_ = true; }

private:
    explicit ViewerFade(QWidget* piece);
    void apply(double presence);

    QWidget* piece_;
    bool target_;
    double presence_;
    bool selfDrawn_ = false;
};

/// A plain black cover (over the picture until it comes). It draws its fade itself (its fade
/// is set self-drawn): a black fill at the fade's presence, in bands, with no picture of it kept
/// and none of Qt's threaded fills waited for.
class ViewerCover : public QWidget {
public:
    explicit ViewerCover(QWidget* parent);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace velmora
