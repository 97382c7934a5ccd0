#include "Velmora/ui/midnight/MidnightPainting.h"

#include "Velmora/ui/midnight/MidnightColor.h"

#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QThreadPool>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace velmora {

QColor qColor(const MidnightRGB& rgb, double opacity)
{
    return QColor::fromRgbF(static_cast<float>(rgb.red), static_cast<float>(rgb.green), static_cast<float>(rgb.blue),
                            static_cast<float>(opacity));
}

void paintInBands(QPainter& painter, const QRectF& area, int rows, const std::function<void()>& paint)
{
    const int top = static_cast<int>(std::floor(area.top()));
    const int bottom = static_cast<int>(std::ceil(area.bottom()));
    const int left = static_cast<int>(std::floor(area.left()));
    const int width = static_cast<int>(std::ceil(area.right())) - left;
    rows = std::max(1, rows);
    for (int y = top; y < bottom; y += rows) {
        painter.save();
        painter.setClipRect(QRect(left, y, width, std::min(rows, bottom - y)), Qt::IntersectClip);
        paint();
        painter.restore();
    }
}

void fillInBands(QPainter& painter, const QRectF& rect, const QBrush& brush)
{
    paintInBands(painter, rect, 16, [&] { painter.fillRect(rect, brush); });
}

void paintMidnightPlate(QPainter& painter, const QRectF& rect, double radius, const QColor& fill, const QColor& outline)
{
    QPainterPath shape;
    shape.addRoundedRect(rect, radius, radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintInBands(painter, rect.adjusted(-1, -1, 1, 1), 8, [&] {
        painter.fillPath(shape, fill);
        if (outline.alpha() > 0) painter.strokePath(shape, QPen(outline, 1));
    });
    painter.restore();
}

QFont midnightMonoFont(double pixelSize, double tracking)
{
    QFont font("JetBrains Mono");
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setWeight(QFont::Medium);
    font.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return font;
}

QFont midnightTextFont(double pixelSize, int weight)
{
    QFont font("Inter");
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setWeight(static_cast<QFont::Weight>(weight));
    return font;
}

namespace {

QColor solidYellow() { return QColor(255, 204, 0); }

QColor channelColor(int channel)
{
    switch (channel) {
    case 1: return QColor(255, 59, 48);
    case 2: return QColor(52, 199, 89);
    case 3: return QColor(0, 122, 255);
    case 4: return qColor(MidnightColor::softRed());
    case 5: return solidYellow();
    default: return qColor(MidnightColor::paleBlue());
    }
}

MidnightRGB lineTone(int mode)
{
    switch (mode) {
    case 5: return color(MidnightTone::program);
    case 6: return color(MidnightTone::signal);
    case 7: return color(MidnightTone::warning);
    default: return MidnightColor::paleBlue();
    }
}

QRectF inset(const QRectF& r, double d) { return r.adjusted(d, d, -d, -d); }

} // namespace

void paintMidnightLightCanvas(QPainter& p, const QRectF& rect, const std::vector<ProScopePoint>& points, int mode)
{
    const double w = rect.width();
    const double h = rect.height();
    p.save();
    const double base = p.opacity(); // the caller's opacity scales every layer here
    p.setRenderHint(QPainter::Antialiasing);
    if (mode <= 0) {
        for (const ProScopePoint& point : points)
            p.fillRect(QRectF(rect.x() + point.x * w, rect.y() + point.y * h, 1, 1), channelColor(point.channel));
    } else if (mode == 1) {
        p.fillRect(rect, Qt::white);
    } else if (mode == 3) {
        p.fillRect(rect, solidYellow());
    } else if (mode == 4) {
        p.fillRect(rect, qColor(MidnightColor::softRed()));
    } else if (mode == 2 || (mode >= 5 && mode <= 7)) {
        const QPointF from(rect.x(), rect.y() + h / 2);
        const QPointF to(rect.x() + w, rect.y() + h / 2);
        QLinearGradient shade(from, to);
        const QColor tone = qColor(lineTone(mode));
        QColor clear = tone;
        clear.setAlphaF(0);
        shade.setColorAt(0, clear);
        shade.setColorAt(0.5, tone);
        shade.setColorAt(1, clear);
        // The glow: a blur of radius 3 around a 3-wide stroke, drawn as three widening
        // strokes that share its opacity of 0.35.
        for (double width : {9.0, 6.0, 3.0}) {
            p.setOpacity(base * 0.35 / 3);
            p.setPen(QPen(QBrush(shade), width, Qt::SolidLine, Qt::FlatCap));
            p.drawLine(from, to);
        }
        p.setOpacity(base);
        p.setPen(QPen(QBrush(shade), 1.5, Qt::SolidLine, Qt::FlatCap));
        p.drawLine(from, to);
    }
    p.restore();
}

namespace {

void paintKeySurfaceOnce(QPainter& p, const QRectF& rect, const MidnightKeySurfaceState& s, double lightAmount)
{
    p.save();
    const double baseOpacity = p.opacity(); // the caller's opacity (a disabled key) scales every layer
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect, 12, 12);
    p.save();
    p.setClipPath(shape, Qt::IntersectClip); // within the band being drawn

    QLinearGradient base(rect.topLeft(), rect.bottomRight());
    base.setColorAt(0, qColor(MidnightRGB::fromPacked(0x161E2C)));
    base.setColorAt(1, qColor(MidnightRGB::fromPacked(0x0C121D)));
    p.fillRect(rect, base);

    const double amount = s.on ? std::clamp(lightAmount, 0.0, 1.0) : 0.0;
    MidnightKeySurfaceState unlit = s;
    unlit.on = false;
    if (amount > 0) {
        p.setOpacity(baseOpacity * amount);
        p.fillRect(rect, qColor(MidnightRGB::fromPacked(0x131C2B)));
        const QPointF top(rect.center().x(), rect.top());
        QRadialGradient glowShade(top, 90);
        glowShade.setColorAt(0, qColor(glow(s.tone), 0.18));
        glowShade.setColorAt(1, qColor(glow(s.tone), 0));
        p.fillRect(rect, glowShade);
        p.setOpacity(baseOpacity);
    }
    p.restore();

    const auto stroke = [&](const MidnightOutline& outline, double opacity) {
        p.setOpacity(baseOpacity * opacity);
        p.setPen(QPen(qColor(outline.color, outline.opacity), outline.width));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(inset(rect, outline.width / 2), 12 - outline.width / 2, 12 - outline.width / 2);
    };
    if (amount < 1)
        stroke(midnightOutline(unlit), 1);
    if (amount > 0)
        stroke(midnightOutline(s), amount);
    p.setOpacity(baseOpacity);

    if (const int mode = midnightLightStripMode(s); mode != 0 && amount > 0) {
        // Centred on the top edge; the half above the key falls outside a widget's own rect, so
        // the strip's line sits just inside it.
        p.setOpacity(baseOpacity * amount);
        paintMidnightLightCanvas(p, QRectF(rect.x(), rect.y() - 11, rect.width(), 24), {}, mode);
        p.setOpacity(baseOpacity);
    }
    p.restore();
}

} // namespace

void paintMidnightKeySurface(QPainter& p, const QRectF& rect, const MidnightKeySurfaceState& s, double lightAmount,
                             int bandRows)
{
    // The light strip reaches 11 points above the key and its glow a few more.
    paintInBands(p, rect.adjusted(-2, -14, 2, 2), bandRows, [&] { paintKeySurfaceOnce(p, rect, s, lightAmount); });
}

namespace {

void paintGlassOnce(QPainter& p, const QRectF& rect, const QImage& blurred)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(rect, 14, 14);
    if (!blurred.isNull()) {
        p.save();
        p.setClipPath(shape, Qt::IntersectClip); // within the band being drawn
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(rect, blurred);
        p.restore();
    }
    p.fillPath(shape, QColor(18, 24, 36, static_cast<int>(std::lround(0.72 * 255))));
    p.setPen(QPen(QColor(53, 65, 88), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(inset(rect, 0.5), 13.5, 13.5);
    p.restore();
}

} // namespace

void paintMidnightGlass(QPainter& p, const QRectF& rect, const QImage* behind)
{
    QImage blurred;
    if (behind && !behind->isNull()) {
        // The ultra-thin material: what lies behind, blurred by a scale down and back up.
        const QSize small(std::max(1, behind->width() / 12), std::max(1, behind->height() / 12));
        blurred = behind->scaled(small, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    // A few rows at a time: the rounded edges make many spans per row (see paintInBands).
    paintInBands(p, rect.adjusted(-1, -1, 1, 1), 8, [&] { paintGlassOnce(p, rect, blurred); });
}

namespace {
constexpr std::uint32_t backdropBasePacked = 0x070A10;
QColor backdropBase() { return QColor::fromRgb(0x07, 0x0A, 0x10); }
} // namespace

namespace {

// Set once the process begins to end: no backdrop starts on the worker from then on, and one
// under way stops at its next band.
std::atomic<bool> backdropsEnding{false};

std::mutex bandHookMutex;
std::function<void()> bandHook; // guarded by bandHookMutex

// Between two bands of a picture made on the worker: false when it is to stop.
bool goOn(bool onWorker)
{
    if (!onWorker) return true;
    std::function<void()> hook;
    {
        std::lock_guard lock(bandHookMutex);
        hook = bandHook;
    }
    if (hook) hook();
    return !backdropsEnding.load();
}

// The rows of glow between two looks at whether to stop: well under a millisecond each, so an
// exit waits no longer than that for the worker.
constexpr int glowBand = 32;

QImage renderBackdrop(const QSize& size, bool onWorker)
{
    QImage image(size, QImage::Format_RGB32);
    if (size.isEmpty())
        return image;
    const MidnightRGB base = MidnightRGB::fromPacked(backdropBasePacked);
    const MidnightRGB glowColor = MidnightRGB::fromPacked(0x17233D);
    // 4x4 ordered dither: the glow's slope on these dark colours is about one step in 8 bits
    // per 30 pixels, which shows as rings unless the rounding varies from pixel to pixel.
    static constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    const double cx = size.width() / 2.0;
    for (int y = 0; y < size.height(); ++y) {
        if (y % glowBand == 0 && !goOn(onWorker)) return {};
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        const double dy = y + 0.5;
        for (int x = 0; x < size.width(); ++x) {
            const double dx = x + 0.5 - cx;
            const double r = std::sqrt(dx * dx + dy * dy);
            const double a = 0.6 * std::max(0.0, 1 - r / 650);
            const double threshold = (bayer[y & 3][x & 3] + 0.5) / 16;
            const auto channel = [&](double b, double g) {
                const double v = (b + (g - b) * a) * 255;
                return std::clamp(static_cast<int>(std::floor(v + threshold)), 0, 255);
            };
            line[x] = qRgb(channel(base.red, glowColor.red), channel(base.green, glowColor.green),
                           channel(base.blue, glowColor.blue));
        }
    }
    if (size.width() > 8 && size.height() > 8) {
        if (!goOn(onWorker)) return {};
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor::fromRgbF(1, 1, 1, 0.035f));
        for (int y = 8; y < size.height(); y += 18) {
            if (!goOn(onWorker)) return {};
            for (int x = 8; x < size.width(); x += 18)
                p.drawEllipse(QRectF(x, y, 1, 1));
        }
    }
    return image;
}

} // namespace

QImage MidnightBackgroundPicture::render(const QSize& size) { return renderBackdrop(size, false); }

void MidnightBackgroundPicture::setBetweenBands(std::function<void()> hook)
{
    std::lock_guard lock(bandHookMutex);
    bandHook = std::move(hook);
}

namespace {

// The backdrops made so far, newest first: the window's size, a sheet's, a pop-over's.
constexpr std::size_t keptBackdrops = 4;

struct BackdropStore {
    std::vector<QImage> kept;
    // Who waits for a picture not made yet (a backdrop painted its base colour meanwhile).
    std::vector<std::pair<QSize, std::function<void()>>> waiting;
    int made = 0;
};

BackdropStore& backdrops()
{
    static BackdropStore store; // GUI thread only
    return store;
}

const QImage* keptBackdrop(const QSize& size)
{
    for (const QImage& picture : backdrops().kept)
        if (picture.size() == size) return &picture;
    return nullptr;
}

void keepBackdrop(const QImage& picture)
{
    BackdropStore& store = backdrops();
    ++store.made;
    std::erase_if(store.kept, [&](const QImage& old) { return old.size() == picture.size(); });
    store.kept.insert(store.kept.begin(), picture);
    if (store.kept.size() > keptBackdrops) store.kept.resize(keptBackdrops);
    std::vector<std::function<void()>> ready;
    std::erase_if(store.waiting, [&](auto& waiter) {
        if (waiter.first != picture.size()) return false;
        ready.push_back(std::move(waiter.second));
        return true;
    });
    for (auto& done : ready) done();
}

// Guards the sizes the worker is asked for, read by the worker before it starts on one.
std::mutex wishMutex;
QSize wishedBackdrop;          // the size asked for ahead last: one asked ahead before it is skipped
std::vector<QSize> paintedFor; // sizes a backdrop is showing its base colour for: never skipped

QThreadPool& backdropWorker();

// The process ends: what waits for the worker is dropped, and the picture under way stops at its
// next band and is waited for, so no paint runs on the worker while the application and Qt's
// own statics (the painter's among them) go. Runs from the application's end and again at exit
// (a process may end without destroying its application); the second time finds nothing to do.
void endBackdrops()
{
    backdropsEnding = true;
    QThreadPool& pool = backdropWorker();
    pool.clear();
    // A band takes well under a millisecond; the bound only keeps a wedged worker from holding
    // the exit for ever.
    pool.waitForDone(5000);
}

// One worker: a backdrop is made in the background, and never competes with itself.
QThreadPool& backdropWorker()
{
    static QThreadPool pool;
    static const bool once = [] {
        pool.setMaxThreadCount(1);
        pool.setObjectName("velmora.backdrop");
        // What a picture's making touches of Qt (the raster painter and its tables) is made
        // here, before the exit hook below is set, so the hook runs before those go at exit.
        (void)renderBackdrop(QSize(9, 9), false);
        std::atexit(endBackdrops);
        if (QCoreApplication::instance()) qAddPostRoutine(endBackdrops);
        return true;
    }();
    (void)once;
    return pool;
}

void makeOnWorker(const QSize& size)
{
    QThreadPool& pool = backdropWorker();
    if (backdropsEnding) return;
    pool.start([size] {
        {
            std::lock_guard lock(wishMutex);
            if (backdropsEnding || (wishedBackdrop != size && std::find(paintedFor.begin(), paintedFor.end(), size) == paintedFor.end()))
                return;
        }
        QImage picture = renderBackdrop(size, true);
        if (picture.isNull()) return; // the process is ending
        // The size stays "on its way" until the picture is kept: a paint between the worker's
        // end and the hand-over must not start it again.
        MainQueue::post([picture = std::move(picture)] {
            {
                std::lock_guard lock(wishMutex);
                if (wishedBackdrop == picture.size()) wishedBackdrop = QSize();
                std::erase(paintedFor, picture.size());
            }
            keepBackdrop(picture);
        });
    });
}

} // namespace

void MidnightBackgroundPicture::prepare(const QSize& size)
{
    if (size.isEmpty() || keptBackdrop(size)) return;
    {
        std::lock_guard lock(wishMutex);
        if (wishedBackdrop == size || std::find(paintedFor.begin(), paintedFor.end(), size) != paintedFor.end())
            return; // on its way
        wishedBackdrop = size;
    }
    makeOnWorker(size);
}

void MidnightBackgroundPicture::keep(const QSize& size)
{
    if (!size.isEmpty() && !keptBackdrop(size)) keepBackdrop(render(size));
}

bool MidnightBackgroundPicture::isKept(const QSize& size) { return keptBackdrop(size) != nullptr; }

int MidnightBackgroundPicture::made() { return backdrops().made; }

bool MidnightBackgroundPicture::paint(QPainter& painter, const QSize& size, std::function<void()> whenReady)
{
    if (cached_.size() != size) {
        const QImage* kept = keptBackdrop(size);
        if (!kept) {
            // Making it here would hold the window for tens of milliseconds: the backdrop's
            // base colour now, the picture when the worker hands it over.
            painter.fillRect(QRect(QPoint(0, 0), size), backdropBase());
            if (size.isEmpty()) return false;
            if (whenReady) backdrops().waiting.emplace_back(size, std::move(whenReady));
            bool start = false;
            {
                std::lock_guard lock(wishMutex);
                if (std::find(paintedFor.begin(), paintedFor.end(), size) == paintedFor.end()) {
                    start = wishedBackdrop != size; // else the worker has it in hand already
                    paintedFor.push_back(size);
                }
            }
            if (start) makeOnWorker(size);
            return false;
        }
        cached_ = *kept; // shares the pixels
    }
    painter.drawImage(0, 0, cached_);
    return true;
}

namespace {
// Slim, pale, on no track: both directions.
constexpr const char* scrollBarRules =
    "QScrollBar:vertical { background: transparent; width: 8px; margin: 6px 2px 6px 0; }"
    "QScrollBar:horizontal { background: transparent; height: 8px; margin: 0 6px 2px 6px; }"
    "QScrollBar::handle { background: rgba(255, 255, 255, 46); border-radius: 3px; }"
    "QScrollBar::handle:hover, QScrollBar::handle:pressed { background: rgba(255, 255, 255, 80); }"
    "QScrollBar::handle:vertical { min-height: 24px; }"
    "QScrollBar::handle:horizontal { min-width: 24px; }"
    "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
    "QScrollBar::add-page, QScrollBar::sub-page { background: none; }";
} // namespace

namespace {
// Paints a slim scroll bar's handle in place of its style sheet, which draws it as one
// translucent fill of its height: Qt hands a handle taller than 96 rows to its thread pool and
// waits for it on the GUI thread. The style sheet still lays the bar out (width, margins, the
// handle's least length); this draws what its rules draw, a rounded pale handle on no track.
class ScrollBarPainter final : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::Paint) return false;
        auto* bar = qobject_cast<QScrollBar*>(watched);
        if (!bar) return false;
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.subControls = QStyle::SC_All;
        option.orientation = bar->orientation();
        if (bar->orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.singleStep = bar->singleStep();
        option.pageStep = bar->pageStep();
        option.upsideDown = bar->invertedAppearance();
        const QRect handle = bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        if (handle.isEmpty() || bar->maximum() <= bar->minimum()) return true;
        const bool lit = bar->isSliderDown() || (bar->underMouse() && handle.contains(bar->mapFromGlobal(QCursor::pos())));
        QPainter painter(bar);
        paintMidnightPlate(painter, handle, 3, QColor(255, 255, 255, lit ? 80 : 46));
        return true;
    }
};
} // namespace

void paintMidnightScrollBars(QAbstractScrollArea& area)
{
    auto* painter = new ScrollBarPainter(&area);
    area.verticalScrollBar()->installEventFilter(painter);
    area.horizontalScrollBar()->installEventFilter(painter);
    // Hover lights the handle: the bar repaints on hover moves only with this set.
    area.verticalScrollBar()->setAttribute(Qt::WA_Hover);
    area.horizontalScrollBar()->setAttribute(Qt::WA_Hover);
}

void styleMidnightScrollArea(QScrollArea& area)
{
    area.setFrameShape(QFrame::NoFrame);
    area.setStyleSheet(QString("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }") + scrollBarRules);
    paintMidnightScrollBars(area);
}

QString midnightScrollBarStyleSheet() { return scrollBarRules; }

QString midnightWidgetStyleSheet()
{
    return QString(scrollBarRules) +
           "QCheckBox { color: rgb(212, 222, 237); spacing: 8px; }"
           "QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px;"
           " border: 1px solid rgba(255, 255, 255, 60); background: rgba(255, 255, 255, 16); }"
           "QCheckBox::indicator:checked { background: rgb(158, 219, 191); border-color: rgb(158, 219, 191); }"
           "QCheckBox::indicator:disabled { border-color: rgba(255, 255, 255, 25); background: rgba(255, 255, 255, 8); }"
           "QPushButton { color: rgb(212, 222, 237); background: rgba(255, 255, 255, 20);"
           " border: 1px solid rgba(255, 255, 255, 46); border-radius: 8px; padding: 6px 14px; }"
           "QPushButton:hover { background: rgba(255, 255, 255, 30); }"
           "QPushButton:pressed { background: rgba(162, 202, 255, 50); }"
           "QPushButton:disabled { color: rgba(212, 222, 237, 110); }"
           "QLineEdit { color: rgb(237, 245, 255); background: rgba(255, 255, 255, 14);"
           " border: 1px solid rgba(255, 255, 255, 40); border-radius: 6px; padding: 4px 8px;"
           " selection-background-color: rgba(162, 202, 255, 110); }"
           "QMenu { color: rgb(212, 222, 237); background: rgb(18, 22, 30); border: 1px solid rgba(255, 255, 255, 46);"
           " padding: 4px; }"
           "QMenu::item { padding: 6px 18px; border-radius: 5px; background: transparent; }"
           "QMenu::item:selected { background: rgba(162, 202, 255, 50); }"
           "QMenu::item:disabled { color: rgba(212, 222, 237, 110); }"
           "QMenu::separator { height: 1px; margin: 4px 8px; background: rgba(255, 255, 255, 30); }";
}

} // namespace velmora
