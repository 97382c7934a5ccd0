// The chat over the picture: the toasts, oldest first, and under them the chat entry (with the
// open-voice key beside it when asked, as in a landscape window).
#pragma once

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
    /// `withEntry` false: the toasts alone (the full player shows its entry elsewhere).
    ViewerChatColumn(WatchScreenModel& model, bool withEntry, QWidget* parent = nullptr);
    void setVoiceKeyShown(bool shown);
    void refresh();

    ViewerChatEntry* entry() const { return entry_; }
    /// The open-voice key beside the entry (none until shown with a player).
    MidnightOpenVoiceKey* voiceKey() const { return voice_; }
    const std::vector<ViewerToast*>& toasts() const { return toasts_; }

private:
    WatchScreenModel& model_;
    QVBoxLayout* toastList_;
    QHBoxLayout* entryRow_ = nullptr;
    ViewerChatEntry* entry_ = nullptr;
    MidnightOpenVoiceKey* voice_ = nullptr;
    bool voiceShown_ = false;
    std::shared_ptr<SRTPlayer> voicePlayer_; // the player and name the open-voice key was made for
    std::string voiceName_;
    std::vector<ViewerToast*> toasts_;
    std::vector<std::string> shown_;
};

} // namespace velmora
