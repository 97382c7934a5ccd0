// The full-window backdrop behind every screen and sheet: near-black, a radial glow from the
// top and a faint dot grid. Takes no input (mouse events pass to what lies under it).
#pragma once

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QWidget>

namespace velmora {

class MidnightBackground : public QWidget {
public:
    explicit MidnightBackground(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MidnightBackgroundPicture picture_;
};

} // namespace velmora
