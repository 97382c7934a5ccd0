// What covers the picture when a joined session stops: the session overlay (paused, ending or
// ended, with "Back to main screen" and, while paused, a bar to keep talking and chatting)
// and the notice that the camera is full.
#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace velmora {

class MidnightKeyButton;
class ViewerChatColumn;
class WatchScreenModel;

class SessionOverlay : public QWidget {
public:
    SessionOverlay(WatchScreenModel& model, QWidget* parent = nullptr);
    void refresh();

    QLabel* symbol() const { return symbol_; }
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }
    QPushButton* backKey() const { return back_; }
    QWidget* pausedBar() const { return pausedBar_; }

    ViewerChatColumn* pausedChat() const { return pausedChat_; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void placePausedBar();

    WatchScreenModel& model_;
    QLabel* symbol_;
    QLabel* title_;
    QLabel* subtitle_;
    QPushButton* back_;
    QWidget* pausedBar_;
    ViewerChatColumn* pausedChat_;
};

class CameraFullNotice : public QWidget {
public:
    CameraFullNotice(WatchScreenModel& model, QWidget* parent = nullptr);
    MidnightKeyButton* backKey() const { return back_; }

private:
    MidnightKeyButton* back_;
};

} // namespace velmora
