#include "Velmora/ui/shell/ShellSheet.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>

namespace velmora {

ShellSheet::ShellSheet(QWidget* content, QWidget* parent) : QWidget(parent), content_(content)
{
    content_->setParent(this);
    setFocusPolicy(Qt::StrongFocus);
    parent->installEventFilter(this);
    place();
    show();
    raise();
    setFocus();
}

void ShellSheet::dismiss()
{
    if (dismissed_) return;
    dismissed_ = true;
    hide();
    if (onDismiss) onDismiss();
    deleteLater();
}

bool ShellSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void ShellSheet::place()
{
    setGeometry(parentWidget()->rect());
    const QSize hint = content_->sizeHint().boundedTo(size());
    QSize wanted = hint;
    if (content_->hasHeightForWidth()) wanted.setHeight(std::min(height(), content_->heightForWidth(hint.width())));
    content_->setGeometry(QRect(QPoint((width() - wanted.width()) / 2, (height() - wanted.height()) / 2), wanted));
}

void ShellSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(0, 0, 0, 150));
}

void ShellSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShellSheet::mousePressEvent(QMouseEvent* event) { event->accept(); }

} // namespace velmora
