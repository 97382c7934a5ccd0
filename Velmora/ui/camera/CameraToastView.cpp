#include "Velmora/ui/camera/CameraToastView.h"

#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QPainter>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
constexpr int toastPadding = 12;
constexpr int maxTextWidth = 460;

// Lines break between words; a run with no break in it that is wider than a line (a pasted
// link, a name without spaces) breaks where it reaches the edge rather than running off it.
QTextOption wrapping()
{
    QTextOption option(Qt::AlignLeft | Qt::AlignVCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    return option;
}

// The text's size laid out in lines at most `width` wide.
QSizeF laidOutSize(const QString& text, const QFont& font, int width)
{
    QTextLayout layout(text, font);
    layout.setTextOption(wrapping());
    layout.beginLayout();
    double height = 0, widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        line.setPosition(QPointF(0, height));
        height += line.height();
        widest = std::max(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return {widest, height};
}
} // namespace

CameraToastView::CameraToastView(QWidget* parent) : QAbstractButton(parent)
{
    setFont(midnightTextFont(15, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
}

void CameraToastView::setText(const QString& text) { setButtonTextWithoutShortcut(*this, text); }

QSize CameraToastView::sizeHint() const
{
    const QSizeF text = laidOutSize(this->text(), font(), maxTextWidth);
    return {int(std::ceil(text.width())) + 2 * toastPadding + 1, int(std::ceil(text.height())) + 2 * toastPadding};
}

void CameraToastView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintMidnightPlate(painter, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, QColor(0, 0, 0, isDown() ? 220 : 178),
                       QColor(255, 255, 255, 40));
    painter.setPen(Qt::white);
    painter.setFont(font());
    painter.drawText(QRectF(rect().adjusted(toastPadding, toastPadding, -toastPadding, -toastPadding)), text(), wrapping());
}

} // namespace velmora
