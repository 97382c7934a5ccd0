/*
 * Builds one key per option inside a scroll area and runs the list's life as a popup window. The
 * owner constructs it, calls placeAt() and then show(); resizeEvent() lays out the contents and
 * showEvent() puts the focus on a row. A click or Return on a row runs the pick and then close(),
 * and hideEvent() tells the owner. rows_ keeps the order of the labels, so a row's place is the
 * index handed to the pick.
 */
#include "Velmora/ui/midnight/MidnightChoicePopover.h"

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightChoice.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QPointer>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
constexpr int anchorGap = 6;
} // namespace

// background_ is created before scroll_, so the backdrop lies beneath the rows.
MidnightChoicePopover::MidnightChoicePopover(const std::vector<QString>& labels, const std::vector<bool>& chosen,
                                             std::function<void(int)> pick, std::function<void()> dismissed,
                                             QWidget* parent)
    : QWidget(parent, Qt::Popup), background_(new MidnightBackground(this)), scroll_(new QScrollArea(this)),
      dismissed_(std::move(dismissed))
{
    // The list deletes itself once closed, so an owner that keeps a pointer has to drop it in
    // `dismissed`.
    setAttribute(Qt::WA_DeleteOnClose);
    // Three options give 3 x 56 + 40 = 208; eight would give 488 and are held at 400.
    setFixedSize(static_cast<int>(midnightChoicePopoverWidth),
                 static_cast<int>(std::lround(midnightChoicePopoverHeight(labels.size()))));
    styleMidnightScrollArea(*scroll_);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Rows start in their chosen state, so a list opens already lit, with no fade-in.
        const bool on = i < chosen.size() && chosen[i];
        auto* row = new MidnightKeyButton(labels[i], on ? "checkmark" : "", {on, false, MidnightTone::selection, true},
                                          content);
        row->setSpread(0);
        row->setFocusPolicy(Qt::StrongFocus);
        row->installEventFilter(this);
        // The value is written before the list closes.
        // The pick may take the menu (and this list with it) away: a list gone is not closed.
        connect(row, &QAbstractButton::clicked, this, [this, pick, i] {
            QPointer<MidnightChoicePopover> self(this);
            if (pick)
                pick(static_cast<int>(i));
            if (self)
                close();
        });
        rows_.push_back(row);
        column->addWidget(row);
    }
    column->addStretch();
    scroll_->setWidget(content);
    setChosen(chosen);
}

void MidnightChoicePopover::fitContent()
{
    // The rows' height follows their width (labels wrap), so the list is sized here rather
    // than by the scroll area, which would take the height the rows need at their narrowest.
    QWidget* content = scroll_->widget();
    // The rows are measured at the full width first. Only when they are taller than the view does
    // the scroll bar take its share, and the height is asked again because narrower labels may
    // wrap onto more lines.
    int width = scroll_->width();
    int height = content->heightForWidth(width);
    if (height > scroll_->height()) {
        width -= scroll_->verticalScrollBar()->sizeHint().width();
        height = content->heightForWidth(width);
    }
    content->resize(width, std::max(height, scroll_->height()));
}

void MidnightChoicePopover::setChosen(const std::vector<bool>& chosen)
{
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const bool on = i < chosen.size() && chosen[i];
        rows_[i]->setChosen(on);
        rows_[i]->setSymbol(on ? "checkmark" : "");
    }
    fitContent();
}

// The list goes above only if it fits there, else it stays below. With a key 40 high at y 700, a
// list 400 high and a screen 1080 high, below would run from 746 to 1146, so it goes to 700 - 6 -
// 400 = 294.
void MidnightChoicePopover::placeAt(const QRect& anchor)
{
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    const QRect room = screen ? screen->availableGeometry() : QRect(anchor.center() - QPoint(2000, 2000), QSize(4000, 4000));
    QPoint at(anchor.center().x() - width() / 2, anchor.bottom() + 1 + anchorGap);
    if (at.y() + height() > room.bottom() && anchor.top() - anchorGap - height() >= room.top())
        at.setY(anchor.top() - anchorGap - height());
    // The inner max keeps the upper bound from falling under the lower one on a screen narrower
    // than the list, which std::clamp does not allow; the left edge then wins.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - width())));
    move(at);
}

void MidnightChoicePopover::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Keyboard users start on the chosen row, or the first.
    auto start = std::find_if(rows_.begin(), rows_.end(), [](MidnightKeyButton* row) { return row->keyStyle().lit; });
    if (start == rows_.end() && !rows_.empty())
        start = rows_.begin();
    if (start != rows_.end()) {
        (*start)->setFocus(Qt::PopupFocusReason);
        scroll_->ensureWidgetVisible(*start);
    }
}

void MidnightChoicePopover::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Taking the callback out of the member first makes it run once, however often the window is
    // hidden.
    if (auto done = std::exchange(dismissed_, nullptr))
        done();
}

// The fit made in the constructor ran before the scroll area had its real size, so the rows are
// fitted again here, after setGeometry().
void MidnightChoicePopover::resizeEvent(QResizeEvent*)
{
    background_->setGeometry(rect());
    scroll_->setGeometry(rect());
    fitContent();
}

// Stops at both ends without wrapping. With three rows and none focused, Down goes from -1 to 0
// and Up from 3 to 2; Down on the last gives 3, clamped to 2.
void MidnightChoicePopover::moveFocus(int step)
{
    if (rows_.empty())
        return;
    const auto current = std::find(rows_.begin(), rows_.end(), focusWidget());
    int index = current == rows_.end() ? (step > 0 ? -1 : static_cast<int>(rows_.size()))
                                       : static_cast<int>(current - rows_.begin());
    index = std::clamp(index + step, 0, static_cast<int>(rows_.size()) - 1);
    rows_[static_cast<std::size_t>(index)]->setFocus(Qt::TabFocusReason);
    scroll_->ensureWidgetVisible(rows_[static_cast<std::size_t>(index)]);
}

bool MidnightChoicePopover::eventFilter(QObject* watched, QEvent* event)
{
    // The rows' own scroll area would take the arrow keys for scrolling.
    if (event->type() == QEvent::KeyPress && handleKey(static_cast<QKeyEvent*>(event)))
        return true;
    return QWidget::eventFilter(watched, event);
}

bool MidnightChoicePopover::handleKey(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Down: moveFocus(1); return true;
    case Qt::Key_Up: moveFocus(-1); return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (auto* row = qobject_cast<QAbstractButton*>(focusWidget())) {
            // The pick runs inside click() and may destroy this list, so no member may be touched
            // afterwards.
            row->click();
            return true;
        }
        return false;
    default: return false; // Escape reaches the popup itself, which closes
    }
}

} // namespace velmora
