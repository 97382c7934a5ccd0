/*
 * Shows the chosen label on a key and opens a popover with all the options when the key is
 * clicked. setChosen() turns the flags into the key's text and passes them on to an open popover.
 * popover_ doubles as the open state: open() sets it, and the callback given to the list clears it
 * as the list hides.
 */
#include "Velmora/ui/midnight/MidnightChoiceMenu.h"

#include "Velmora/ui/midnight/MidnightChoicePopover.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QFontMetrics>
#include <QLabel>
#include <QVBoxLayout>

namespace velmora {

// chosen_ takes its size from labels_, not from the moved-from argument, which relies on labels_
// being declared first.
MidnightChoiceMenu::MidnightChoiceMenu(const QString& title, std::vector<QString> labels, bool warning,
                                       std::function<void(int)> pick, QWidget* parent)
    : QWidget(parent), labels_(std::move(labels)), chosen_(labels_.size(), false), pick_(std::move(pick)),
      caption_(plainTextLabel(title.toUpper(), this)),
      key_(new MidnightKeyButton("Unavailable", "chevron.down",
                                 {false, false, warning ? MidnightTone::warning : MidnightTone::selection, true}, this))
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    caption_->setFont(midnightMonoFont(10, 1.5));
    // An empty title still keeps its caption line.
    caption_->setMinimumHeight(QFontMetrics(caption_->font()).height());
    QPalette palette = caption_->palette();
    palette.setColor(QPalette::WindowText, qColor(MidnightColor::secondaryText()));
    caption_->setPalette(palette);
    column->addWidget(caption_);
    key_->setSpread(2);
    key_->setAccessibleName(title);
    connect(key_, &QAbstractButton::clicked, this, &MidnightChoiceMenu::open);
    column->addWidget(key_);
    column->addStretch();
    setChosen(chosen_);
}

void MidnightChoiceMenu::setChosen(const std::vector<bool>& chosen)
{
    chosen_ = chosen;
    // Flags beyond the labels are dropped and missing ones count as not chosen: with three labels,
    // {false, true} becomes {false, true, false} and the second label shows.
    chosen_.resize(labels_.size(), false);
    QString text = "Unavailable";
    for (std::size_t i = 0; i < labels_.size(); ++i) {
        if (chosen_[i]) {
            text = labels_[i]; // the first chosen option in list order
            break;
        }
    }
    key_->setText(text);
    key_->updateGeometry();
    key_->update();
    if (popover_)
        popover_->setChosen(chosen_);
}

void MidnightChoiceMenu::setTitle(const QString& title)
{
    if (caption_->text() != title.toUpper()) caption_->setText(title.toUpper());
    key_->setAccessibleName(title);
}

void MidnightChoiceMenu::setOptions(std::vector<QString> labels)
{
    if (labels == labels_) return;
    labels_ = std::move(labels);
    // Closing hides the list at once and its callback sets popover_ to null, so setChosen() below
    // no longer reaches rows built from the old labels.
    if (popover_) popover_->close();
    setChosen(chosen_);
}

void MidnightChoiceMenu::setReduceMotion(bool on)
{
    setMidnightReduceMotion(*this, on);
}

void MidnightChoiceMenu::open()
{
    if (popover_)
        return;
    popover_ = new MidnightChoicePopover(labels_, chosen_, pick_, [this] { popover_ = nullptr; }, this);
    popover_->placeAt(QRect(key_->mapToGlobal(QPoint(0, 0)), key_->size()));
    popover_->show();
}

} // namespace velmora
