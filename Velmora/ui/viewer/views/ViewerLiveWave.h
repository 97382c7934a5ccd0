// The live badge: "LIVE" beside seven bars that move with the call audio, on a lit key surface
// in the signal tone. Up to 30 frames a second while not muted; muted draws once with the bars
// at rest and stops.
#pragma once

#include "Velmora/calls/CallWaveSignal.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <memory>

class QTimer;

namespace velmora {

class ViewerLiveWave : public QWidget {
public:
    ViewerLiveWave(std::shared_ptr<CallWaveSignal> signal, bool muted, QWidget* parent = nullptr);

    void setMuted(bool muted);
    void setReduceMotion(bool on) { reduceMotion_ = on; }
    bool reduceMotion() const { return reduceMotion_; }
    /// Takes one snapshot at `t` and redraws (what each timer tick does at the clock's now).
    void advance(Clock::TimePoint t);
    bool animating() const;
    const CallWaveSignal::Bands& bands() const { return bands_; }

    QSize sizeHint() const override;

    /// Paints the badge into `rect` for the given bands (shared with the benchmark).
    static void paintBadge(QPainter& painter, const QRectF& rect, const CallWaveSignal::Bands& bands);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<CallWaveSignal> signal_;
    bool muted_;
    bool reduceMotion_ = false;
    CallWaveSignal::Bands bands_{};
    QTimer* timer_;
    QImage still_; // the surface and "LIVE" at the current size
};

} // namespace velmora
