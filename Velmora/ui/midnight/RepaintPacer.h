// Paces a window's repaint passes to what its display shows: at most one a refresh.
//
// Every pass costs the GUI thread Qt's wait for the X server (the backing store is not painted
// into again before the server has read the last picture) and a picture sent to it. A window
// whose pieces ask for paints more often than the display refreshes (a picture at 30 a second,
// keys typed between them, a fade at its own timer's pace) paints passes nobody sees whole.
// The window asks the pacer before each pass: one asked for less than a refresh after the
// last is held, and its window gets a pass of everything asked for meanwhile one refresh after
// the last; Qt asks for no other pass while the one it sent is held.
//
// Threads: the GUI thread.
#pragma once

#include "base/Clock.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace velmora {

class RepaintPacer {
public:
    /// Paces `window`'s passes on `clock`, one refresh of the window's screen apart (60 a
    /// second where the screen does not say).
    explicit RepaintPacer(QWidget& window, Clock& clock = Clock::system());
    RepaintPacer(const RepaintPacer&) = delete;
    RepaintPacer& operator=(const RepaintPacer&) = delete;

    /// For the window's QEvent::UpdateRequest: true when the pass is to be held (the window
    /// drops the event; its pass comes later), false when it paints now.
    bool hold();

    /// Whether a held pass has yet to paint.
    bool holding() const { return holding_; }
    /// Passes held so far.
    long heldPasses() const { return held_; }

private:
    Clock::Duration interval() const;

    QPointer<QWidget> window_;
    Clock& clock_;
    Clock::TimePoint last_{};
    bool painted_ = false;
    QTimer release_; // posts the held pass
    bool holding_ = false;
    long held_ = 0;
};

} // namespace velmora
