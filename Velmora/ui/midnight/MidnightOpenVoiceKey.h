// The viewer's open-voice control: the controller's status in a glass caption, then the talk
// key or, once the line is open, the mute, camera and leave keys with the audio processing
// note under them. It holds no state: the owner calls refresh() whenever the controller
// publishes a change. A refresh updates the keys it shows where they are: a key under the
// pointer, held down or holding the keyboard focus stays the same widget, so its press still
// clicks and its focus stays; only a key whose role went away goes (after its own click).
#pragma once

#include "Velmora/ui/midnight/MidnightOpenVoiceKeys.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

class QHBoxLayout;

namespace velmora {

class MidnightGlassPanel;
class MidnightKeyButton;

class MidnightOpenVoiceKey : public QWidget {
public:
    MidnightOpenVoiceKey(OpenVoiceControl& voice, std::string name, SRTPlayer* player, QWidget* parent = nullptr);
    ~MidnightOpenVoiceKey() override;

    /// Keys change without animation (the desktop's reduce-motion setting), for a key with no
    /// screen around it; inside a screen it follows the screen's.
    void setReduceMotion(bool on);
    /// Redraws from the controller's current state.
    void refresh();
    /// The name the talk key joins under and the player it joins beside (the owner's current).
    void setTarget(std::string name, SRTPlayer* player);
    const std::vector<MidnightKeyButton*>& keys() const { return keys_; }
    bool captionShown() const;
    /// The audio processing note: it hangs centred under the row, outside the key's own
    /// rectangle (a sibling laid over its neighbours), takes no layout space and is never cut.
    QLabel* processingNote() const { return note_.data(); }

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    OpenVoiceControl& voice_;
    std::string name_;
    SRTPlayer* player_;
    MidnightGlassPanel* captionPanel_;
    QLabel* caption_;
    QWidget* row_;
    QHBoxLayout* rowLayout_;
    std::vector<MidnightKeyButton*> keys_;
    std::vector<MidnightVoiceKey::Role> roles_; // keys_[i]'s role
    void placeNote();
    MidnightKeyButton* makeKey(const MidnightVoiceKey& spec);

    QPointer<QLabel> note_; // lives in the parent, so the parent may have taken it down first
};

} // namespace velmora
