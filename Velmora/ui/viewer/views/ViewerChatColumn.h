// The chat over the picture: the toasts, oldest first, and under them the chat entry. When
// asked, the open-voice key goes beside the entry (a landscape window) or above the toasts
// (the bar over a paused session, where key, toasts and entry stack in one column).
#pragma once

#include <QSize>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QVBoxLayout;
class QHBoxLayout;

namespace velmora {

class MidnightOpenVoiceKey;
class SRTPlayer;
class ViewerChatEntry;
class ViewerToast;
class WatchScreenModel;

class ViewerChatColumn : public QWidget {
public:
    enum class VoiceKeyPlace { besideEntry, above };

    /// `withEntry` false: the toasts alone (the full player shows its entry elsewhere).
    ViewerChatColumn(WatchScreenModel& model, bool withEntry, QWidget* parent = nullptr,
                     VoiceKeyPlace voicePlace = VoiceKeyPlace::besideEntry);
    void setVoiceKeyShown(bool shown);
    void refresh();

    ViewerChatEntry* entry() const { return entry_; }
    /// The open-voice key beside the entry (none until shown with a player).
    MidnightOpenVoiceKey* voiceKey() const { return voice_; }
    const std::vector<ViewerToast*>& toasts() const { return toasts_; }
    /// Toasts gone from the chat and still fading out where they were.
    const std::vector<ViewerToast*>& leavingToasts() const { return leaving_; }
    bool hasLeavingToasts() const { return !leaving_.empty(); }

private:
    WatchScreenModel& model_;
    VoiceKeyPlace voicePlace_;
    QVBoxLayout* column_;
    QVBoxLayout* toastList_;
    QHBoxLayout* entryRow_ = nullptr;
    ViewerChatEntry* entry_ = nullptr;
    MidnightOpenVoiceKey* voice_ = nullptr;
    bool voiceShown_ = false;
    QSize sizedFor_; // the size hint the column last took as its size
    std::vector<ViewerToast*> toasts_;
    std::vector<ViewerToast*> leaving_;
};

} // namespace velmora
