// A one-line text field of the Midnight look: a translucent rounded panel with a hairline edge
// under QLineEdit's own text, caret, selection and placeholder. The panel is drawn here a few
// rows at a time (see paintInBands): drawn by a style sheet, it is one antialiased fill of the
// field's height, which Qt's raster engine hands to its global thread pool and waits for on the
// GUI thread, at every letter typed.
//
// Threads: GUI thread only.
#pragma once

#include <QColor>
#include <QLineEdit>
#include <QMargins>

namespace velmora {

class MidnightTextField : public QLineEdit {
public:
    struct Look {
        QColor fill;
        QColor edge; // one pixel wide
        int radius = 8;
        QMargins padding; // between the edge and the text
        QColor text = Qt::white;
        QColor selection; // behind selected text; none: the palette's
    };

    explicit MidnightTextField(const Look& look, QWidget* parent = nullptr);

    /// The panel under a field's text, in `rect`: what a style sheet with this look's
    /// background, 1 px solid border and radius draws, pixel for pixel.
    static void paintPanel(QPainter& painter, const QRect& rect, const Look& look);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Look look_;
};

} // namespace velmora
