// The call keys of the docked viewer while this viewer is the guest of a running call: the
// call's microphone, its camera and "Leave" (the call only; the viewing goes on), in a row of
// compact Midnight keys. Hidden outside such a call. It draws watchCallKeys() and presses
// them on the screen's conversation.
#pragma once

#include "Velmora/ui/viewer/WatchCallKeys.h"

#include <QWidget>

namespace velmora {

class MidnightKeyButton;
class WatchScreenModel;

class ViewerCallKeys : public QWidget {
public:
    explicit ViewerCallKeys(WatchScreenModel& model, QWidget* parent = nullptr);
    void refresh();
    /// A guest's call runs: the keys have something to show.
    bool active() const { return active_; }

    MidnightKeyButton* microphoneKey() const { return keys_[0]; }
    MidnightKeyButton* cameraKey() const { return keys_[1]; }
    MidnightKeyButton* leaveKey() const { return keys_[2]; }

private:
    WatchScreenModel& model_;
    MidnightKeyButton* keys_[3];
    bool active_ = false;
};

} // namespace velmora
