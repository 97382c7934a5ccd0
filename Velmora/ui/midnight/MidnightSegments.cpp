/*
 * Builds an optional caption above one box layout of keys, and turns that layout between a row and
 * a stack as the width changes. A click only reports the key's index; which keys are lit is set
 * from outside through setChosen().
 */
#include "Velmora/ui/midnight/MidnightSegments.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QBoxLayout>
#include <QLabel>

namespace velmora {

namespace {
constexpr int keySpacing = 6;
} // namespace

MidnightSegments::MidnightSegments(const QString& title, std::vector<QString> labels,
                                   std::function<void(int index)> pick, QWidget* parent)
    : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    if (!title.isEmpty()) {
        auto* caption = plainTextLabel(title.toUpper(), this);
        caption->setFont(midnightMonoFont(10, 1.5));
        QPalette palette = caption->palette();
        palette.setColor(QPalette::WindowText, qColor(MidnightColor::secondaryText()));
        caption->setPalette(palette);
        column->addWidget(caption);
    }
    row_ = new QBoxLayout(QBoxLayout::LeftToRight);
    row_->setSpacing(keySpacing);
    column->addLayout(row_);
    column->addStretch();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        auto* key = new MidnightKeyButton(labels[i], "", {false, false, MidnightTone::selection, true}, this);
        key->setFillsWidth(true);
        // Each key's connection holds its own copy of `pick` and its index. `pick` is called
        // without a check, so it must not be empty.
        connect(key, &QAbstractButton::clicked, this, [pick, i] { pick(static_cast<int>(i)); });
        keys_.push_back(key);
        row_->addWidget(key, 1);
    }
}

void MidnightSegments::setChosen(const std::vector<bool>& chosen)
{
    // An option with no entry in `chosen` counts as not chosen: with three keys and {true}, keys 1
    // and 2 go dark.
    for (std::size_t i = 0; i < keys_.size(); ++i)
        keys_[i]->setChosen(i < chosen.size() && chosen[i]);
}

void MidnightSegments::setReduceMotion(bool on)
{
    setMidnightReduceMotion(*this, on);
}

void MidnightSegments::arrange()
{
    // Labels are never cut: side by side only when every key gets at least its full label.
    int needed = 0;
    for (const MidnightKeyButton* key : keys_)
        needed += key->sizeHint().width();
    // Three keys with hints of 80, 90 and 100 need 270 + 2 * 6 = 282: at 282 they stay in a row,
    // at 281 they stack. max() keeps an empty control from counting a gap of -6.
    needed += keySpacing * std::max(0, static_cast<int>(keys_.size()) - 1);
    const bool stack = needed > width();
    // Only a change of direction touches the layout. stacked_ starts false to match the
    // LeftToRight row the constructor makes.
    if (stack == stacked_)
        return;
    stacked_ = stack;
    row_->setDirection(stack ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
}

void MidnightSegments::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    arrange();
}

} // namespace velmora
