/*
 * Lays a child widget over its whole parent and centres the content in it through a scroll area.
 * An event filter on the parent calls place() on each resize, and setContent() calls it once
 * before showing. Both ways of dismissing share dismissed_, so onDismiss runs at most once.
 */
#include "Velmora/ui/shell/ShellSheet.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>

namespace velmora {

ShellSheet::ShellSheet(QWidget* parent) : QWidget(parent), scroll_(new QScrollArea(this))
{
    // A sheet taller than the window scrolls rather than squeezing its content.
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->setStyleSheet("QScrollArea { background: transparent; }" + midnightScrollBarStyleSheet());
    paintMidnightScrollBars(*scroll_);
    scroll_->viewport()->setAutoFillBackground(false);
    setFocusPolicy(Qt::StrongFocus);
    // The parent must not be null: it is used here and again in place().
    parent->installEventFilter(this);
}

ShellSheet::ShellSheet(QWidget* content, QWidget* parent) : ShellSheet(parent) { setContent(content); }

QWidget* ShellSheet::contentParent() const { return scroll_->viewport(); }

void ShellSheet::setContent(QWidget* content)
{
    if (content_ || !content) return;
    content_ = content;
    scroll_->setWidget(content_); // no move for content made inside contentParent()
    place();
    show();
    raise();
    setFocus();
}

void ShellSheet::dismiss()
{
    // After dismissWithoutDeleting() this returns early, leaving the deletion to the owner alone.
    if (dismissed_) return;
    dismissWithoutDeleting();
    // Escape gets here from the sheet's own key handler, so deletion has to wait for the event
    // loop.
    deleteLater();
}

void ShellSheet::dismissWithoutDeleting()
{
    if (dismissed_) return;
    // Set before onDismiss runs, so a callback that dismisses again returns at once.
    dismissed_ = true;
    hide();
    if (onDismiss) onDismiss();
}

bool ShellSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}

void ShellSheet::place()
{
    setGeometry(parentWidget()->rect());
    if (!content_) return;
    QSize wanted = content_->sizeHint().expandedTo(content_->minimumSize());
    if (content_->layout()) wanted = wanted.expandedTo(content_->layout()->totalMinimumSize());
    // Room for the scroll bar keeps it from covering the content's width. With a bar 10 wide,
    // content of 400x900 in an 800x600 window wants 410x900, is bounded to 410x600 and lands at
    // (195, 0).
    if (wanted.height() > height()) wanted.rwidth() += scroll_->verticalScrollBar()->sizeHint().width();
    wanted = wanted.boundedTo(size());
    scroll_->setGeometry(QRect(QPoint((width() - wanted.width()) / 2, (height() - wanted.height()) / 2), wanted));
}

void ShellSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    fillInBands(painter, rect(), QColor(0, 0, 0, 150));
}

void ShellSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // Escape is consumed even when it may not close the sheet, so it does not travel on to the
        // parent.
        if (!interactiveDismissDisabled_) dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ShellSheet::mousePressEvent(QMouseEvent* event) { event->accept(); }

} // namespace velmora
