// The row of keys at the bottom of the camera screen's live chrome, drawn from the view
// model's control-bar layout: start (with "Cancel" for an open share), mute, pause or the
// call's keys, stop, the camera key, and above them the share end's error and the
// conversation strip. Keys only report which one was pressed. When only the keys' looks change
// (the same keys in the same order) they change in place, so a lit change runs the key's motion:
// the mute key's takes 0.16 s, ease-in-out, like the mute it shows.
#pragma once

#include "Velmora/ui/camera/model/CameraScreenRules.h"

#include <QWidget>

#include <functional>
#include <map>

class QLabel;

namespace velmora {

class MidnightKeyButton;

class CameraControlBar : public QWidget {
public:
    explicit CameraControlBar(std::function<void(ControlBarKey::Role)> press, QWidget* parent = nullptr);
    /// Redraws for `layout`; unchanged layouts keep their widgets. Returns false when the bar
    /// already showed `layout` (nothing of it changed).
    bool setBar(const ControlBarLayout& layout);
    /// The key of `role`, or null when the bar does not show it.
    MidnightKeyButton* key(ControlBarKey::Role role) const;
    QLabel* shareEndError() const { return shareEndError_; }
    QLabel* conversationStrip() const { return strip_; }

    /// The mute key's lit change.
    static constexpr double muteLitSeconds = 0.16;

private:
    void rebuild(const ControlBarLayout& layout);
    /// Gives `key` the look and state of `entry`.
    static void apply(MidnightKeyButton& key, const ControlBarKey& entry);

    std::function<void(ControlBarKey::Role)> press_;
    std::vector<ControlBarKey> shown_;
    std::optional<std::string> shownError_;
    std::optional<std::string> shownStrip_;
    bool built_ = false;
    std::map<ControlBarKey::Role, MidnightKeyButton*> keys_;
    QLabel* shareEndError_ = nullptr;
    QLabel* strip_ = nullptr;
};

} // namespace velmora
