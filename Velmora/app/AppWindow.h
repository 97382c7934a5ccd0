// The app's one window (1000 x 680, at least 720 x 540): the screen CameraApp chooses,
// made through the ScreenFactory and replaced when the choice's identity changes, the dark
// cover while the camera starts, the exit fade over everything, the join-code sheet, the
// closure-failed alert, the storage notice (no keyring: the session is in memory only) and the
// question a close asks while a studio take records.
//
// The viewer and entry screens come and go with an opacity transition (0.35 s, ease-in-out,
// drawn by ScreenSwapVeil): one leaving fades out while the next fades in above it; the
// camera screen and the cover appear and go at once. No transition runs under the desktop's
// reduce motion, nor for the switch the exit fade makes behind its black layer.
//
// Main thread only.
#pragma once

#include "Velmora/app/CameraApp.h"
#include "Velmora/app/ScreenFactory.h"
#include "Velmora/ui/midnight/ReadyImageMemory.h"
#include "Velmora/ui/midnight/RepaintPacer.h"

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

class QLabel;
class QTimer;
class QVariantAnimation;

namespace velmora {

class DisplayFence;
class SessionExitFade;
class ScreenSwapVeil;
class SessionExitFadeOverlay;
class ShellSheet;

class AppWindow : public QWidget {
public:
    static constexpr QSize defaultSize{1000, 680};
    static constexpr QSize minimumContentSize{720, 540};
    /// How long the viewer and entry screens fade in or out.
    static constexpr int swapMilliseconds = 350;
    /// How long the storage notice stays up.
    static constexpr int storageNoticeMilliseconds = 8000;

    AppWindow(CameraApp& app, ScreenFactory factory, Clock& clock = Clock::system(), QWidget* parent = nullptr);
    ~AppWindow() override;

    /// The screen on show and its choice.
    QWidget* screen() const { return screen_; }
    const std::optional<AppScreenChoice>& shownChoice() const { return shown_; }
    SessionExitFade& fade() { return *fade_; }
    /// The running swap's transition (null: none) and what it draws.
    QVariantAnimation* swapAnimation() const { return swap_; }
    const ScreenSwapVeil& swapVeil() const { return *veil_; }
    /// Brings the window forward (a second launch asked for it).
    void comeForward();

    /// What a close asks about: whether a studio take records now, and how to finish one
    /// (`done` runs on the main thread once its last part is staged); whether the camera
    /// records a clip, and how to end it (`keep`: finished and offered, `done` once the user
    /// answered the save panel; else discarded).
    struct CloseGuard {
        std::function<bool()> takeRunning;
        std::function<void(std::function<void()> done)> finishTake;
        std::function<bool()> clipRecording;
        std::function<void(bool keep, std::function<void()> done)> endClip;
    };
    /// While a take records, closing asks "Finish the take" / "Cancel" first: finishing ends
    /// the take, then the window closes; a second close while it finishes closes at once
    /// (the take is then stopped as the app exits); a clip recording along is finished and
    /// offered with it. While the camera records a clip alone, closing asks "Finish the
    /// recording" / "Discard" (Escape: neither, the recording goes on).
    void setCloseGuard(CloseGuard guard) { closeGuard_ = std::move(guard); }

    /// The memory the next leaving screen's picture is copied into, and whether it is ready:
    /// made at the window's size (drawn, or about to be) and written once on a thread of its own
    /// from the window's making (the first write to fresh memory of that size held up
    /// the first swap). The thread that wrote it, for tests.
    const QImage& leavingMemory() const { return leavingPicture_; }
    bool leavingMemoryReady() const { return leavingReady_ && !leavingPicture_.isNull(); }
    std::thread::id leavingMemoryWriter() const { return leavingWriter_; }

    /// Whether the window holds its painting until the display has taken the frame it drew
    /// first at its size (the paints asked for meanwhile come together once it has).
    bool waitingForDisplay() const { return displayFence_ != nullptr; }
    /// Whether a repaint pass asked for within a refresh of the last waits for the next one.
    bool paintsAtNextRefresh() const { return pacer_.holding(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void sync();
    QWidget* make(const AppScreenChoice& choice);
    /// The piece as the window last showed it; null when the window has drawn nothing yet.
    QImage lastDrawn(QWidget& piece);
    /// The memory lastDrawn() copies into as the window has it: its size in pixels and format.
    struct LeavingShape {
        QSize pixels;
        QImage::Format format = QImage::Format_Invalid;
        qreal ratio = 1;
        bool drawn = false; // from the backing store, not foreseen from the window's size
        bool operator==(const LeavingShape&) const = default;
    };
    std::optional<LeavingShape> leavingShape() const;
    /// Has the memory lastDrawn() copies into made for the window as it is now, off this
    /// thread; true once it is there for what the window draws.
    bool prepareLeavingMemory();
    /// True while a paint must wait for the display (see waitingForDisplay()); asks it the
    /// first time a frame at the window's size is to follow another.
    bool holdForDisplay();
    void displayAnswered(bool paintHeld);
    void startSwap(QImage leaving, bool fadeIn);
    void finishSwap();
    void syncJoinSheet();
    void syncClosureAlert();
    void syncLinkQuestion();
    void syncStorageNotice();
    void placeStorageNotice();
    /// A question over the screens: a title, a line, and two keys. `decline` (and Escape)
    /// dismisses it; `slot` holds the sheet while it is up.
    struct Question {
        const char* name;
        QString title;
        QString text;
        QString decline;
        const char* declineName;
        QString accept;
        const char* acceptName;
    };
    /// `onDeclineKey`: the decline key's own action, when a dismissal (Escape) means something else.
    void ask(const Question& question, ShellSheet*& slot, std::function<void()> onAccept, std::function<void()> onDecline,
             std::function<void()> onDeclineKey = {});
    void askAboutClip();
    /// Takes a question away without an answer.
    static void withdraw(ShellSheet*& slot);

    CameraApp& app_;
    ScreenFactory factory_;
    std::unique_ptr<SessionExitFade> fade_;
    SessionExitFadeOverlay* overlay_ = nullptr;
    QWidget* screen_ = nullptr;
    std::optional<AppScreenChoice> shown_;
    bool lastReturning_ = false;
    bool switchingUnderFade_ = false;
    QVariantAnimation* swap_ = nullptr;
    // The screen a running swap replaced, hidden: it goes when the swap ends.
    QPointer<QWidget> leaving_;
    // Sheets dismissed during a running swap, hidden: they go when it ends.
    std::vector<QPointer<QWidget>> leavingSheets_;
    ScreenSwapVeil* veil_ = nullptr;
    QImage leavingPicture_;      // the memory the leaving screen's pictures are copied into
    bool leavingReady_ = false;  // its pages written at least once
    std::thread::id leavingWriter_;
    ReadyImageMemory readyMemory_; // made off this thread, for leavingPicture_
    QTimer* preparing_ = nullptr;
    int preparingWaits_ = 0;
    // The display's first frame at a size: the size it has taken one at, and the mark asked
    // for the one drawn at fenceSize_, looked at by fenceWatch_ until it has passed.
    QSize shownSize_;
    QSize fenceSize_;
    std::unique_ptr<DisplayFence> displayFence_;
    RepaintPacer pacer_{*this}; // at most a pass a refresh, the fence's held pass too
    QTimer* fenceWatch_ = nullptr;
    int fenceWaits_ = 0;
    ShellSheet* joinSheet_ = nullptr;
    std::optional<std::string> joinSheetCode_;
    ShellSheet* closureAlert_ = nullptr;
    // Whether to end the share to watch a link's code.
    ShellSheet* linkQuestion_ = nullptr;
    QLabel* storageNotice_ = nullptr;
    std::optional<std::string> linkQuestionCode_;
    CloseGuard closeGuard_;
    ShellSheet* takeQuestion_ = nullptr;
    bool finishingTake_ = false;
    ShellSheet* clipQuestion_ = nullptr;
    bool endingClip_ = false;
    int closingWaits_ = 0; // the take's and the clip's ends a finishing close waits for
};

} // namespace velmora
