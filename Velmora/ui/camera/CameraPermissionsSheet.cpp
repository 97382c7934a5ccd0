/*
 * A dimmed overlay that centres a widget handed to it, keeps mouse presses to itself and turns
 * Escape into the caller's callback.
 */
#include "Velmora/ui/camera/CameraPermissionsSheet.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace velmora {

CameraPermissionsSheet::CameraPermissionsSheet(QWidget* content, std::function<void()> done, QWidget* parent)
    : QWidget(parent), content_(content), done_(std::move(done))
{
    setObjectName("permissionsSheet");
    setAccessibleName("Permissions");
    setFocusPolicy(Qt::StrongFocus);
    // Setting a new parent hides a widget, hence the show() after it. From here on the sheet
    // deletes the content with itself.
    content_->setParent(this);
    content_->show();
}

void CameraPermissionsSheet::resizeEvent(QResizeEvent*)
{
    // In a window of 800 x 500 the content gets 580 x 500 at (110, 0).
    const QSize size(std::min(contentWidth, width()), std::min(contentHeight, height()));
    content_->setGeometry((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
}

void CameraPermissionsSheet::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    fillInBands(painter, rect(), QColor(0, 0, 0, 150));
}

void CameraPermissionsSheet::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        // The sheet does not hide itself; closing it is left to the callback.
        if (done_) done_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void CameraPermissionsSheet::mousePressEvent(QMouseEvent* event) { event->accept(); }

} // namespace velmora
