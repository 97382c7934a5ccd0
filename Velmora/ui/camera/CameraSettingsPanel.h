// The camera screen's settings panel: a dimmed backdrop and a card with the quality selector
// and HDR row, the camera and microphone menus (locked during a recording countdown), the
// shared camera switch, the "Permissions" row, the session code with "Change code", "Stop
// streaming" and "Revoke control". It draws the view model's state and sends every choice to
// it. Like the screen's other overlays it takes the keyboard while open: Escape closes it, and
// Tab goes round its own keys, never to the screen's keys under it.
#pragma once

#include "Velmora/capture/DeviceHotPlugNotifier.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QKeyEvent;
class QLabel;
class QScrollArea;

namespace velmora {

class CameraScreenModel;
class MidnightChoiceMenu;
class MidnightKeyButton;
class MidnightToggle;
class MidnightToneButton;
class SettingsGroup;
class SettingsRowTitle;
class MidnightSegments;

/// A device the menus offer: its unique id and its label.
struct CameraDeviceChoice {
    std::string id;
    std::string label;
    bool operator==(const CameraDeviceChoice&) const = default;
};

class CameraSettingsPanel : public QWidget {
public:
    struct DeviceLists {
        std::function<std::vector<CameraDeviceChoice>()> cameras;
        std::function<std::vector<CameraDeviceChoice>()> microphones;
        /// Reports devices plugged in or out while the panel is open (may be null).
        std::shared_ptr<DeviceHotPlugNotifier> hotPlug;
    };

    /// `offersPermissions`: the screen can show the permissions sheet, so the "Permissions"
    /// row is there (it opens the sheet through the model).
    CameraSettingsPanel(CameraScreenModel& model, DeviceLists devices, bool offersPermissions, QWidget* parent = nullptr);
    /// Redraws from the model when what the panel shows changed.
    void refresh();
    /// Lists the devices again and, when a camera or microphone came or went, has the model
    /// raise its device-list revision (the menus are drawn anew). The panel does it on each
    /// report of the hot-plug notifier while it is open: devices plugged in or out show
    /// without reopening it.
    void checkDevices();

    QWidget* card() const { return card_; }
    MidnightKeyButton* closeKey() const { return closeKey_; }
    MidnightSegments* quality() const { return quality_; }
    /// The device menus, none for a screen source.
    MidnightChoiceMenu* cameraMenu() const;
    MidnightChoiceMenu* microphoneMenu() const;
    QLabel* qualityFooter() const { return qualityFooter_; }
    QLabel* sessionCode() const { return sessionCode_; }
    QWidget* changeCodeRow() const { return changeCode_; }
    /// The keys and the switch while shown, else null.
    MidnightToneButton* stopStreamingKey() const;
    QWidget* revokeControlKey() const;
    MidnightToggle* cameraOnSwitch() const;
    QWidget* permissionsRow() const { return permissions_; }
    QLabel* title() const { return title_; }
    SettingsRowTitle* hdrTitle() const { return hdrRow_; }
    /// The section widgets, top to bottom.
    std::vector<QWidget*> sections() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(class QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void build();
    void updateContent();
    std::string shownKey() const;
    void placeCard();

    CameraScreenModel& model_;
    DeviceLists devices_;
    bool offersPermissions_;
    std::string shown_;
    std::vector<CameraDeviceChoice> cameras_;
    std::vector<CameraDeviceChoice> microphones_;
    QWidget* card_;
    MidnightKeyButton* closeKey_;
    QScrollArea* scroll_;
    QWidget* content_ = nullptr;
    MidnightSegments* quality_ = nullptr;
    MidnightChoiceMenu* cameraMenu_ = nullptr;
    MidnightChoiceMenu* microphoneMenu_ = nullptr;
    QLabel* qualityFooter_ = nullptr;
    QLabel* sessionCode_ = nullptr;
    QWidget* changeCode_ = nullptr;
    MidnightToneButton* stopStreaming_ = nullptr;
    QWidget* revoke_ = nullptr;
    MidnightToggle* cameraOn_ = nullptr;
    QLabel* title_ = nullptr;
    SettingsRowTitle* hdrRow_ = nullptr;
    QWidget* permissions_ = nullptr;
    SettingsGroup* qualityGroup_ = nullptr;
    SettingsGroup* inputGroup_ = nullptr;
    SettingsGroup* sessionGroup_ = nullptr;
    QLabel* hdrNotice_ = nullptr;
    QWidget* menus_ = nullptr;
    QWidget* menusDivider_ = nullptr;
    QWidget* cameraOnRow_ = nullptr;
    QWidget* cameraOnDivider_ = nullptr;
    bool syncing_ = false; // the switch is set from the model, not toggled by the user
    DeviceHotPlugNotifier::Subscription hotPlug_;
};

} // namespace velmora
