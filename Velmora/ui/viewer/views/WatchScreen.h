// The viewer screen: find a feed, watch it, chat, talk back, open a voice line, join the
// conversation, record, send to the virtual devices. The shell's one entry:
//
//     auto screen = new WatchScreen(parameters, WatchScreen::standardEnvironment(deviceSession));
//
// `parameters` are what the app passes (active, the send-side switch, the immersive callback,
// and for a joined viewing session its stream path, chat room, share code and close action);
// the environment holds the screen's collaborators (chat, conversation, code watch, sender,
// recorder, LAN browser, players, feed list, share status). The screen starts when first
// shown and tears its viewing down when destroyed; setActive() follows the window's choice.
//
// Layers, back to front: the picture (the docked player for a joined session, the full player
// for a feed found here, or the feed finder while nothing plays), the session overlay while
// the stream has ended or paused, the camera-full notice, the join and chat-name prompts.
// Unless the desktop asks for no motion (Parameters::reduceMotion), the pieces come and go
// along their own curves (ViewerMotion).
#pragma once

#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"

#include <QPointer>
#include <QWidget>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

class QScrollArea;

namespace velmora {

class CameraFullNotice;
class DeviceSession;
class FeedFinderPage;
class SessionOverlay;
class WatchPrompt;

class WatchScreen : public QWidget {
public:
    WatchScreen(WatchScreenModel::Parameters parameters, WatchScreenModel::Environment environment,
                QWidget* parent = nullptr);
    ~WatchScreen() override;

    /// The app's collaborators: the realtime client, the stream recorder, the virtual-device
    /// sender, Avahi, the media server's feed list and the camera-share service; a player kept
    /// by a call that just ended is taken from `session`.
    static WatchScreenModel::Environment standardEnvironment(DeviceSession& session);
    /// Starts `command` (a program, found on PATH when not a path, and its arguments) on its
    /// own, not as a child the app waits for; a program that cannot start is logged.
    static void startProgram(const std::vector<std::string>& command);
    /// Loads the viewer's fonts ahead, while the app idles: one face a turn, every
    /// `interval`, starting after `delay`. What the first viewer screen's build then finds
    /// loaded is half of what its turns cost. The stream recorder is made a second later.
    static void warmUp(std::chrono::milliseconds delay = std::chrono::milliseconds(0),
                       std::chrono::milliseconds interval = std::chrono::milliseconds(20));

    WatchScreenModel& model() { return *model_; }
    void setActive(bool active) { model_->setActive(active); }
    /// Follows a change of the desktop's motion wish while the screen shows; turned on, every
    /// fade and picture motion under way ends at once where it was going.
    void setReduceMotion(bool reduce);
    /// Redraws every layer from the model's state.
    void refresh();

    /// The feed finder (none on a joined session's screen, which never shows it).
    FeedFinderPage* finder() const { return finder_; }
    /// The finder's scroll view (it scrolls in a window shorter than the page).
    QScrollArea* finderScroll() const { return finderHost_; }
    /// The player's picture, keys and chat while a player plays (none else). It comes on the
    /// turn after the screen's first show with its picture and top row, and its chat and keys
    /// a piece a turn after that; asked for earlier, it is made whole at once.
    WatchPlayerArea* playerArea();
    /// The layers that wait hidden over the picture; each comes on a later turn than the
    /// screen's first show (asked for earlier, they are made at once).
    SessionOverlay* overlay();
    CameraFullNotice* fullNotice();
    WatchPrompt* joinPrompt();
    WatchPrompt* namePrompt();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();
    void makeFinder();
    WatchPlayerArea::Form areaForm() const;
    /// A player plays whose area waits for the turn after the screen's first show.
    bool areaDue() const;
    /// Makes the area the player needs (or lets it go when none plays).
    void makeArea();
    /// A turn of the chrome stage: the area's next piece of chrome, then the stages after.
    void makeChromeTurn();
    /// Asks for the chrome stage's next turn, after the window's drawing of this one.
    void nextChromeTurn();
    /// The overlay, the notice and the prompts wait for the screen's last stages.
    bool layersDue() const;
    /// The overlay and the notice, hidden (a stage of their own; makeLayers() makes them too).
    void makeOverlay();
    /// Every layer: the overlay and the notice if not made yet, and the prompts.
    void makeLayers();
    /// The join prompt, hidden (a stage of its own; makeLayers() makes it too).
    void makeJoinPrompt();

    std::unique_ptr<WatchScreenModel> model_;
    bool appeared_ = false;
    // What the screen has made so far: the screen itself (until the turn after its first
    // show), then the player's area (picture and top row), then the area's chat and keys (a
    // piece a turn), then
    // the overlay and notice, then the whole.
    enum class Stage { shell, area, chrome, overlay, whole };
    Stage stage_ = Stage::whole;
    bool refreshing_ = false;
    bool shownEnded_ = false;
    QScrollArea* finderHost_ = nullptr;
    FeedFinderPage* finder_ = nullptr;
    WatchPlayerArea* area_ = nullptr;
    std::vector<QPointer<QWidget>> discarded_; // areas replaced, deleted on the loop's next turn
    SessionOverlay* overlay_ = nullptr;
    CameraFullNotice* notice_ = nullptr;
    WatchPrompt* joinPrompt_ = nullptr;
    WatchPrompt* namePrompt_ = nullptr;
};

} // namespace velmora
