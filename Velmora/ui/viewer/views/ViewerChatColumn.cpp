#include "Velmora/ui/viewer/views/ViewerChatColumn.h"

#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerDiscard.h"
#include "Velmora/ui/viewer/views/ViewerMotion.h"
#include "Velmora/ui/viewer/views/ViewerToast.h"

#include <QHBoxLayout>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>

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
    // A new line comes in on a spring; a line gone fades out where it was, then goes. The
    // lines in between keep their toasts (and their places, until a leaving one is gone).
    const bool reduceMotion = model_.parameters().reduceMotion;
    std::vector<ViewerToast*> kept;
    for (ViewerToast* toast : toasts_) {
        const bool stays = std::any_of(s.viewerToasts.begin(), s.viewerToasts.end(),
                                       [toast](const CameraViewerMessage& m) { return m.id == toast->message().id; });
        if (stays) {
            kept.push_back(toast);
        } else if (reduceMotion || !isVisible()) {
            delete toast;
        } else {
            leaving_.push_back(toast);
            ViewerFade* fade = ViewerFade::of(toast);
            QObject::connect(fade, &QAbstractAnimation::finished, toast, [this, toast] {
                std::erase(leaving_, toast);
                toast->deleteLater();
            });
            ViewerFade::show(toast, false, viewermotion::toastOut());
        }
    }
    toasts_ = kept;
    for (const auto& line : s.viewerToasts) {
        const bool shown = std::any_of(toasts_.begin(), toasts_.end(),
                                       [&line](const ViewerToast* t) { return t->message().id == line.id; });
        if (shown) continue;
        auto* toast = new ViewerToast(line, this);
        toastList_->addWidget(toast, 0, Qt::AlignLeft);
        toasts_.push_back(toast);
        if (reduceMotion) {
            toast->show(); // now, not on the layout's later turn: the owner sizes the column from it
        } else {
            toast->hide();
            ViewerFade::of(toast)->setSelfDrawn();
            ViewerFade::show(toast, true, viewermotion::toastIn());
        }
    }
    if (entry_) entry_->refresh();
    if (entryRow_) {
        const bool want = voiceShown_;
        // The key goes once the click that led here (one of its own) has returned.
        if (!want) viewerdiscard::later(voice_);
        // Made once while shown and updated where it is (a press under way and the focus stay);
        // a new player or name is what its talk key joins with from then on.
        if (want && !voice_) {
            voice_ = new MidnightOpenVoiceKey(*model_.chat().voice(), s.viewerName, s.player.get(), this);
            if (voicePlace_ == VoiceKeyPlace::above)
                column_->insertWidget(0, voice_, 0, Qt::AlignLeft);
            else
                entryRow_->insertWidget(1, voice_);
        }
        if (voice_) {
            voice_->setTarget(s.viewerName, s.player.get());
            voice_->refresh();
        }
    }
    // Sized from what it holds when that changed. The owner may size it otherwise (the docked
    // player's column spans the room beside the keys): sized back and forth at each refresh,
    // it would be drawn whole, with the picture under it, at every letter typed in its field.
    const QSize wanted = sizeHint();
    if (wanted != sizedFor_) {
        sizedFor_ = wanted;
        adjustSize();
    }
}

} // namespace velmora
