/*
 * Keeps a black tile alive with two timers: a repeating one samples the shared signal about 30
 * times a second and hands the bands to the child wave widget, and a single-shot one takes the
 * caption away after 5 s. Muting stops the sampling after one last pass and holds the caption up.
 * A resize places the wave, and painting then hangs the caption from the wave's frame, so both
 * steps must use the same font and spacing.
 */
#include "Velmora/calls/views/CallAudioWaveView.h"

#include "Velmora/calls/views/CallHDRWave.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>

#include <algorithm>

namespace velmora {

namespace {
constexpr double spacing = 12;

QFont captionFont(double width)
{
    QFont font("Inter");
    font.setPixelSize(CallAudioWaveLayout::captionPixelSize(width));
    font.setWeight(QFont::Medium);
    return font;
}
} // namespace

// The fractions rule small tiles and the fixed limits large ones: 300 x 200 gives 240 x 90, while
// 400 x 300 gives 280 x 100.
QSizeF CallAudioWaveLayout::waveSize(QSizeF available)
{
    return {std::min(0.8 * available.width(), 280.0), std::min(0.45 * available.height(), 100.0)};
}

CallAudioWaveView::CallAudioWaveView(std::shared_ptr<CallWaveSignal> signal, bool muted, int revealToken,
                                     QWidget* parent)
    : QWidget(parent), signal_(std::move(signal)), muted_(muted), revealToken_(revealToken),
      wave_(new CallHDRWave(this)), ticks_(new QTimer(this)), captionTimer_(new QTimer(this))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    ticks_->setInterval(1000 / 30);
    connect(ticks_, &QTimer::timeout, this, [this] { advance(Clock::system().now()); });
    captionTimer_->setSingleShot(true);
    captionTimer_->setInterval(5000);
    connect(captionTimer_, &QTimer::timeout, this, &CallAudioWaveView::hideCaptionNow);
    // Called directly because setMuted() would return early: muted_ already holds this value, and
    // the timers still need starting.
    applyMuted(muted);
}

void CallAudioWaveView::setMuted(bool muted)
{
    // The owner passes the flag on every change of its model: only a change of the flag itself
    // shows the caption again.
    if (muted == muted_)
        return;
    applyMuted(muted);
}

void CallAudioWaveView::applyMuted(bool muted)
{
    // Stored first, since both advance() and restartCaption() below read the member, not the
    // argument.
    muted_ = muted;
    setAccessibleName(CallAudioWaveLayout::accessibility(muted));
    if (muted) {
        ticks_->stop();
        advance(Clock::system().now()); // the bars drop to zero once
    } else {
        ticks_->start();
    }
    restartCaption();
}

void CallAudioWaveView::setRevealToken(int token)
{
    if (token == revealToken_)
        return;
    revealToken_ = token;
    restartCaption();
}

void CallAudioWaveView::restartCaption()
{
    captionVisible_ = true;
    // Stopped even when muted, so a countdown begun while unmuted does not run on; unmuted, the
    // caption gets its full 5 s again.
    captionTimer_->stop();
    if (!muted_)
        captionTimer_->start();
    update();
}

void CallAudioWaveView::hideCaptionNow()
{
    if (muted_)
        return;
    captionVisible_ = false; // the 0.25 s fade is left out: a caption simply goes
    update();
}

bool CallAudioWaveView::animating() const { return ticks_->isActive(); }

void CallAudioWaveView::advance(Clock::TimePoint t)
{
    const CallWaveSignal::Bands bands = signal_->snapshot(t, muted_, reduceMotion_);
    wave_->setBands(bands, muted_);
}

void CallAudioWaveView::resizeEvent(QResizeEvent*)
{
    const QSizeF wave = CallAudioWaveLayout::waveSize(size());
    const double captionHeight = QFontMetricsF(captionFont(width())).height();
    const double total = wave.height() + spacing + captionHeight;
    // Wave, gap and caption are centred as one block: in a 400 x 300 tile with a 17-pixel caption,
    // the total is 129 and the wave starts at 85.5 before rounding.
    const double top = (height() - total) / 2;
    wave_->setGeometry(QRectF((width() - wave.width()) / 2, top, wave.width(), wave.height()).toRect());
}

void CallAudioWaveView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    // The widget is marked opaque, so Qt does not clear it first; the whole rectangle has to be
    // filled here.
    p.fillRect(rect(), Qt::black);
    if (!captionShown())
        return;
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont font = captionFont(width());
    p.setFont(font);
    p.setPen(QColor::fromRgbF(1, 1, 1, 0.7f));
    // QRect's bottom() is the last row inside the frame, hence the 1: a wave at y 86 with height
    // 100 has bottom 185, and the caption starts at 198.
    const double top = wave_->geometry().bottom() + 1 + spacing;
    p.drawText(QRectF(0, top, width(), QFontMetricsF(font).height()), Qt::AlignHCenter | Qt::AlignTop,
               CallAudioWaveLayout::caption(muted_));
}

} // namespace velmora
