// The call tile shown while a camera's picture is off: black, the moving bars of its audio and
// a short caption ("Camera off", or "Microphone muted" which stays). The caption shows again
// for 5 s whenever the owner changes the reveal token.
#pragma once

#include "Velmora/calls/CallWaveSignal.h"

#include <QWidget>

#include <memory>

class QTimer;

namespace velmora {

class CallHDRWave;

/// The tile's layout rules, apart from the widget.
struct CallAudioWaveLayout {
    static QString caption(bool muted) { return muted ? "Microphone muted" : "Camera off"; }
    static QString accessibility(bool muted)
    {
        return muted ? "Camera off, microphone muted" : "Camera off, audio connected";
    }
    static int captionPixelSize(double width) { return width < 200 ? 10 : 14; }
    /// The bars' frame: min(0.8 x width, 280) by min(0.45 x height, 100).
    static QSizeF waveSize(QSizeF available);
};

class CallAudioWaveView : public QWidget {
public:
    CallAudioWaveView(std::shared_ptr<CallWaveSignal> signal, bool muted, int revealToken, QWidget* parent = nullptr);

    /// A change of the flag shows the caption again; the same flag again changes nothing.
    void setMuted(bool muted);
    /// A new token shows the caption again (for 5 s while not muted).
    void setRevealToken(int token);
    void setReduceMotion(bool on) { reduceMotion_ = on; }
    /// One tick of the timeline at `t`.
    void advance(Clock::TimePoint t);
    /// Ends the caption's 5 s now, as its timer does.
    void hideCaptionNow();

    bool captionShown() const { return muted_ || captionVisible_; }
    bool animating() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void applyMuted(bool muted);
    void restartCaption();

    std::shared_ptr<CallWaveSignal> signal_;
    bool muted_;
    int revealToken_;
    bool reduceMotion_ = false;
    bool captionVisible_ = true;
    CallHDRWave* wave_;
    QTimer* ticks_;
    QTimer* captionTimer_;
};

} // namespace velmora
