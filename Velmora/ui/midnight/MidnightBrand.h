// The brand mark (nine capsule bars in a violet-to-blue gradient) beside the word "VELMORA".
#pragma once

#include <QWidget>

class QPainter;

namespace velmora {

class MidnightBrand : public QWidget {
public:
    explicit MidnightBrand(QWidget* parent = nullptr);

    /// The mark in a canvas of `size` (design space 724 x 560, drawn from the top-left).
    static void drawMark(QPainter& painter, const QSizeF& size);
    /// The word beside the mark and the face it is drawn in (from a whole pixel, left-aligned).
    static QString word();
    static QFont wordFont();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace velmora
