// Keeps one piece of a screen's chrome (a key, a toast, the camera's control bar with its keys,
// the viewer's chat bar while it fades) as a finished picture. The live picture beneath
// repaints 30 or 60 times a second, and Qt then repaints every widget over it; with this
// attached, such a repaint only lays the kept picture over the new frame instead of drawing the
// widget and its children again.
//
// The picture is drawn afresh when the widget or anything inside it receives an event that can
// change its look (input, focus, show, hide, resize, a timer), when an animation inside it
// ticks, and when the owner calls invalidate() after changing it. Typing, the caret's blink and
// focus in a text field inside change the field alone: only the field's rectangle of the
// picture is drawn again (a sheet that covers the window is not drawn whole for a letter). It
// also carries the piece's opacity, so the piece fades without drawing anything again, and the
// piece's own entry or exit (a second opacity and a scale about its centre, see
// CameraPieceMotion). A frozen picture is never drawn again: a piece on its way out keeps its
// last look.
//
// A piece as large as the window (a sheet over it) is new memory the first time it is drawn,
// and touching fresh memory costs a page fault for each 4 KiB (about 10 ms for a window here):
// prepareAhead() has memory for such a picture made ready off this thread (ReadyImageMemory),
// and the first drawing of a piece of that size takes it. A piece of that size that goes leaves
// its memory for the next.
//
// Threads: GUI thread only.
#pragma once

#include <QGraphicsEffect>
#include <QPixmap>
#include <QRegion>
#include <QSet>

class QLineEdit;

namespace velmora {

class MidnightPieceCache : public QGraphicsEffect {
public:
    /// The widget's cache, made and attached on first use.
    static MidnightPieceCache* of(QWidget* widget);

    /// Has the memory of a picture of `size` points at `ratio` made ready ahead, off this thread,
    /// for the next new piece of that size (one such picture at a time; a new size replaces it).
    static void prepareAhead(QSize size, qreal ratio);
    /// Whether memory for a picture of `size` points at `ratio` is ready (for tests).
    static bool readyFor(QSize size, qreal ratio);

    ~MidnightPieceCache() override;
    /// The widget changed: its picture is drawn again at the next paint.
    void invalidate();
    void setOpacity(double opacity);
    double opacity() const { return opacity_; }
    /// The piece's own entry or exit: an opacity (times the one above) and a scale about the
    /// piece's centre.
    void setPresence(double opacity, double scale);
    double presenceOpacity() const { return presence_; }
    double scale() const { return scale_; }
    /// An animation of the widget's that moves only what this lays down (its opacity), not its
    /// look: its ticks leave the picture as it is.
    void passOver(QObject* animation);
    /// Keeps the picture as it is from now on, whatever happens to the widget.
    void freeze() { frozen_ = true; }
    /// Times the widget was drawn into the kept picture, whole or in part (for tests and the
    /// benchmark).
    int renders() const { return renders_; }
    /// The part of the widget (its own coordinates) the last drawing covered.
    QRect lastDrawnArea() const { return lastDrawn_; }
    /// The kept picture.
    const QPixmap& picture() const { return picture_; }

protected:
    void draw(QPainter* painter) override;
    void sourceChanged(ChangeFlags flags) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit MidnightPieceCache(QWidget* widget);
    void watch(QObject* object);
    /// A part of the widget (its own coordinates) changed; the rest of the picture holds.
    void invalidateArea(const QRect& area);
    void drawStale();
    /// The text field inside the widget that `object` is or belongs to, if any.
    QLineEdit* fieldOf(QObject* object) const;

    QWidget* widget_;
    QPixmap picture_;
    QPoint offset_;
    bool valid_ = false;
    QRegion stale_; // parts of a valid picture to draw again
    QRect lastDrawn_;
    bool drawing_ = false;
    bool rescan_ = true;
    double opacity_ = 1.0;
    double presence_ = 1.0;
    double scale_ = 1.0;
    bool frozen_ = false;
    int renders_ = 0;
    QSet<QObject*> watched_;
    QSet<QObject*> passedOver_;
};

} // namespace velmora
