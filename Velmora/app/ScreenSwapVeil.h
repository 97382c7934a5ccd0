// The opacity transition of a screen swap, drawn over the window's screens: the screen that
// left, as a picture taken when it left, fades out over the one that came; a screen that came
// with a transition fades in from the window's dark ground. It draws only (clicks reach the
// new screen below it) and is hidden between swaps.
//
// Painted rather than set as opacity effects on the screens: a screen that paints its whole
// area itself would otherwise keep Qt from repainting what lies below it mid-fade.
//
// Main thread only.
#pragma once

#include <QImage>
#include <QWidget>

namespace velmora {

class ScreenSwapVeil : public QWidget {
public:
    ScreenSwapVeil(QColor ground, QWidget* parent);

    /// A swap begins: `leaving` is the picture of the screen that left (null: it went at once);
    /// `entering` says whether the new screen fades in.
    void begin(QImage leaving, bool entering);
    /// How far the swap has come, 0 to 1 (already eased).
    void setProgress(double progress);
    /// The swap is over: the veil hides and lets the picture go.
    void end();

    bool hasLeaving() const { return !leaving_.isNull(); }
    const QImage& leaving() const { return leaving_; }
    bool entering() const { return entering_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintLayers(QPainter& painter) const;

    QColor ground_;
    QImage leaving_;
    bool entering_ = false;
    double progress_ = 0;
};

} // namespace velmora
