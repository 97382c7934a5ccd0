#include "Velmora/ui/viewer/views/WatchPrompt.h"

#include "Velmora/ui/midnight/MidnightFocusTrap.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightTextField.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora {

using namespace viewerlook;

WatchPrompt::WatchPrompt(const QString& title, const QString& message, const QString& fieldLabel,
                         std::vector<Button> buttons, QWidget* parent)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    auto* outer = new QVBoxLayout(this);
    auto* card = new QWidget(this);
    card->setObjectName("promptCard");
    card->setAttribute(Qt::WA_StyledBackground);
    card->setStyleSheet(QString("#promptCard { background: %1; border: 1px solid %2; border-radius: 10px; }")
                            .arg(surface.name(), raised.name()));
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(10);
    column->addWidget(label(title, rounded(15, QFont::Bold), Qt::white, card));
    column->addWidget(label(message, rounded(12, QFont::Normal), pale, card, true));
    if (!fieldLabel.isEmpty()) {
        // The panel a style sheet would draw, drawn by the field itself a few rows at a time: a
        // style sheet's rounded fill may wait on Qt's thread pool at every letter. The
        // selection keeps the palette's colour.
        field_ = new MidnightTextField({ink, raised, 6, QMargins(6, 6, 6, 6), pale, QColor()}, card);
        field_->setPlaceholderText(fieldLabel);
        field_->setAccessibleName(fieldLabel);
        column->addWidget(field_);
    }
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    for (Button& b : buttons) {
        // "&" is shown as it is ("Save & Send"), not taken for a keyboard shortcut's marker.
        auto* button = new QPushButton(withShownAmpersands(b.text), card);
        button->setAccessibleName(b.text);
        button->setStyleSheet(QString("QPushButton { color: %1; background: %2; border: 1px solid %3; border-radius: 6px;"
                                      " padding: 6px 12px; }")
                                  .arg(pale.name(), raised.name(), muted.name()));
        connect(button, &QPushButton::clicked, this, [action = std::move(b.action)] {
            if (action) action();
        });
        row->addWidget(button);
        buttons_.push_back(button);
    }
    column->addLayout(row);
    // 360 wide unless the keys need more: a key never shows part of its label.
    const QMargins margins = column->contentsMargins();
    card->setMaximumWidth(std::max(360, row->sizeHint().width() + margins.left() + margins.right()));
    outer->addWidget(card, 0, Qt::AlignCenter);
}

QPushButton* WatchPrompt::button(const QString& text) const
{
    for (QPushButton* b : buttons_)
        if (b->accessibleName() == text) return b;
    return nullptr;
}

void WatchPrompt::paintEvent(QPaintEvent* event)
{
    // Dims what lies behind. In bands: the screen under the prompt repaints whole at times (a
    // letter typed here refreshes it), and one translucent fill that tall waits on Qt's pool.
    QPainter painter(this);
    fillInBands(painter, event->rect(), QColor(0, 0, 0, 140));
}

void WatchPrompt::takeFocus()
{
    if (field_) field_->setFocus(Qt::OtherFocusReason);
    else if (!buttons_.empty()) buttons_.front()->setFocus(Qt::OtherFocusReason);
    else setFocus(Qt::OtherFocusReason);
}

void WatchPrompt::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Escape && escape_) {
        escape_();
        return;
    }
    QWidget::keyPressEvent(event);
}

bool WatchPrompt::focusNextPrevChild(bool next) { return midnightFocusWithin(*this, next); }

} // namespace velmora
