/*
 * Draws the badge in two layers: a still one, the lit surface with the letters, and the bars on
 * top. A timer drives advance(), which stores a snapshot of the signal in bands_ and asks for a
 * repaint; paintEvent() then draws from bands_ without touching the signal. setMuted() starts and
 * stops the timer, and sizeHint() and the two paint helpers rely on the same padding and widths.
 */
#include "Velmora/ui/viewer/views/ViewerLiveWave.h"

#include "Velmora/ui/midnight/MidnightLiveBars.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTimer>

#include <cmath>

namespace velmora {

namespace {
constexpr double spacing = 8;
// Gaps lie only between bars: seven bars have six.
constexpr double waveWidth = midnightLiveBarCount * midnightLiveBarWidth + (midnightLiveBarCount - 1) * midnightLiveBarSpacing;
QFont liveFont() { return midnightMonoFont(10, 1.5); }
} // namespace

ViewerLiveWave::ViewerLiveWave(std::shared_ptr<CallWaveSignal> signal, bool muted, QWidget* parent)
    : QWidget(parent), signal_(std::move(signal)), muted_(muted), timer_(new QTimer(this))
{
    setAccessibleName("Live signal");
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    timer_->setInterval(1000 / 30);
    connect(timer_, &QTimer::timeout, this, [this] { advance(Clock::system().now()); });
    // Comes last, as it uses the timer and, when muted, reads the signal at once.
    setMuted(muted);
}

void ViewerLiveWave::setMuted(bool muted)
{
    // Set before advance(), which hands it to the snapshot.
    muted_ = muted;
    if (muted) {
        timer_->stop();
        advance(Clock::system().now()); // one last frame with the bars at rest
    } else {
        timer_->start();
    }
}

bool ViewerLiveWave::animating() const { return timer_->isActive(); }

void ViewerLiveWave::advance(Clock::TimePoint t)
{
    bands_ = signal_->snapshot(t, muted_, reduceMotion_);
    update();
}

QSize ViewerLiveWave::sizeHint() const
{
    const QFontMetricsF metrics(liveFont());
    // The 12 at each end is the padding paintStill() and paintBars() inset by; a change here must
    // be made there too.
    const double width = 12 + metrics.horizontalAdvance("LIVE") + spacing + waveWidth + 12;
    const double height = 8 + std::max(metrics.height(), midnightLiveRowHeight) + 8;
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

namespace {

// The lit surface and "LIVE": what does not move.
void paintStill(QPainter& p, const QRectF& rect)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    paintMidnightKeySurface(p, rect, {true, false, MidnightTone::signal, true});
    const QFont font = liveFont();
    const double textWidth = QFontMetricsF(font).horizontalAdvance("LIVE");
    p.setFont(font);
    p.setPen(qColor(color(MidnightTone::signal)));
    p.drawText(QRectF(rect.x() + 12, rect.y(), textWidth + 2, rect.height()), Qt::AlignVCenter | Qt::AlignLeft, "LIVE");
    p.restore();
}

// The bars, before the trailing padding at whole-point positions.
void paintBars(QPainter& p, const QRectF& rect, const CallWaveSignal::Bands& bands)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(qColor(color(MidnightTone::signal)));
    const double middle = rect.center().y();
    // Counted back from the right edge, so extra width opens up between the letters and the bars.
    double x = std::round(rect.x() + rect.width() - 12 - waveWidth);
    for (double h : midnightLiveBarHeights(bands)) {
        // Centred on the middle line: with the middle at 14, a bar 10 high runs from 9 to 19.
        p.drawRoundedRect(QRectF(x, middle - h / 2, midnightLiveBarWidth, h), midnightLiveBarRadius, midnightLiveBarRadius);
        x += midnightLiveBarWidth + midnightLiveBarSpacing;
    }
    p.restore();
}

} // namespace

void ViewerLiveWave::paintBadge(QPainter& p, const QRectF& rect, const CallWaveSignal::Bands& bands)
{
    paintStill(p, rect);
    paintBars(p, rect, bands);
}

void ViewerLiveWave::paintEvent(QPaintEvent*)
{
    // The badge often lies over moving pictures and is composed again for each one: its still
    // part is drawn once per size and copied, only the bars are drawn every time.
    const qreal ratio = devicePixelRatioF();
    // The image is kept in device pixels: an 80 by 28 badge at ratio 2 needs 160 by 56. The first
    // paint finds it empty and so draws it too.
    if (still_.size() != size() * ratio || still_.devicePixelRatio() != ratio) {
        still_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
        still_.setDevicePixelRatio(ratio);
        // A new QImage's pixels are undefined until filled.
        still_.fill(Qt::transparent);
        QPainter p(&still_);
        paintStill(p, QRectF(rect()));
    }
    QPainter p(this);
    p.drawImage(0, 0, still_);
    paintBars(p, QRectF(rect()), bands_);
}

} // namespace velmora
