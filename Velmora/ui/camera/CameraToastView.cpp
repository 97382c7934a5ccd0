#include "Velmora/ui/camera/CameraToastView.h"

#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QPainter>
#include <QPainterPath>

namespace velmora {

namespace {
constexpr int padding = 12;
constexpr int maxTextWidth = 460;
} // namespace

CameraToastView::CameraToastView(QWidget* parent) : QAbstractButton(parent)
{
    setFont(midnightTextFont(15, QFont::Medium));
    setCursor(Qt::PointingHandCursor);
}

void CameraToastView::setText(const QString& text) { setButtonTextWithoutShortcut(*this, text); }

QSize CameraToastView::sizeHint() const
{
    const QRect text = fontMetrics().boundingRect(QRect(0, 0, maxTextWidth, 10000), Qt::TextWordWrap, this->text());
    return {text.width() + 2 * padding + 1, text.height() + 2 * padding};
}

void CameraToastView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath plate;
    plate.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    painter.fillPath(plate, QColor(0, 0, 0, isDown() ? 220 : 178));
    painter.setPen(QColor(255, 255, 255, 40));
    painter.drawPath(plate);
    painter.setPen(Qt::white);
    painter.drawText(rect().adjusted(padding, padding, -padding, -padding), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignVCenter, text());
}

} // namespace velmora
