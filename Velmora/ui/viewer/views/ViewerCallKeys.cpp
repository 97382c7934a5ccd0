/*
 * Keeps three key widgets for the whole life of the row and refills them from watchCallKeys() at
 * each refresh(). A press reads the conversation from the model at that moment, so it acts on the
 * current one. refresh() does not show or hide the row: active() tells the owner whether there is
 * a call to show.
 */
#include "Velmora/ui/viewer/views/ViewerCallKeys.h"

#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include <QHBoxLayout>

namespace velmora {

using viewerlook::qs;

ViewerCallKeys::ViewerCallKeys(WatchScreenModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    // Must be in the order of watchCallKeys(), as refresh() pairs keys by index.
    const WatchCallKey::Role roles[] = {WatchCallKey::Role::microphone, WatchCallKey::Role::camera,
                                        WatchCallKey::Role::leave};
    for (int i = 0; i < 3; ++i) {
        keys_[i] = new MidnightKeyButton("", "", {false, false, MidnightTone::selection, true}, this);
        const WatchCallKey::Role role = roles[i];
        connect(keys_[i], &QAbstractButton::clicked, this, [this, role] { pressWatchCallKey(role, model_.conversation()); });
        row->addWidget(keys_[i], 0, Qt::AlignCenter);
    }
    refresh();
}

void ViewerCallKeys::refresh()
{
    const std::vector<WatchCallKey> keys = watchCallKeys(model_.conversation());
    active_ = keys.size() == 3;
    // Without a full set the keys hold their last look, so active() must be checked before showing
    // them.
    if (!active_) return;
    for (int i = 0; i < 3; ++i) {
        const WatchCallKey& key = keys[std::size_t(i)];
        keys_[i]->setText(qs(key.text));
        keys_[i]->setSymbol(qs(key.symbol));
        keys_[i]->setKeyStyle(key.style);
        keys_[i]->setEnabled(key.enabled);
        keys_[i]->setAccessibleName(qs(key.accessibleName));
    }
    adjustSize();
}

} // namespace velmora
