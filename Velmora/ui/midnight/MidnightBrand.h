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
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace velmora
