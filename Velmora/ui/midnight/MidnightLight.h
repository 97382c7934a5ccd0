// A strip of light, a lit area or a scatter of coloured points. Where the display offers
// extended range, a second surface would light it above white; Qt on these desktops has no
// such output, so the decision hides that surface and the standard-range canvas is what shows.
#pragma once

#include "Velmora/ui/midnight/MidnightLightDecision.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QWidget>

#include <vector>

namespace velmora {

class MidnightLight : public QWidget {
public:
    MidnightLight(std::vector<ProScopePoint> points, int mode, float gain, QWidget* parent = nullptr);

    void setPoints(std::vector<ProScopePoint> points);
    void setMode(int mode);
    /// This frame's decision for the extended-range surface (always hidden here).
    MidnightLightDecision surfaceDecision() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<ProScopePoint> points_;
    int mode_;
    float gain_;
};

} // namespace velmora
