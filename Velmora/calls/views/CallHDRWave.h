// The call wave's 35 soft bars, drawn per pixel as the wave shader describes: capsules centred
// on the middle line, a vertical violet-to-blue gradient brighter for loud bars, and tips that
// glow above white where the display has extended range. Qt 6.4 on these desktops has none,
// so the gain stays 1 and the bars stay in standard range.
#pragma once

#include <QImage>
#include <QWidget>

#include <array>
#include <span>

namespace velmora {

/// The brightness multiplier's easing: toward 2 (or the headroom below 2) while bright tips
/// are allowed, toward 1 otherwise, with a 0.25 s time constant; never below 1 or above the cap.
struct CallHDRWaveGain {
    double gain = 1.0;
    double cap = 1.0;
};
CallHDRWaveGain stepCallHDRWaveGain(double gain, double dtSeconds, double headroom, bool brightAllowed);

/// One frame of the bars at `size` pixels (premultiplied ARGB). `bands` beyond 35 are ignored;
/// muted draws them at zero.
QImage renderCallHDRWave(QSize size, std::span<const float> bands, bool muted, double gain = 1.0,
                         double cap = 1.0);

class CallHDRWave : public QWidget {
public:
    explicit CallHDRWave(QWidget* parent = nullptr);
    void setBands(std::span<const float> bands, bool muted);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::array<float, 35> bands_{};
    bool muted_ = false;
};

} // namespace velmora
