// The camera screen as drawn: the picture surface filling the window (the caller's camera
// preview or screen view), a scrim, and over it the live chrome of the view model: the status
// line, the share and settings keys, the notices (operator toast, muted toast, error line,
// status pill, status lines), "Revoke control", the share-code card and the control bar; the
// settings panel with its permissions sheet; the remote-control and join questions and the
// message and share sheets.
//
// It keeps no state of its own: every change of the model redraws what changed, and every
// click or key goes to one action of the model. A click on the picture reveals the chrome.
// Unless the desktop asks for no motion, the toasts, the status lines and the share-code card
// come and go along their own curves (CameraPieceMotion), and a notice whose place changes
// glides there (CameraNoticeGlide). The notices hang under the top row, which stays while the
// chrome comes and goes, so the chrome's fade leaves them where they are.
//
// Threads: GUI thread only.
#pragma once

#include "Velmora/ui/camera/CameraPieceMotion.h"
#include "Velmora/ui/camera/CameraSettingsPanel.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QLabel;
class QVariantAnimation;

namespace velmora {

class CallAudioWaveView;
class CallWaveSignal;
class CameraAudioStatus;
class CameraControlBar;
class CameraMessageSheet;
class CameraNoticeGlide;
class CameraPermissionsSheet;
class CameraScreenAlert;
class CameraScreenModel;
class CameraToastView;
class MidnightChip;
class MidnightKeyButton;
class MidnightLiveCodeCard;
class MidnightShareSheet;
class ScreenCapture;
class ScreenSelection;
class OpenVoiceController;
class OpenVoiceSourceStatus;
class UserDefaults;

class CameraScreenView : public QWidget {
public:
    struct Parts {
        /// The picture surface, placed under everything (the view takes ownership); none
        /// leaves the dark surface colour.
        QWidget* picture = nullptr;
        CameraSettingsPanel::DeviceLists devices;
        /// Talkback's and open voice's status lines (may be null).
        const CameraAudioStatus* talkbackStatus = nullptr;
        const CameraAudioStatus* openVoiceStatus = nullptr;
        /// Where the message sheet keeps the typed name (may be null).
        UserDefaults* defaults = nullptr;
        /// Receives a share link the user asked to pass on (the desktop has no share sheet) and
        /// answers what it did in a few words ("Link copied"), shown on the share key.
        std::function<QString(const QString& url)> share;
        /// The app's screen capture: a screen source shows its view in place of the camera
        /// picture, and its chooser until a screen or window is picked (may be null).
        std::shared_ptr<ScreenCapture> screenCapture;
        /// The shared call's sound, drawn as a wave while the shared camera is off (may be null).
        std::shared_ptr<CallWaveSignal> sharedWave;
        /// Open voice's lines, drawn as chips under the top row of an open share (may be null).
        std::shared_ptr<OpenVoiceController> voice;
        /// A click on the camera picture at this point of the view (the camera, not a screen, is
        /// the source and its picture is shared); may be empty.
        std::function<void(QPoint)> focusAt;
        /// Makes the permissions view the settings panel's "Permissions" row opens as a sheet;
        /// the view calls `onDone` when the user is done with it. Empty: no such row.
        std::function<QWidget*(std::function<void()> onDone)> makePermissionsView;
        /// The desktop asks for no motion: the chrome comes and goes without fading.
        bool reduceMotion = false;
    };

    CameraScreenView(CameraScreenModel& model, Parts parts, QWidget* parent = nullptr);
    ~CameraScreenView() override;
    /// Redraws from the model (the model's onChange calls it).
    void refresh();
    /// Follows a change of the desktop's motion wish while the screen shows: pieces that move
    /// from now on follow it (one under way finishes as it began).
    void setReduceMotion(bool on);
    /// Reads talkback's and open voice's status again and redraws them when they changed (the
    /// screen does it ten times a second: they change without the model knowing).
    void refreshVoices();

    // What tests and the benchmark reach.
    QWidget* picture() const { return picture_; }
    MidnightChip* statusLine() const { return statusChip_; }
    MidnightKeyButton* shareKey() const { return shareKey_; }
    MidnightKeyButton* settingsKey() const { return settingsKey_; }
    CameraToastView* operatorToast() const { return operatorToast_; }
    CameraToastView* mutedToast() const { return mutedToast_; }
    QLabel* errorLine() const { return errorLine_; }
    MidnightChip* statusPill() const { return pill_; }
    const std::vector<CameraToastView*>& statusLines() const { return statusLines_; }
    MidnightKeyButton* revokeKey() const { return revokeKey_; }
    MidnightLiveCodeCard* codeCard() const { return codeCard_; }
    CameraControlBar* controlBar() const { return controlBar_; }
    CameraSettingsPanel* settingsPanel() const { return settingsPanel_; }
    CameraScreenAlert* controlAlert() const { return controlAlert_; }
    CameraScreenAlert* joinAlert() const { return joinAlert_; }
    CameraMessageSheet* messageSheet() const { return messageSheet_; }
    MidnightShareSheet* shareSheet() const { return shareSheet_; }
    CameraPermissionsSheet* permissionsSheet() const { return permissionsSheet_; }
    QWidget* screenPicture() const { return screenPicture_; }
    ScreenSelection* screenChooser() const { return screenChooser_; }
    CallAudioWaveView* callAudioWave() const { return wave_; }
    QAbstractButton* conversationCodeCard() const { return conversationCard_; }
    OpenVoiceSourceStatus* openVoiceStatus() const { return voiceStatus_; }
    /// Talkback's and open voice's status lines, as drawn.
    const std::vector<QLabel*>& audioStatusLines() const { return audioStatus_; }
    /// The chrome that hides while streaming (share key, bottom chrome) is shown or coming;
    /// while it fades out it is no longer counted as shown.
    bool chromeShown() const;
    /// How far the hiding chrome is faded in, 0 to 1 (1 at rest while shown).
    double chromeOpacity() const { return chromeOpacity_; }
    /// The fade of the hiding chrome (tests pause it and set its time).
    QVariantAnimation* chromeFade() const { return chromeFade_; }
    /// Moves the notices to new places (tests reach their glides through it).
    CameraNoticeGlide& noticeGlide() const { return *glide_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void refreshPicture();
    /// True when the lines or chips changed.
    bool refreshAudioStatus();
    void refreshTop();
    void refreshNotices();
    /// Shows `text` on `toast` (none hides it), coming and going along the curves given.
    /// Returns whether the toast's text or visibility changed.
    bool showToast(CameraToastView* toast, const std::optional<std::string>& text, const CameraPieceMotion::Curve& in,
                   const CameraPieceMotion::Curve& out);
    void refreshBottom();
    void refreshOverlays();
    void relayout();
    /// Fades the hiding chrome towards the model's visibility (at once with reduce motion).
    void followChromeVisibility();
    void applyChromeOpacity();
    /// The pieces of chrome drawn over the picture, each with its kept picture.
    std::vector<QWidget*> chromePieces() const;
    /// Every piece draws its picture again at the next paint, but those a refresh tells apart
    /// (the control bar, the toasts, the error line and card, the status lines: a model change
    /// rarely touches them) and the message sheet when nothing of them changed. A change of a
    /// piece's own (a press, a hover, an animation, a piece shown, moved or resized) reaches
    /// its picture through its events.
    void invalidatePieces();
    /// A piece told apart above changed in this refresh.
    void pieceChanged(QWidget* piece) { changedPieces_.push_back(piece); }
    int padding() const { return width() > height() ? 18 : 20; }

    CameraScreenModel& model_;
    Parts parts_;
    QWidget* picture_;
    QWidget* scrim_;
    bool messageSheetChanged_ = true;
    std::vector<QWidget*> changedPieces_; // since the last invalidatePieces()
    QWidget* errorCard_;
    QLabel* errorCardText_;
    MidnightChip* statusChip_ = nullptr;
    std::string statusChipText_;
    MidnightKeyButton* shareKey_;
    MidnightKeyButton* settingsKey_;
    std::vector<QLabel*> audioStatus_;
    std::vector<std::string> audioTexts_;
    CameraToastView* operatorToast_;
    CameraToastView* mutedToast_;
    QLabel* errorLine_;
    MidnightChip* pill_ = nullptr;
    std::string pillText_;
    std::vector<CameraToastView*> statusLines_;
    std::vector<std::string> statusLineIds_; // the model's ids of the lines above
    MidnightKeyButton* revokeKey_;
    MidnightLiveCodeCard* codeCard_ = nullptr;
    std::string codeCardKey_;
    QAbstractButton* conversationCard_ = nullptr;
    std::string conversationCardCode_;
    QWidget* screenPicture_ = nullptr;
    ScreenSelection* screenChooser_ = nullptr;
    std::string screenChooserKey_;
    CallAudioWaveView* wave_ = nullptr;
    OpenVoiceSourceStatus* voiceStatus_ = nullptr;
    CameraControlBar* controlBar_;
    CameraSettingsPanel* settingsPanel_ = nullptr;
    CameraScreenAlert* controlAlert_ = nullptr;
    std::string controlAlertId_;
    CameraScreenAlert* joinAlert_ = nullptr;
    std::string joinAlertId_;
    CameraMessageSheet* messageSheet_ = nullptr;
    MidnightShareSheet* shareSheet_ = nullptr;
    CameraPermissionsSheet* permissionsSheet_ = nullptr;
    bool chromeTarget_ = true;
    double chromeOpacity_ = 1.0;
    QVariantAnimation* chromeFade_;
    CameraNoticeGlide* glide_;
    // The pointer: moving it brings the chrome back; resting it on the chrome keeps it.
    bool pointerOnChrome_ = false;
    bool pointerMoved_ = false;
};

} // namespace velmora
