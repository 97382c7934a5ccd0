/*
 * Dims the camera screen and keeps a centred box with the question's text and its two keys. The
 * constructor wires the keys to the callbacks it is given, and each resize sizes and centres the
 * box again. Nothing here hides or deletes the widget after an answer: whoever made it takes it
 * away.
 */
#include "Velmora/ui/camera/CameraScreenAlert.h"

#include "Velmora/ui/camera/CameraPlate.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace velmora {

// box_ has to stay the first member declared in the class: the labels and keys take it as their
// parent, and members are initialised in declaration order.
CameraScreenAlert::CameraScreenAlert(const QString& title, const QString& message, const QString& accept,
                                     std::function<void()> onAccept, const QString& cancel, std::function<void()> onCancel,
                                     QWidget* parent)
    : QWidget(parent), box_(new CameraPlate(14, QColor(18, 22, 30, 240), QColor(255, 255, 255, 30), 1, this)),
      title_(plainTextLabel(title, box_)), message_(plainTextLabel(message, box_)),
      accept_(new MidnightKeyButton(accept, "", {true, true, MidnightTone::selection, true}, box_)),
      cancel_(new MidnightKeyButton(cancel, "", {false, false, MidnightTone::selection, true}, box_)), onCancel_(std::move(onCancel))
{
    // Needed for Escape: key presses reach this widget only while it, or a child that passes them
    // on, has the focus.
    setFocusPolicy(Qt::StrongFocus);
    const QColor primary = qColor(MidnightColor::primaryText());
    title_->setFont(midnightTextFont(17, QFont::DemiBold));
    message_->setFont(midnightTextFont(14));
    message_->setWordWrap(true);
    for (QLabel* label : {title_, message_}) {
        label->setAlignment(Qt::AlignCenter);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, primary);
        label->setPalette(palette);
    }
    auto* column = new QVBoxLayout(box_);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(12);
    column->addWidget(title_);
    column->addWidget(message_);
    auto* keys = new QHBoxLayout;
    keys->setSpacing(10);
    keys->addWidget(accept_);
    keys->addWidget(cancel_);
    column->addLayout(keys);
    // The accept action lives only in this connection, while the cancel action is a member because
    // Escape runs it too. Both are called unchecked, so neither may be empty.
    connect(accept_, &QAbstractButton::clicked, this, [onAccept = std::move(onAccept)] { onAccept(); });
    connect(cancel_, &QAbstractButton::clicked, this, [this] { onCancel_(); });
}

void CameraScreenAlert::setMessage(const QString& message) { message_->setText(message); }

void CameraScreenAlert::resizeEvent(QResizeEvent*)
{
    // Leaves 20 px at each side in a narrow window: 320 px gives a 280 px box, and from 400 px on
    // it stays at 360.
    const int width = std::min(360, this->width() - 40);
    box_->setFixedWidth(width);
    // The width is fixed first because the message wraps: its height, and so the box's, depends on
    // it.
    box_->adjustSize();
    box_->move((this->width() - box_->width()) / 2, (height() - box_->height()) / 2);
}

void CameraScreenAlert::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    fillInBands(painter, rect(), QColor(0, 0, 0, 110));
}

void CameraScreenAlert::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape) {
        onCancel_();
        return;
    }
    // The base class ignores keys it has no use for, so they travel on to the parent widget.
    QWidget::keyPressEvent(event);
}

void CameraScreenAlert::mousePressEvent(QMouseEvent* event)
{
    // Modal: a stray click beside the box answers nothing.
    event->accept();
}

} // namespace velmora
