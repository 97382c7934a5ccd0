/*
 * Shows a LIVE caption beside bars that follow a call's wave signal. A timer runs while unmuted;
 * each tick goes through advance, which stores a snapshot in bands_ and asks for a repaint.
 * Painting only reads that copy, so repaints between ticks show the same bars. The signal must not
 * be null, since advance reads through it.
 */
#include "Velmora/ui/midnight/MidnightViewerLive.h"

#include "Velmora/ui/midnight/MidnightLiveBars.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace velmora {

namespace {
constexpr double spacing = 8;
constexpr double waveWidth = midnightLiveBarCount * midnightLiveBarWidth + (midnightLiveBarCount - 1) * midnightLiveBarSpacing;
QFont liveFont() { return midnightMonoFont(10, 1.5); }
} // namespace

MidnightViewerLive::MidnightViewerLive(std::shared_ptr<CallWaveSignal> signal, bool muted, QWidget* parent)
    : QWidget(parent), signal_(std::move(signal)), muted_(muted), timer_(new QTimer(this))
{
    setAccessibleName("Live signal");
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Integer division gives 33 ms, a little over 30 ticks a second.
    timer_->setInterval(1000 / 30);
    connect(timer_, &QTimer::timeout, this, [this] { advance(Clock::system().now()); });
    // Starts the timer, or draws the resting frame when muted; timer_ and signal_ must both be set
    // by now.
    setMuted(muted);
}

void MidnightViewerLive::setMuted(bool muted)
{
    muted_ = muted;
    if (muted) {
        // Without the extra advance below, the bars would stay frozen at the heights of the last
        // tick.
        timer_->stop();
        advance(Clock::system().now()); // one last frame with the bars at rest
    } else {
        timer_->start();
    }
}

bool MidnightViewerLive::animating() const { return timer_->isActive(); }

void MidnightViewerLive::advance(Clock::TimePoint t)
{
    // The snapshot depends on muted_, which is why setMuted stores the flag before it calls here.
    bands_ = signal_->snapshot(t, muted_, reduceMotion_);
    update();
}

QSize MidnightViewerLive::sizeHint() const
{
    const QFontMetricsF metrics(liveFont());
    const double width = 12 + metrics.horizontalAdvance("LIVE") + spacing + waveWidth + 12;
    const double height = 8 + std::max(metrics.height(), midnightLiveRowHeight) + 8;
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

// Draws from its arguments alone and restores the painter, so the caller's pen, brush and font
// survive.
void MidnightViewerLive::paintBadge(QPainter& p, const QRectF& rect, const CallWaveSignal::Bands& bands)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    paintMidnightKeySurface(p, rect, {true, false, MidnightTone::signal, true});
    const QColor tone = qColor(color(MidnightTone::signal));
    const QFont font = liveFont();
    const QFontMetricsF metrics(font);
    const double textWidth = metrics.horizontalAdvance("LIVE");
    // Text after the leading padding, wave before the trailing one: whole-point bar positions.
    const double left = rect.x() + 12;
    const double middle = rect.center().y();
    p.setFont(font);
    p.setPen(tone);
    p.drawText(QRectF(left, rect.y(), textWidth + 2, rect.height()), Qt::AlignVCenter | Qt::AlignLeft, "LIVE");
    p.setPen(Qt::NoPen);
    p.setBrush(tone);
    const auto heights = midnightLiveBarHeights(bands);
    // Measured back from the trailing edge, so spare width in `rect` falls between the caption and
    // the wave.
    double x = std::round(rect.x() + rect.width() - 12 - waveWidth);
    for (double h : heights) {
        // Bars grow both ways from the middle line: a height of 10 reaches 5 above it and 5 below.
        p.drawRoundedRect(QRectF(x, middle - h / 2, midnightLiveBarWidth, h), 1, 1);
        x += midnightLiveBarWidth + midnightLiveBarSpacing;
    }
    p.restore();
}

void MidnightViewerLive::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintBadge(p, QRectF(rect()), bands_);
}

} // namespace velmora
