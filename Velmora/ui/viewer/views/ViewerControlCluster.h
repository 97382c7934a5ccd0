// The viewer's keys around the picture: the media keys (program audio, send to the virtual
// devices, HDR/SDR, record), then in the row form the open-voice key between two spacers, and
// while the camera's picture is on the fit/fill key. The column form (beside the chat in a
// landscape window, 150 points wide) leaves the open-voice key out. `mediaOnly` gives the four
// media keys alone (the full player's bottom-left corner).
//
// A row narrower than its keys would squeeze them and cut their labels (the record key's
// running timecode first, the widest label there is): given a width (fitWidth()), the row puts
// the open-voice key and the fit/fill key on a line of their own above the media keys when one
// line does not hold them all whole.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <utility>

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
    /// Row form: one line or two, whichever holds every key whole in `width`.
    void fitWidth(int width);
    /// Row form: the open-voice and fit/fill keys are on a line of their own.
    bool stacked() const { return stacked_; }

    MidnightKeyButton* muteKey() const { return mute_; }
    MidnightKeyButton* sendKey() const { return send_; }
    MidnightKeyButton* hdrKey() const { return hdr_; }
    MidnightKeyButton* recordKey() const { return record_; }
    MidnightKeyButton* fitKey() const { return fit_; }
    MidnightOpenVoiceKey* voiceKey() const { return voice_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// The width the row's keys need on one line.
    int oneLineWidth() const;
    void arrangeRow();
    void updateRecordTip();

    WatchScreenModel& model_;
    Form form_;
    QBoxLayout* layout_;
    QBoxLayout* upperLine_ = nullptr; // row form: the open-voice and fit/fill keys when stacked
    bool stacked_ = false;
    MidnightKeyButton* mute_;
    MidnightKeyButton* send_;
    MidnightKeyButton* hdr_;
    MidnightKeyButton* record_;
    MidnightKeyButton* fit_;
    MidnightOpenVoiceKey* voice_ = nullptr;
    QTimer* recordTick_;
    // The recorder's state the record key's tooltip was last made for.
    std::optional<std::pair<bool, std::optional<std::string>>> recordTipFor_;
};

} // namespace velmora
