#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightGlassPanel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velmora {

MidnightOpenVoiceKey::MidnightOpenVoiceKey(OpenVoiceControl& voice, std::string name, SRTPlayer* player,
                                           QWidget* parent)
    : QWidget(parent), voice_(voice), name_(std::move(name)), player_(player),
      captionPanel_(new MidnightGlassPanel(this)), caption_(plainTextLabel(QString(), captionPanel_)), row_(new QWidget(this)),
      rowLayout_(new QHBoxLayout(row_)), note_(plainTextLabel(QString(), this))
{
    note_->setFont(midnightMonoFont(9));
    QPalette notePalette = note_->palette();
    notePalette.setColor(QPalette::WindowText, qColor(MidnightColor::secondaryText()));
    note_->setPalette(notePalette);
    note_->setAttribute(Qt::WA_TransparentForMouseEvents);
    note_->hide();
    row_->installEventFilter(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* captionLayout = new QVBoxLayout(captionPanel_);
    captionLayout->setContentsMargins(8, 8, 8, 8);
    caption_->setFont(midnightTextFont(11));
    QPalette palette = caption_->palette();
    palette.setColor(QPalette::WindowText, qColor(MidnightColor::primaryText()));
    caption_->setPalette(palette);
    captionLayout->addWidget(caption_);
    column->addWidget(captionPanel_, 0, Qt::AlignHCenter);
    rowLayout_->setContentsMargins(0, 0, 0, 0);
    rowLayout_->setSpacing(8);
    column->addWidget(row_, 0, Qt::AlignHCenter);
    refresh();
}

MidnightOpenVoiceKey::~MidnightOpenVoiceKey() { delete note_.data(); }

bool MidnightOpenVoiceKey::captionShown() const { return !captionPanel_->isHidden(); }

void MidnightOpenVoiceKey::setReduceMotion(bool on) { setMidnightReduceMotion(*this, on); }

void MidnightOpenVoiceKey::setTarget(std::string name, SRTPlayer* player)
{
    name_ = std::move(name);
    player_ = player;
}

MidnightKeyButton* MidnightOpenVoiceKey::makeKey(const MidnightVoiceKey& spec)
{
    // Made in its look, so a new key does not light up from unlit.
    auto* key = new MidnightKeyButton(QString::fromStdString(spec.text), QString::fromStdString(spec.symbol), spec.style, row_);
    const MidnightVoiceKey::Role role = spec.role;
    connect(key, &QAbstractButton::clicked, this, [this, role] {
        pressMidnightVoiceKey(role, voice_, name_, player_);
        refresh();
    });
    return key;
}

void MidnightOpenVoiceKey::refresh()
{
    const MidnightOpenVoiceLayout layout = midnightOpenVoiceLayout(voice_.state());
    captionPanel_->setVisible(layout.caption.has_value());
    caption_->setText(QString::fromStdString(layout.caption.value_or("")));
    // The keys of the roles still shown are kept and updated; the others go.
    std::vector<MidnightKeyButton*> keys;
    std::vector<MidnightVoiceKey::Role> roles;
    for (const MidnightVoiceKey& spec : layout.keys) {
        const auto kept = std::find(roles_.begin(), roles_.end(), spec.role); // one key a role
        MidnightKeyButton* key = kept != roles_.end() ? std::exchange(keys_[std::size_t(kept - roles_.begin())], nullptr)
                                                      : makeKey(spec);
        key->setText(QString::fromStdString(spec.text));
        key->setSymbol(QString::fromStdString(spec.symbol));
        key->setKeyStyle(spec.style);
        key->setEnabled(spec.enabled);
        key->setAccessibleName(QString::fromStdString(spec.accessibilityLabel));
        key->setAccessibleDescription(QString::fromStdString(spec.accessibilityHint));
        keys.push_back(key);
        roles.push_back(spec.role);
    }
    // A key's own click can lead here: a key gone goes once that click has returned, and the
    // keyboard focus it held moves to the first key shown (Talk gives way to Mute).
    bool focusLost = false;
    for (MidnightKeyButton* key : keys_) {
        if (!key) continue;
        focusLost = focusLost || key->hasFocus();
        rowLayout_->removeWidget(key);
        key->hide();
        key->deleteLater();
    }
    keys_ = std::move(keys);
    roles_ = std::move(roles);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        // In the layout's order; a key already in its place is left there.
        if (rowLayout_->indexOf(keys_[i]) != static_cast<int>(i)) {
            rowLayout_->removeWidget(keys_[i]);
            rowLayout_->insertWidget(static_cast<int>(i), keys_[i]);
        }
        keys_[i]->show();
    }
    if (focusLost && !keys_.empty()) keys_.front()->setFocus(Qt::OtherFocusReason);
    row_->setVisible(!keys_.empty());
    if (note_) note_->setText(QString::fromStdString(layout.processing.value_or("")));
    placeNote();
}

bool MidnightOpenVoiceKey::event(QEvent* event)
{
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
        placeNote();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

bool MidnightOpenVoiceKey::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == row_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) placeNote();
    return QWidget::eventFilter(watched, event);
}

void MidnightOpenVoiceKey::placeNote()
{
    // The note lives in the key's parent so that it may reach past the key's own rectangle;
    // its text's bottom sits 18 points under the row's bottom edge, centred on the row.
    if (!note_) return;
    QWidget* host = parentWidget() ? parentWidget() : this;
    if (note_->parentWidget() != host) note_->setParent(host);
    // The key's own hidden state: the note shares the key's parent, so when the parent goes
    // the note goes with it.
    const bool shown = !note_->text().isEmpty() && !keys_.empty() && !isHidden();
    if (!shown) {
        note_->hide();
        return;
    }
    note_->adjustSize();
    const QRect row = row_->geometry();
    const QPoint bottomCentre = row_->parentWidget()->mapTo(host, QPoint(row.center().x(), row.bottom() + 1 + 18));
    note_->move(bottomCentre.x() - note_->width() / 2, bottomCentre.y() - note_->height());
    note_->show();
    note_->raise();
}

} // namespace velmora
