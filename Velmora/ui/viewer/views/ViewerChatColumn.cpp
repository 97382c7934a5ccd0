#include "Velmora/ui/viewer/views/ViewerChatColumn.h"

#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerToast.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace velmora {

ViewerChatColumn::ViewerChatColumn(WatchScreenModel& model, bool withEntry, QWidget* parent, VoiceKeyPlace voicePlace)
    : QWidget(parent), model_(model), voicePlace_(voicePlace)
{
    auto* column = column_ = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    toastList_ = new QVBoxLayout;
    toastList_->setSpacing(8);
    column->addLayout(toastList_);
    if (withEntry) {
        entryRow_ = new QHBoxLayout;
        entryRow_->setSpacing(12);
        entry_ = new ViewerChatEntry(model_, this);
        entry_->setMaximumWidth(440);
        entryRow_->addWidget(entry_, 0, Qt::AlignLeft);
        entryRow_->addStretch(1);
        column->addLayout(entryRow_);
    }
    refresh();
}

void ViewerChatColumn::setVoiceKeyShown(bool shown)
{
    if (shown == voiceShown_) return;
    voiceShown_ = shown;
    refresh();
}

void ViewerChatColumn::refresh()
{
    const WatchScreenState& s = model_.state();
    std::vector<std::string> ids;
    for (const auto& t : s.viewerToasts) ids.push_back(t.id);
    if (ids != shown_) {
        for (ViewerToast* t : toasts_) delete t;
        toasts_.clear();
        for (const auto& line : s.viewerToasts) {
            auto* toast = new ViewerToast(line, this);
            toastList_->addWidget(toast, 0, Qt::AlignLeft);
            toast->show(); // now, not on the layout's later turn: the owner sizes the column from it
            toasts_.push_back(toast);
        }
        shown_ = ids;
    }
    if (entry_) entry_->refresh();
    if (entryRow_) {
        const bool want = voiceShown_;
        if (!want && voice_) {
            delete voice_;
            voice_ = nullptr;
        }
        // Made anew for a new player and for a new name (the key joins under the name it holds).
        if (want && (!voice_ || voicePlayer_ != s.player || voiceName_ != s.viewerName)) {
            delete voice_;
            voicePlayer_ = s.player;
            voiceName_ = s.viewerName;
            voice_ = new MidnightOpenVoiceKey(*model_.chat().voice(), s.viewerName, s.player.get(), this);
            if (voicePlace_ == VoiceKeyPlace::above)
                column_->insertWidget(0, voice_, 0, Qt::AlignLeft);
            else
                entryRow_->insertWidget(1, voice_);
        }
        if (voice_) voice_->refresh();
    }
    adjustSize();
}

} // namespace velmora
