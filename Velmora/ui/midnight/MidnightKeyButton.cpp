#include "Velmora/ui/midnight/MidnightKeyButton.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <vector>
#include <utility>

namespace velmora {

namespace {
constexpr double symbolGap = 6;

// Keys of one size and surface share its picture: a screen's row of keys draws the surface
// (a clipped gradient, a glow and outlines) once, not once a key. A key's picture starts
// clear, and a surface laid on a clear picture is the surface drawn there, pixel for pixel.
struct KeptSurface {
    QSize size;
    qreal ratio = 1;
    MidnightKeySurfaceState state;
    double light = 0;
    QImage picture;
};
constexpr std::size_t keptSurfaceCount = 24; // the states of a screen's keys, and a press's steps
int surfaceDrawings = 0;
int pictureMakings = 0; // GUI thread only

const QImage& keySurface(QSize size, qreal ratio, const MidnightKeySurfaceState& state, double light)
{
    static std::vector<KeptSurface> kept; // GUI thread only, newest first
    for (auto it = kept.begin(); it != kept.end(); ++it)
        if (it->size == size && it->ratio == ratio && it->state == state && it->light == light) {
            std::rotate(kept.begin(), it, it + 1);
            return kept.front().picture;
        }
    QImage picture(size * ratio, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(ratio);
    picture.fill(Qt::transparent);
    {
        QPainter p(&picture);
        paintMidnightKeySurface(p, QRectF(QPointF(0, 0), QSizeF(size)), state, light);
    }
    ++surfaceDrawings;
    kept.insert(kept.begin(), KeptSurface{size, ratio, state, light, std::move(picture)});
    if (kept.size() > keptSurfaceCount) kept.pop_back();
    return kept.front().picture;
}

QColor mix(const QColor& a, const QColor& b, double t)
{
    return QColor::fromRgbF(static_cast<float>(a.redF() + (b.redF() - a.redF()) * t),
                            static_cast<float>(a.greenF() + (b.greenF() - a.greenF()) * t),
                            static_cast<float>(a.blueF() + (b.blueF() - a.blueF()) * t));
}
} // namespace

MidnightKeyButton::MidnightKeyButton(const QString& text, const QString& systemSymbol, MidnightKeyStyle style,
                                     QWidget* parent)
    : QAbstractButton(parent), style_(style), symbol_(systemSymbol), litLevel_(style.lit ? 1 : 0),
      pressAnimation_(new QVariantAnimation(this)), litAnimation_(new QVariantAnimation(this))
{
    setText(text);
    setAccessibleName(text);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    connect(pressAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        pressLevel_ = v.toDouble();
        update();
    });
    connect(litAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        litLevel_ = v.toDouble();
        update();
    });
    connect(this, &QAbstractButton::pressed, this, [this] {
        animateTo(pressAnimation_, pressLevel_, 1, midnightPressAnimationSeconds(true, midnightReducesMotion(this)));
    });
    connect(this, &QAbstractButton::released, this, [this] {
        animateTo(pressAnimation_, pressLevel_, 0, midnightPressAnimationSeconds(false, midnightReducesMotion(this)));
    });
}

void MidnightKeyButton::animateTo(QVariantAnimation* animation, double& level, double target, double seconds,
                                  QEasingCurve::Type curve)
{
    animation->stop();
    if (seconds <= 0) {
        level = target;
        update();
        return;
    }
    animation->setStartValue(level);
    animation->setEndValue(target);
    animation->setDuration(static_cast<int>(std::lround(seconds * 1000)));
    animation->setEasingCurve(curve);
    animation->start();
}

void MidnightKeyButton::setReduceMotion(bool on) { setMidnightReduceMotion(*this, on); }

void MidnightKeyButton::setLitMotion(double seconds, QEasingCurve::Type curve)
{
    litSeconds_ = seconds;
    litCurve_ = curve;
}

void MidnightKeyButton::setKeyStyle(MidnightKeyStyle style)
{
    // Screens set every key's style, label and symbol at each refresh of their model: a key
    // that shows the same is neither drawn nor laid out again.
    if (style == style_) return;
    const bool litChanged = style.lit != style_.lit;
    style_ = style;
    if (litChanged) {
        const bool reduce = midnightReducesMotion(this);
        const double seconds = litSeconds_ && !reduce ? *litSeconds_ : midnightLitAnimationSeconds(reduce);
        animateTo(litAnimation_, litLevel_, style.lit ? 1 : 0, seconds, litCurve_);
    }
    updateGeometry();
    update();
}

void MidnightKeyButton::setChosen(bool chosen)
{
    MidnightKeyStyle style = style_;
    style.lit = chosen;
    setKeyStyle(style);
    setAccessibleDescription(chosen ? "Selected" : "");
}

void MidnightKeyButton::setText(const QString& text)
{
    if (text == this->text()) return;
    setButtonTextWithoutShortcut(*this, text);
}

void MidnightKeyButton::setSymbol(const QString& systemSymbol)
{
    if (systemSymbol == symbol_) return;
    symbol_ = systemSymbol;
    updateGeometry();
    update();
}

void MidnightKeyButton::flash(const QString& text, const QString& systemSymbol, double seconds)
{
    if (!own_) own_ = Own{this->text(), symbol_, style_.lit};
    if (!flashTimer_) {
        flashTimer_ = new QTimer(this);
        flashTimer_->setSingleShot(true);
        connect(flashTimer_, &QTimer::timeout, this, [this] {
            if (!own_) return;
            const Own own = *std::exchange(own_, std::nullopt);
            setText(own.text);
            setSymbol(own.symbol);
            MidnightKeyStyle style = style_;
            style.lit = own.lit;
            setKeyStyle(style);
        });
    }
    setText(text);
    setSymbol(systemSymbol);
    MidnightKeyStyle style = style_;
    style.lit = true;
    setKeyStyle(style);
    flashTimer_->start(static_cast<int>(seconds * 1000));
}

bool MidnightKeyButton::flashing() const { return own_.has_value(); }

void MidnightKeyButton::setFillsWidth(bool fill)
{
    setSizePolicy(fill ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void MidnightKeyButton::setSpread(int maxLines)
{
    spread_ = true;
    maxLines_ = maxLines;
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    updateGeometry();
}

MidnightKeyLook MidnightKeyButton::look() const { return midnightKeyLook(style_, isDown(), isEnabled()); }

double MidnightKeyButton::symbolRoom(const MidnightKeyLook& l) const
{
    if (symbol_.isEmpty())
        return 0;
    return std::round(l.fontSize * 1.6) + (text().isEmpty() ? 0 : symbolGap);
}

QStringList MidnightKeyButton::linesFor(double textWidth) const
{
    const QString upper = text().toUpper();
    if (upper.isEmpty())
        return {};
    const QFont font = midnightMonoFont(look().fontSize, 1.3);
    const QFontMetricsF metrics(font);
    // Letter spacing makes Qt's own eliding cut a label that fits; cut only a real overflow.
    if (!spread_)
        return {metrics.horizontalAdvance(upper) <= textWidth + 2 ? upper
                                                                  : metrics.elidedText(upper, Qt::ElideRight, textWidth)};
    QTextLayout layout(upper, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1.0, textWidth + 2));
        if (maxLines_ > 0 && lines.size() + 1 == maxLines_) {
            // The last line allowed takes the rest of the label, cut if it still overflows.
            const QString rest = upper.mid(line.textStart());
            lines << (metrics.horizontalAdvance(rest) <= textWidth + 2
                          ? rest
                          : metrics.elidedText(rest, Qt::ElideRight, textWidth));
            break;
        }
        lines << upper.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

QStringList MidnightKeyButton::shownLines() const
{
    const MidnightKeyLook l = look();
    return linesFor(width() - 2 * l.horizontalPadding - symbolRoom(l));
}

QSize MidnightKeyButton::sizeHint() const
{
    const MidnightKeyLook l = look();
    const QString upper = text().toUpper();
    const double textWidth = upper.isEmpty() ? 0 : QFontMetricsF(midnightMonoFont(l.fontSize, 1.3)).horizontalAdvance(upper) + 2;
    const int width = static_cast<int>(std::ceil(std::max(textWidth + symbolRoom(l) + 2 * l.horizontalPadding, l.minimumWidth)));
    return {width, spread_ ? heightForWidth(width) : static_cast<int>(l.minimumHeight)};
}

QSize MidnightKeyButton::minimumSizeHint() const
{
    const MidnightKeyLook l = look();
    // A spread label wraps; any other key keeps its whole label on one line.
    if (spread_)
        return {static_cast<int>(std::ceil(l.minimumWidth + symbolRoom(l))), heightForWidth(static_cast<int>(l.minimumWidth))};
    return sizeHint();
}

int MidnightKeyButton::heightForWidth(int width) const
{
    const MidnightKeyLook l = look();
    if (!spread_)
        return static_cast<int>(l.minimumHeight);
    const auto lines = linesFor(width - 2 * l.horizontalPadding - symbolRoom(l));
    const double textHeight = lines.size() * QFontMetricsF(midnightMonoFont(l.fontSize, 1.3)).lineSpacing();
    return static_cast<int>(std::ceil(std::max(l.minimumHeight, textHeight + 12)));
}

void MidnightKeyButton::paintEvent(QPaintEvent*)
{
    const MidnightKeyLook l = look();
    // Keys often lie over moving pictures and are composed again for each one: the key is
    // drawn into a picture of its own when something it shows changed, and copied otherwise.
    // A disabled key fades as that one picture (surface, outline and label together), so its
    // layers do not show through each other.
    const qreal ratio = devicePixelRatioF();
    const DrawnState state{size(), ratio, text(), symbol_, style_.lit, style_.bright, style_.tone, style_.compact,
                           isDown(), isEnabled(), pressLevel_, litLevel_, spread_, maxLines_};
    if (drawn_.isNull() || !(state == drawnState_)) {
        // One picture per size, cleared for each new state: a press or a lit change draws the
        // key again at every step of its motion, and a new picture each time is an allocation
        // and fresh pages to fault in on the GUI thread.
        if (drawn_.size() != size() * ratio || drawn_.devicePixelRatio() != ratio) {
            drawn_ = QImage(size() * ratio, QImage::Format_ARGB32_Premultiplied);
            drawn_.setDevicePixelRatio(ratio);
            ++pictureMakings;
        }
        drawn_.fill(Qt::transparent);
        QPainter p(&drawn_);
        paintKey(p, l);
        drawnState_ = state;
    }
    QPainter out(this);
    if (l.opacity < 1) out.setOpacity(l.opacity);
    out.drawImage(0, 0, drawn_);
}

int MidnightKeyButton::surfacesDrawn() { return surfaceDrawings; }

int MidnightKeyButton::picturesMade() { return pictureMakings; }

void MidnightKeyButton::paintKey(QPainter& p, const MidnightKeyLook& l)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double light = std::max(pressLevel_, litLevel_);
    MidnightKeySurfaceState surface = l.surface;
    surface.on = light > 0;
    // `p` draws on the key's clear picture (see paintEvent).
    p.drawImage(QPointF(0, 0), keySurface(size(), devicePixelRatioF(), surface, light));

    const QColor lit = qColor(color(style_.tone));
    const QColor label = style_.bright ? lit : mix(qColor(MidnightColor::secondaryText()), lit, light);
    p.setPen(label);

    const QFont textFont = midnightMonoFont(l.fontSize, 1.3);
    const QFontMetricsF metrics(textFont);
    const QStringList lines = shownLines();
    const double symbolSize = std::round(l.fontSize * 1.6);
    const double room = width() - 2 * l.horizontalPadding - symbolRoom(l);
    const QString glyph = QString::fromStdString(materialIconName(symbol_.toStdString()));
    if (spread_) {
        // Label block at the leading edge, centred vertically; symbol at the trailing edge.
        const double blockHeight = lines.size() * metrics.lineSpacing();
        double y = (height() - blockHeight) / 2;
        p.setFont(textFont);
        for (const QString& line : lines) {
            p.drawText(QRectF(l.horizontalPadding, y, room + 4, metrics.lineSpacing()), Qt::AlignVCenter | Qt::AlignLeft,
                       line);
            y += metrics.lineSpacing();
        }
        if (!symbol_.isEmpty()) {
            p.setFont(midnightSymbolFont(static_cast<int>(symbolSize)));
            p.drawText(QRectF(width() - l.horizontalPadding - symbolSize, 0, symbolSize, height()), Qt::AlignCenter, glyph);
        }
        return;
    }
    const QString line = lines.isEmpty() ? QString() : lines.front();
    const double textWidth = line.isEmpty() ? 0 : std::min(metrics.horizontalAdvance(line), room);
    const double inner = width() - 2 * l.horizontalPadding;
    double x = l.horizontalPadding + (inner - (symbolRoom(l) + textWidth)) / 2;
    if (!symbol_.isEmpty()) {
        p.setFont(midnightSymbolFont(static_cast<int>(symbolSize)));
        p.drawText(QRectF(x, 0, symbolSize, height()), Qt::AlignCenter, glyph);
        x += symbolRoom(l);
    }
    if (!line.isEmpty()) {
        p.setFont(textFont);
        p.drawText(QRectF(x, 0, width() - l.horizontalPadding - x + 4, height()), Qt::AlignVCenter | Qt::AlignLeft, line);
    }
}

} // namespace velmora
