/*
 * Shows one line of text cut in the middle to the current width. The whole string stays in full_,
 * and the constructor and each resize cut it afresh from there, so a label that grows again gets
 * its letters back.
 */
#include "Velmora/ui/viewer/views/ViewerElidedLabel.h"

#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include <QFontMetrics>

namespace velmora {

ViewerElidedLabel::ViewerElidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
    : QLabel(parent), full_(text)
{
    showPlainText(*this);
    setFont(font);
    viewerlook::setTextColor(this, color);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    elide();
}

QSize ViewerElidedLabel::sizeHint() const
{
    // Measured on full_, not on the shown text: a hint taken from the cut text would shrink along
    // with it.
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(full_) + 1, metrics.height()};
}

QSize ViewerElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("\u2026")) + 1, metrics.height()};
}

void ViewerElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ViewerElidedLabel::elide() { setText(QFontMetrics(font()).elidedText(full_, Qt::ElideMiddle, width())); }

} // namespace velmora
