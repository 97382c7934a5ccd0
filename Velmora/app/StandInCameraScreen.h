// A minimal camera screen until the full one is plugged into the ScreenFactory: the live
// camera picture, the share code, the start-up notice (a camera still starting, or the
// synthetic camera standing in for a missing one), Start/Stop of the stream and "End share",
// which closes the share on the service through ShareEndFlow and then leaves the session.
// Main thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QTimer;

namespace velmora {

class CameraAblyController;
class CameraManager;
class DeviceSession;
class MidnightKeyButton;
class ShareEndFlow;

class StandInCameraScreen : public QWidget {
public:
    StandInCameraScreen(CameraManager& camera, CameraAblyController& controller, DeviceSession& session,
                        std::function<void()> onSharedSessionEnded, QWidget* parent = nullptr);
    ~StandInCameraScreen() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    class EndedMarker;
    void refresh();

    CameraManager& camera_;
    CameraAblyController& controller_;
    DeviceSession& session_;
    std::unique_ptr<EndedMarker> marker_;
    std::unique_ptr<ShareEndFlow> endFlow_;
    QWidget* preview_ = nullptr;
    QWidget* chrome_ = nullptr;
    QLabel* code_ = nullptr;
    QLabel* notice_ = nullptr;
    QLabel* state_ = nullptr;
    MidnightKeyButton* stream_ = nullptr;
    MidnightKeyButton* end_ = nullptr;
    QTimer* poll_ = nullptr;
};

} // namespace velmora
