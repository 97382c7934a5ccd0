/*
 * Turns band levels into bars on the CPU, one pixel at a time. The widget keeps the latest levels
 * and schedules a repaint; the paint renders a fresh image in device pixels and draws it at
 * logical size. The renderer keeps no state, and neither does the gain step: its caller carries
 * the gain from one step to the next. The widget renders with the default gain of 1, which makes
 * the tips' extra light zero.
 */
#include "Velmora/calls/views/CallHDRWave.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

double smoothstep(double e0, double e1, double x)
{
    const double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

double srgbToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double linearToSrgb(double c) { return c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055; }

} // namespace

CallHDRWaveGain stepCallHDRWaveGain(double gain, double dt, double headroom, bool brightAllowed)
{
    const double cap = std::max(headroom, 1.0);
    const double target = brightAllowed ? (headroom < 2 ? cap : 2.0) : 1.0;
    // The share of the remaining distance covered in this step. From 0.1 s upward it stays at
    // about 33%, so a long pause between steps cannot make the gain jump. With gain 1, headroom
    // 1.5 and dt 0.05, k is about 0.18 and the gain becomes about 1.09.
    const double k = dt < 0.1 ? 1 - std::exp(-4 * dt) : 0.3296799539643607; // 1 - e^(-0.4)
    double next = std::max(gain + (target - gain) * k, 1.0);
    // Limited after the easing, so a fall in headroom acts at once: gain 2 with headroom 1.2
    // becomes 1.2 in a single step.
    next = std::min(next, cap);
    return {next, cap};
}

QImage renderCallHDRWave(QSize size, std::span<const float> bands, bool muted, double gain, double cap)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (size.isEmpty())
        return image;
    std::array<double, 35> amp{};
    // Non-finite levels count as silence, because clamp would let NaN through into the bar's
    // height. Bars without a band stay at zero.
    for (std::size_t i = 0; i < amp.size() && i < bands.size(); ++i)
        amp[i] = muted || !std::isfinite(bands[i]) ? 0.0 : std::clamp(static_cast<double>(bands[i]), 0.0, 1.0);
    const double sx = size.width();
    const double sy = size.height();
    const double cw = sx / 35;
    // At a width of 280 each column is 8 pixels and the half-width 2.48; wide images stop at 3.
    const double hw = std::min(0.31 * cw, 3.0);
    for (int py = 0; py < size.height(); ++py) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(py));
        const double y = py + 0.5;
        const double uvy = y / sy;
        const double dy = std::abs(y - sy / 2);
        for (int px = 0; px < size.width(); ++px) {
            const double x = px + 0.5;
            const double uvx = x / sx;
            // Limited to 34 so that rounding at the right edge cannot index past the last bar.
            const int column = std::min(34, static_cast<int>(std::floor(uvx * 35)));
            const double a = amp[static_cast<std::size_t>(column)];
            // Pixels from the column's centre: at width 280, pixel 10 has its centre at 10.5,
            // which is 1.3125 columns, so it lies 1.5 pixels left of the middle of bar 1.
            const double offset = (uvx * 35 - std::floor(uvx * 35) - 0.5) * cw;
            // Never less than the half-width, so a silent bar is a round dot: at width 280 and
            // height 100, silence gives 2.48 and full level 36.5.
            const double hh = std::max((0.015 + 0.35 * a) * sy, hw);
            // Signed distance to a vertical capsule of half-width hw and half-height hh.
            const double qy = std::max(dy - (hh - hw), 0.0);
            const double distance = std::sqrt(offset * offset + qy * qy) - hw;
            // The edge fades over one pixel, with half coverage exactly on the outline.
            const double coverage = 1 - smoothstep(-0.5, 0.5, distance);
            if (coverage <= 0) {
                line[px] = 0;
                continue;
            }
            // Only levels above 0.55 glow, and only in the outer half of the bar, above and below
            // the middle line.
            const double peak = smoothstep(0.55, 0.95, a) * smoothstep(0.5, 1.0, dy / std::max(1.0, hh));
            const double mixTop = 1 - uvy;
            const double shade = 0.45 + 0.55 * a;
            double rgb[3] = {(0.48 + (0.79 - 0.48) * mixTop) * shade, (0.68 + (0.71 - 0.68) * mixTop) * shade,
                             (0.90 + (1.0 - 0.90) * mixTop) * shade};
            const double tip[3] = {0.78, 0.90, 1.0};
            for (int c = 0; c < 3; ++c) {
                double linear = srgbToLinear(rgb[c]) + tip[c] * (gain - 1) * peak;
                linear = std::min(linear, cap);
                // This standard-range image holds sRGB bytes: back to the sRGB curve, at most white.
                rgb[c] = linearToSrgb(std::min(linear, 1.0));
            }
            // The image format is premultiplied, so each colour is scaled by the same coverage as
            // alpha and cannot exceed it.
            const auto byte = [&](double v) { return static_cast<int>(std::lround(v * coverage * 255)); };
            line[px] = qRgba(byte(rgb[0]), byte(rgb[1]), byte(rgb[2]), static_cast<int>(std::lround(coverage * 255)));
        }
    }
    return image;
}

CallHDRWave::CallHDRWave(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

void CallHDRWave::setBands(std::span<const float> bands, bool muted)
{
    // Cleared first, so a shorter span leaves no old levels in the remaining bars.
    bands_.fill(0);
    std::copy_n(bands.begin(), std::min(bands.size(), bands_.size()), bands_.begin());
    muted_ = muted;
    update();
}

void CallHDRWave::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const qreal ratio = devicePixelRatioF();
    QImage frame = renderCallHDRWave(size() * ratio, bands_, muted_);
    // Tells the painter the image's density: at ratio 2, a 280 x 100 widget renders 560 x 200
    // pixels and still draws them over 280 x 100.
    frame.setDevicePixelRatio(ratio);
    p.drawImage(0, 0, frame);
}

} // namespace velmora
