// The picture layer of the viewer screen with its chrome, in one of two forms:
// - docked (a screen opened for a joined session): the picture fills or fits the window,
//   black until the first picture, the audio wave while the camera's picture is off, a status
//   pill while starting or reconnecting, and the chrome a click on the picture shows or hides
//   (back key, live badge, chat column, control cluster as a row or, in a landscape window, a
//   column beside the chat);
// - full (a feed found by the finder): the letterboxed picture with zoom (wheel, double click)
//   and pan (drag while zoomed), a connecting indicator, the top bar with the mode switch, the
//   media keys bottom-left, the toasts top-left and the chat entry bottom-right.
// It draws the model's state and calls its operations; the player view is made anew for
// every new player (which starts it).
#pragma once

#include "Velmora/ui/viewer/WatchScreenState.h"
#include "Velmora/ui/viewer/views/ViewerMotion.h"

#include <QRectF>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QTimer;
class QVariantAnimation;

namespace velmora {

class CallAudioWaveView;
class MidnightBusyIndicator;
class MidnightGlassPanel;
class MidnightKeyButton;
class MidnightPointerWatch;
class SRTPlayer;
class TransportPlayerView;
class ViewerCallKeys;
class ViewerChatColumn;
class ViewerChatEntry;
class ViewerControlCluster;
class ViewerLiveBadge;
class WatchScreenModel;

class WatchPlayerArea : public QWidget {
public:
    enum class Form { docked, full };

    /// `chromeNow` false: the area comes with its picture, status and top row (back key, live
    /// badge) only; the rest of its chrome (the chat, the control clusters, the join and call
    /// keys, the full player's mode pill and media keys) waits for makeChrome() or
    /// makeChromePart(), so that the screen's entrance spreads the building over turns. Until
    /// a piece is made its accessor gives null.
    WatchPlayerArea(WatchScreenModel& model, Form form, QWidget* parent = nullptr, bool chromeNow = true);
    ~WatchPlayerArea() override;
    void refresh();
    /// Makes the rest of the chrome (once; nothing when made already) and draws it.
    void makeChrome();
    /// Makes the next piece of the rest of the chrome (a cluster of keys, the chat, the join
    /// and call keys) and draws what is made; true once the chrome is whole. A screen's
    /// entrance makes its chrome a piece a turn, so that no turn lays out and draws it all.
    bool makeChromePart();
    bool chromeMade() const { return chromeMade_; }

    Form form() const { return form_; }
    TransportPlayerView* playerView() const { return view_; }
    QWidget* cover() const { return cover_; }
    MidnightGlassPanel* statusPill() const { return pill_; }
    /// Whether the screen is still making its entrance (the waiting pill holds back).
    bool entering() const;
    QLabel* statusText() const { return pillText_; }
    MidnightBusyIndicator* statusBusy() const { return pillBusy_; }
    QWidget* connecting() const { return connecting_; }
    /// The connecting indicator's turning arc (full player).
    MidnightBusyIndicator* connectingBusy() const { return connectingBusy_; }
    /// The fit/fill switch of the docked picture and the double-click zoom of the full one,
    /// while under way (tests pause them and set their time); null otherwise.
    QVariantAnimation* pictureMotion() const;
    MidnightKeyButton* backKey() const { return back_; }
    /// Asks to join the camera's conversation (docked only, while the conversation allows it).
    MidnightKeyButton* joinKey() const { return join_; }
    /// The conversation's answer or wait under the join key (docked only).
    QLabel* joinNote() const { return joinNote_; }
    /// The keys of the call this viewer joined, while it runs (docked only).
    ViewerCallKeys* callKeys() const { return callKeys_; }
    ViewerLiveBadge* liveBadge() const { return badge_; }
    ViewerControlCluster* cluster() const { return landscape() ? column_ : row_; }
    ViewerControlCluster* mediaKeys() const { return media_; }
    ViewerChatColumn* chatColumn() const { return chat_; }
    ViewerChatEntry* chatEntry() const;
    QWidget* modePill() const { return modePill_; }
    QPushButton* streamKey() const { return stream_; }
    CallAudioWaveView* wave() const { return wave_; }
    bool landscape() const { return height() < width(); }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// The desktop's motion wish as it is now (it may change while the screen shows).
    bool reduceMotion() const;
    void placeChrome();
    /// Makes the next piece of the chrome, unplaced; true once the chrome is whole.
    bool makeChromePiece();
    /// The docked control cluster of a landscape window (`column`) or of a portrait one.
    ViewerControlCluster* makeCluster(bool column);
    /// Stacks the pieces made so far as they lie when the chrome is made in one turn.
    void stackAsMadeTogether();
    void sizeChatColumn();
    void watchChromeClicks(QWidget* piece);
    /// Sets the back key's label so that the key is at most `room` wide.
    void fitBackKey(int room);
    void placePicture();
    void setChromeShown(bool shown);
    /// The curve of the controls' last change (none: at once).
    std::optional<ViewerCurve> controlsCurve() const;
    /// Where the docked picture lies scaled to fill when it fits: the picture's own shape
    /// inside the area (the whole area before a picture came).
    QRectF fitRect() const;
    void switchGravity(bool fill);
    void pointerMoved(QWidget* under);
    bool isChrome(const QWidget* widget) const;
    WatchScreenModel& model_;
    Form form_;
    std::shared_ptr<SRTPlayer> shownPlayer_;
    TransportPlayerView* view_ = nullptr;
    QWidget* pictureHost_;
    QWidget* cover_;
    CallAudioWaveView* wave_ = nullptr;
    MidnightGlassPanel* pill_;
    // Runs while the screen makes its entrance (from its first show): the pill waits for it.
    QTimer* entrance_;
    bool entered_ = false;
    MidnightBusyIndicator* pillBusy_;
    QLabel* pillText_;
    QWidget* connecting_;
    MidnightBusyIndicator* connectingBusy_;
    MidnightKeyButton* back_;
    MidnightKeyButton* join_ = nullptr;
    QLabel* joinNote_ = nullptr;
    ViewerCallKeys* callKeys_ = nullptr;
    ViewerLiveBadge* badge_;
    ViewerChatColumn* chat_ = nullptr;
    ViewerChatEntry* fullEntry_ = nullptr;
    bool chromeMade_ = false;
    ViewerControlCluster* row_ = nullptr;
    ViewerControlCluster* column_ = nullptr;
    ViewerControlCluster* media_ = nullptr;
    QWidget* modePill_ = nullptr;
    QPushButton* stream_ = nullptr;
    QSize lastSize_;
    // What the last refresh drew, to tell which change a new one brings.
    bool shownControls_ = false;
    bool shownLive_ = false;
    // The fit/fill switch: the picture drawn filling a rectangle that goes from `from` to the
    // area (to fill) or from the area to `from` (to fit).
    QVariantAnimation* fitFill_;
    QRectF fitFrom_, fitTo_;
    // The double-click zoom: from the zoom and offset shown when it began to the model's.
    QVariantAnimation* zoomMotion_;
    double zoomFrom_ = 1.0;
    QPointF offsetFrom_;
    MidnightPointerWatch* pointer_;
    QString backFull_; // the back key's whole label and the room it was fitted to
    int backRoom_ = -1;
    // A drag on the full player: where it began and whether it moved past 10 points.
    QPoint dragStart_;
    bool dragging_ = false;
    bool pressed_ = false;
    // A double click zooms and leaves the controls as they were before its first click.
    bool pairStartVisible_ = true;
    quint64 lastPressTime_ = 0;
    bool doubleClickSincePress_ = false;
};

} // namespace velmora
