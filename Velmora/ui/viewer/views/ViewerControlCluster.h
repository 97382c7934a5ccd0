// The viewer's keys around the picture: the media keys (program audio, send to the virtual
// devices, HDR/SDR, record), then in the row form the open-voice key between two spacers, and
// while the camera's picture is on the fit/fill key. The column form (beside the chat in a
// landscape window, 150 points wide) leaves the open-voice key out. `mediaOnly` gives the four
// media keys alone (the full player's bottom-left corner).
#pragma once

#include <QWidget>

#include <memory>

class QBoxLayout;
class QTimer;

namespace velmora {

class MidnightKeyButton;
class MidnightOpenVoiceKey;
class SRTPlayer;
class WatchScreenModel;

class ViewerControlCluster : public QWidget {
public:
    enum class Form { row, column, mediaOnly };

    ViewerControlCluster(WatchScreenModel& model, Form form, QWidget* parent = nullptr);
    void refresh();

    MidnightKeyButton* muteKey() const { return mute_; }
    MidnightKeyButton* sendKey() const { return send_; }
    MidnightKeyButton* hdrKey() const { return hdr_; }
    MidnightKeyButton* recordKey() const { return record_; }
    MidnightKeyButton* fitKey() const { return fit_; }
    MidnightOpenVoiceKey* voiceKey() const { return voice_; }

private:
    WatchScreenModel& model_;
    Form form_;
    QBoxLayout* layout_;
    MidnightKeyButton* mute_;
    MidnightKeyButton* send_;
    MidnightKeyButton* hdr_;
    MidnightKeyButton* record_;
    MidnightKeyButton* fit_;
    MidnightOpenVoiceKey* voice_ = nullptr;
    std::shared_ptr<SRTPlayer> voicePlayer_; // the player the open-voice key was made for
    std::string voiceName_;
    QTimer* recordTick_;
};

} // namespace velmora
