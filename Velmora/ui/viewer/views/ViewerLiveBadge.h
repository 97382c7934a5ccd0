// The viewer's live badge: the Midnight live badge over the watched stream's wave, in its
// muted form while the camera reports its microphone muted. The open-voice controller and
// the compact flag only make it redraw; neither changes what it shows.
#pragma once

#include <QWidget>

#include <memory>

namespace velmora {

class CallWaveSignal;
class ViewerLiveWave;
class WatchOpenVoice;

class ViewerLiveBadge : public QWidget {
public:
    ViewerLiveBadge(WatchOpenVoice& voice, std::shared_ptr<CallWaveSignal> signal, bool muted, bool compact,
                    QWidget* parent = nullptr);
    void setMuted(bool muted);
    void setCompact(bool compact) { compact_ = compact; }
    ViewerLiveWave* badge() const { return badge_; }
    QSize sizeHint() const override;

private:
    WatchOpenVoice& voice_;
    ViewerLiveWave* badge_;
    bool compact_;
};

} // namespace velmora
