#include "Velmora/ui/camera/CameraControlBar.h"

#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QHBoxLayout>
#include <QEasingCurve>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora {

namespace {

QLabel* plateLabel(const QString& text, double opacity, QWidget* parent)
{
    auto* label = plainTextLabel(text, parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    label->setFont(midnightTextFont(12, QFont::Medium));
    label->setStyleSheet(QString("color: white; background: rgba(0,0,0,%1); border-radius: 10px; padding: 6px 12px;")
                             .arg(static_cast<int>(opacity * 255)));
    return label;
}

// Frames the bar gives its keys (points): the start key is wide, pause and stop narrow.
int frameWidth(ControlBarKey::Role role)
{
    using Role = ControlBarKey::Role;
    switch (role) {
    case Role::start: return 220;
    case Role::pause: return 74;
    case Role::stop: return 62;
    case Role::callMicrophone: return 140;
    default: return 44;
    }
}

} // namespace

CameraControlBar::CameraControlBar(std::function<void(ControlBarKey::Role)> press, QWidget* parent)
    : QWidget(parent), press_(std::move(press))
{
    setAttribute(Qt::WA_TranslucentBackground);
}

bool CameraControlBar::setBar(const ControlBarLayout& layout)
{
    const bool sameTexts = layout.shareEndError == shownError_ && layout.conversationStrip == shownStrip_;
    if (built_ && layout.keys == shown_ && sameTexts) return false;
    const bool sameKeys = std::equal(layout.keys.begin(), layout.keys.end(), shown_.begin(), shown_.end(),
                                     [](const ControlBarKey& a, const ControlBarKey& b) { return a.role == b.role; });
    if (built_ && sameKeys && sameTexts) {
        shown_ = layout.keys;
        for (const ControlBarKey& entry : layout.keys) apply(*keys_.at(entry.role), entry);
        adjustSize();
        return true;
    }
    rebuild(layout);
    return true;
}

void CameraControlBar::apply(MidnightKeyButton& key, const ControlBarKey& entry)
{
    const QString title = QString::fromStdString(entry.title);
    if (key.text() != title) key.setText(title);
    key.setSymbol(QString::fromStdString(entry.symbol));
    key.setKeyStyle({entry.lit, entry.bright, entry.tone, true});
    key.setEnabled(entry.enabled);
    key.setAccessibleName(QString::fromStdString(entry.accessibleName));
    key.setAccessibleDescription(QString::fromStdString(entry.accessibleValue)); // Qt gives a button no value of its own
    key.setMinimumWidth(std::max(frameWidth(entry.role), key.minimumSizeHint().width()));
}

void CameraControlBar::rebuild(const ControlBarLayout& layout)
{
    built_ = true;
    shown_ = layout.keys;
    shownError_ = layout.shareEndError;
    shownStrip_ = layout.conversationStrip;
    // The keys of roles still shown stay the same widgets, updated where they are: a key held
    // down, under the pointer or holding the focus keeps its press and its focus whatever
    // comes or goes beside it (a take becomes available, a call starts).
    std::map<ControlBarKey::Role, MidnightKeyButton*> old = std::move(keys_);
    keys_.clear();
    bool holding = false;
    for (const ControlBarKey& entry : layout.keys) {
        const auto kept = old.find(entry.role);
        if (kept == old.end()) continue;
        keys_[entry.role] = kept->second;
        holding = holding || kept->second->isDown() || kept->second->hasFocus();
        old.erase(kept);
    }
    // New keys are shown while the bar is hidden and come into view with it at once: each
    // widget shown on its own in a visible window asks the X server where the pointer is (a
    // round trip the GUI thread waits for), the bar's children shown with it do not. Not while
    // a kept key is held or focused: hiding the bar would take its press and focus away.
    const bool visible = !isHidden();
    if (visible && !holding) hide();
    // A key gone may be the one whose click led here: it goes once the click has returned.
    delete QWidget::layout();
    for (const auto& [role, key] : old) {
        key->hide();
        key->setParent(nullptr);
        key->deleteLater();
    }
    for (QLabel* label : {shareEndError_, strip_}) {
        if (!label) continue;
        label->hide();
        label->deleteLater();
    }
    shareEndError_ = strip_ = nullptr;

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    if (layout.shareEndError) {
        shareEndError_ = plateLabel(QString::fromStdString(*layout.shareEndError), 0.8, this);
        column->addWidget(shareEndError_, 0, Qt::AlignHCenter);
        shareEndError_->show();
    }
    if (layout.conversationStrip) {
        strip_ = plateLabel(QString::fromStdString(*layout.conversationStrip), 0.7, this);
        column->addWidget(strip_, 0, Qt::AlignHCenter);
        strip_->show();
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addStretch(1);
    for (const ControlBarKey& entry : layout.keys) {
        MidnightKeyButton*& key = keys_[entry.role];
        if (!key) {
            key = new MidnightKeyButton(QString::fromStdString(entry.title), QString::fromStdString(entry.symbol),
                                        {entry.lit, entry.bright, entry.tone, true}, this);
            if (entry.role == ControlBarKey::Role::mute) key->setLitMotion(muteLitSeconds, QEasingCurve::InOutQuad);
            const ControlBarKey::Role role = entry.role;
            connect(key, &QAbstractButton::clicked, this, [this, role] { press_(role); });
        }
        apply(*key, entry);
        row->addWidget(key);
        key->show(); // now, not when the layout gets to it: the bar's size must count it at once
    }
    row->addStretch(1);
    column->addLayout(row);
    adjustSize();
    if (visible) show();
}

MidnightKeyButton* CameraControlBar::key(ControlBarKey::Role role) const
{
    const auto it = keys_.find(role);
    return it == keys_.end() ? nullptr : it->second;
}

} // namespace velmora
