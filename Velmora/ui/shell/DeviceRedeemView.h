// The entry screen: share the camera or the screen, switch the quality, or watch a camera by
// its six-digit code; the sharing settings and the one-time quality introduction as sheets.
// Draws DeviceRedeemModel, whose actions it calls; it never changes screens itself. The page
// scrolls when the window is too short for it; the switch between choice and code entry
// cross-fades (0.22 s, ease-in-out) and the quality switch blends to its new quality (0.15 s,
// ease-out), both at once under reduce motion; the share and Connect keys turn a progress
// indicator in place of their label while a share creation or a join runs.
//
// Main thread only.
#pragma once

#include "Velmora/ui/shell/DeviceRedeemModel.h"
#include "Velmora/ui/shell/EntryInputSettings.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QScrollArea;
class QSpacerItem;
class QStackedWidget;
class QVariantAnimation;
class QVBoxLayout;

namespace velmora {

class MidnightKeyButton;
class MidnightBusyIndicator;
class ShellSheet;

class DeviceRedeemView : public QWidget {
public:
    struct Dependencies {
        DeviceRedeemModel::Dependencies redeem;
        SharingSettingsModel::Dependencies settings;
        PermissionsScreenModel::Dependencies permissions;
        /// The desktop asks for no motion: modes and qualities change without animating.
        bool reduceMotion = false;
    };

    /// The page's width at most, wider than tall and otherwise (the 28-point sides included).
    static constexpr int widePageWidth = 600;
    static constexpr int tallPageWidth = 480;
    /// How long the switch between choice and code entry, and the quality switch, animate.
    static constexpr int modeSwitchMilliseconds = 220;
    static constexpr int qualitySwitchMilliseconds = 150;

    DeviceRedeemView(Dependencies dependencies, std::optional<std::string> initialCode, QWidget* parent = nullptr);
    ~DeviceRedeemView() override;

    DeviceRedeemModel& model() { return *model_; }
    /// Follows a change of the desktop's motion wish while the screen shows: the next mode
    /// switch and quality change follow it (one under way finishes as it began).
    void setReduceMotion(bool on);
    QLineEdit* codeInput() const { return input_; }
    /// The open sheet, if any (settings or the quality introduction).
    ShellSheet* sheet() const { return sheet_; }
    /// The scroll view holding the page.
    QScrollArea* scrollArea() const { return scroll_; }
    /// The running cross-fade between the modes, or the quality switch's blend (null: none).
    QVariantAnimation* modeAnimation() const { return modeAnimation_; }
    QVariantAnimation* qualityAnimation() const;
    /// The page's foot: "Your camera · Your control" and the build line under it.
    QLabel* footerLine() const { return footer_; }
    QLabel* buildLine() const { return buildLine_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class CodeCells;
    class CodeInput;
    class CodeField;
    class QualitySwitch;

    void refresh();
    void syncSheets();
    /// The page's sides and spacing for the space the screen has.
    void layOutPage();
    /// The panel as it is drawn now, over nothing (the backdrop shows through its gaps).
    QPixmap panelPicture() const;
    /// Fades `before` (the panel as it was, at `at`) out over the panel as it is now.
    void startModeFade(const QPixmap& before, const QRect& at);
    void finishModeFade();

    Dependencies deps_;
    std::unique_ptr<DeviceRedeemModel> model_;
    QWidget* background_;
    QScrollArea* scroll_ = nullptr;
    QWidget* pageWidget_ = nullptr;
    QVBoxLayout* page_ = nullptr;
    QSpacerItem* topSpace_ = nullptr;
    QSpacerItem* bottomSpace_ = nullptr;
    QWidget* panel_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QVBoxLayout* choices_ = nullptr;
    QVBoxLayout* entries_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* footer_ = nullptr;
    QLabel* buildLine_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* notice_ = nullptr;
    QLabel* error_ = nullptr;
    MidnightKeyButton* settingsKey_ = nullptr;
    MidnightKeyButton* backKey_ = nullptr;
    QStackedWidget* modes_ = nullptr;
    MidnightKeyButton* shareCamera_ = nullptr;
    MidnightKeyButton* shareScreen_ = nullptr;
    MidnightKeyButton* codeKey_ = nullptr;
    QualitySwitch* quality_ = nullptr;
    QLineEdit* input_ = nullptr;
    CodeCells* cells_ = nullptr;
    MidnightKeyButton* connect_ = nullptr;
    MidnightBusyIndicator* shareBusy_ = nullptr;
    MidnightBusyIndicator* connectBusy_ = nullptr;
    QWidget* modeSnapshot_ = nullptr;
    QVariantAnimation* modeAnimation_ = nullptr;
    std::optional<bool> shownEntry_;
    bool wide_ = false;
    ShellSheet* sheet_ = nullptr;
    bool sheetIsSettings_ = false;
    bool syncingInput_ = false;
};

} // namespace velmora
