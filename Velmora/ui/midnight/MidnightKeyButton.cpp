#include "Velmora/ui/midnight/MidnightKeyButton.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QEasingCurve>
#include <QFontMetricsF>
#include <QPainter>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
constexpr double symbolGap = 6;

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
        animateTo(pressAnimation_, pressLevel_, 1, midnightPressAnimationSeconds(true, reduceMotion_));
    });
    connect(this, &QAbstractButton::released, this, [this] {
        animateTo(pressAnimation_, pressLevel_, 0, midnightPressAnimationSeconds(false, reduceMotion_));
    });
}

void MidnightKeyButton::animateTo(QVariantAnimation* animation, double& level, double target, double seconds)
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
    animation->setEasingCurve(QEasingCurve::OutCubic);
    animation->start();
}

void MidnightKeyButton::setKeyStyle(MidnightKeyStyle style)
{
    const bool litChanged = style.lit != style_.lit;
    style_ = style;
    if (litChanged)
        animateTo(litAnimation_, litLevel_, style.lit ? 1 : 0, midnightLitAnimationSeconds(reduceMotion_));
    updateGeometry();
    update();
}

void MidnightKeyButton::setSymbol(const QString& systemSymbol)
{
    symbol_ = systemSymbol;
    updateGeometry();
    update();
}

void MidnightKeyButton::setFillsWidth(bool fill)
{
    setSizePolicy(fill ? QSizePolicy::Expanding : QSizePolicy::Preferred, QSizePolicy::Fixed);
}

MidnightKeyLook MidnightKeyButton::look() const { return midnightKeyLook(style_, isDown(), isEnabled()); }

QSize MidnightKeyButton::sizeHint() const
{
    const MidnightKeyLook l = look();
    const QFontMetricsF text(midnightMonoFont(l.fontSize, 1.3));
    double width = text.horizontalAdvance(this->text().toUpper()) + 2;
    if (!symbol_.isEmpty())
        width += l.fontSize * 1.6 + (this->text().isEmpty() ? 0 : symbolGap);
    width += 2 * l.horizontalPadding;
    return {static_cast<int>(std::ceil(std::max(width, l.minimumWidth))), static_cast<int>(l.minimumHeight)};
}

QSize MidnightKeyButton::minimumSizeHint() const
{
    const MidnightKeyLook l = look();
    return {static_cast<int>(l.minimumWidth), static_cast<int>(l.minimumHeight)};
}

void MidnightKeyButton::paintEvent(QPaintEvent*)
{
    const MidnightKeyLook l = look();
    QPainter out(this);
    if (l.opacity >= 1) {
        paintKey(out, l);
        return;
    }
    // A disabled key fades as one picture (surface, outline and label together), so its layers
    // do not show through each other.
    const qreal ratio = devicePixelRatioF();
    QImage layer(size() * ratio, QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        paintKey(p, l);
    }
    out.setOpacity(l.opacity);
    out.drawImage(0, 0, layer);
}

void MidnightKeyButton::paintKey(QPainter& p, const MidnightKeyLook& l)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const double light = std::max(pressLevel_, litLevel_);
    MidnightKeySurfaceState surface = l.surface;
    surface.on = light > 0;
    paintMidnightKeySurface(p, QRectF(rect()), surface, light);

    const QColor lit = qColor(color(style_.tone));
    const QColor label = style_.bright ? lit : mix(qColor(MidnightColor::secondaryText()), lit, light);
    p.setPen(label);

    const QFont textFont = midnightMonoFont(l.fontSize, 1.3);
    const QString upper = text().toUpper();
    const QFontMetricsF metrics(textFont);
    const double textWidth = upper.isEmpty() ? 0 : metrics.horizontalAdvance(upper);
    const double symbolSize = std::round(l.fontSize * 1.6);
    const double symbolWidth = symbol_.isEmpty() ? 0 : symbolSize;
    const double gap = (symbol_.isEmpty() || upper.isEmpty()) ? 0 : symbolGap;
    const double inner = width() - 2 * l.horizontalPadding;
    const double total = std::min(symbolWidth + gap + textWidth, inner);
    double x = l.horizontalPadding + (inner - total) / 2;
    if (!symbol_.isEmpty()) {
        p.setFont(midnightSymbolFont(static_cast<int>(symbolSize)));
        p.drawText(QRectF(x, 0, symbolWidth, height()), Qt::AlignCenter,
                   QString::fromStdString(materialIconName(symbol_.toStdString())));
        x += symbolWidth + gap;
    }
    if (!upper.isEmpty()) {
        p.setFont(textFont);
        const double room = std::max(0.0, width() - l.horizontalPadding - x);
        // Letter spacing makes Qt's own eliding cut a label that fits; cut only a real overflow.
        const QString shown = textWidth <= room + 2 ? upper : metrics.elidedText(upper, Qt::ElideRight, room);
        p.drawText(QRectF(x, 0, room + 4, height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }
}

} // namespace velmora
