// The black layer of SessionExitFade over the whole window: drawn at the fade's opacity,
// repainted while it animates, taking clicks only during an exit. Main thread only.
#pragma once

#include <QWidget>

class QTimer;

namespace velmora {

class SessionExitFade;

class SessionExitFadeOverlay : public QWidget {
public:
    SessionExitFadeOverlay(SessionExitFade& fade, QWidget* parent);

    /// Re-reads the fade: visibility, clicks, repaint timer.
    void sync();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SessionExitFade& fade_;
    QTimer* frames_;
};

} // namespace velmora
