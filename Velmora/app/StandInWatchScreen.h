// A minimal viewer screen until the full one is plugged into the ScreenFactory: plays the
// viewing session's stream path from the media server (SRT, "read:" stream ids) with picture
// and sound, says when the stream has ended, and closes through `onClose`. Main thread only.
#pragma once

#include "Velmora/sessions/SessionRecords.h"

#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class QLabel;

namespace velmora {

class SRTPlayer;
class TransportPlayerView;

class StandInWatchScreen : public QWidget {
public:
    StandInWatchScreen(const CameraViewingSession& viewing, std::string host, int port, std::function<void()> onClose,
                       QWidget* parent = nullptr);
    ~StandInWatchScreen() override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void connectedChanged(bool connected);

    std::shared_ptr<SRTPlayer> player_;
    TransportPlayerView* view_ = nullptr;
    QWidget* chrome_ = nullptr;
    QLabel* status_ = nullptr;
    bool everConnected_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace velmora
