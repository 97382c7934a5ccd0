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

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace velmora {

class CallAudioWaveView;
class MidnightBusyIndicator;
class MidnightGlassPanel;
class MidnightKeyButton;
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

    WatchPlayerArea(WatchScreenModel& model, Form form, QWidget* parent = nullptr);
    ~WatchPlayerArea() override;
    void refresh();

    Form form() const { return form_; }
    TransportPlayerView* playerView() const { return view_; }
    QWidget* cover() const { return cover_; }
    MidnightGlassPanel* statusPill() const { return pill_; }
    QLabel* statusText() const { return pillText_; }
    MidnightBusyIndicator* statusBusy() const { return pillBusy_; }
    QWidget* connecting() const { return connecting_; }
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
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void placeChrome();
    /// Sets the back key's label so that the key is at most `room` wide.
    void fitBackKey(int room);
    void placePicture();
    void setChromeShown(bool shown);

    WatchScreenModel& model_;
    Form form_;
    std::shared_ptr<SRTPlayer> shownPlayer_;
    TransportPlayerView* view_ = nullptr;
    QWidget* pictureHost_;
    QWidget* cover_;
    CallAudioWaveView* wave_ = nullptr;
    MidnightGlassPanel* pill_;
    MidnightBusyIndicator* pillBusy_;
    QLabel* pillText_;
    QWidget* connecting_;
    MidnightKeyButton* back_;
    MidnightKeyButton* join_ = nullptr;
    QLabel* joinNote_ = nullptr;
    ViewerCallKeys* callKeys_ = nullptr;
    ViewerLiveBadge* badge_;
    ViewerChatColumn* chat_;
    ViewerChatEntry* fullEntry_ = nullptr;
    ViewerControlCluster* row_ = nullptr;
    ViewerControlCluster* column_ = nullptr;
    ViewerControlCluster* media_ = nullptr;
    QWidget* modePill_ = nullptr;
    QPushButton* stream_ = nullptr;
    QSize lastSize_;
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
