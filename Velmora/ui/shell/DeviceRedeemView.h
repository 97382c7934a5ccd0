// The entry screen: share the camera or the screen, switch the quality, or watch a camera by
// its six-digit code; the sharing settings and the one-time quality introduction as sheets.
// Draws DeviceRedeemModel, whose actions it calls; it never changes screens itself.
//
// Main thread only.
#pragma once

#include "Velmora/ui/shell/DeviceRedeemModel.h"
#include "Velmora/ui/shell/MacEntryInputSettings.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QSpacerItem;
class QStackedWidget;
class QVBoxLayout;

namespace velmora {

class MidnightKeyButton;
class ShellSheet;

class DeviceRedeemView : public QWidget {
public:
    struct Dependencies {
        DeviceRedeemModel::Dependencies redeem;
        SharingSettingsModel::Dependencies settings;
        PermissionsScreenModel::Dependencies permissions;
    };

    /// The page's width at most, wider than tall and otherwise (the 28-point sides included).
    static constexpr int widePageWidth = 600;
    static constexpr int tallPageWidth = 480;

    DeviceRedeemView(Dependencies dependencies, std::optional<std::string> initialCode, QWidget* parent = nullptr);
    ~DeviceRedeemView() override;

    DeviceRedeemModel& model() { return *model_; }
    QLineEdit* codeInput() const { return input_; }
    /// The open sheet, if any (settings or the quality introduction).
    ShellSheet* sheet() const { return sheet_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    class CodeCells;
    class QualitySwitch;

    void refresh();
    void syncSheets();

    Dependencies deps_;
    std::unique_ptr<DeviceRedeemModel> model_;
    QWidget* background_;
    QVBoxLayout* page_ = nullptr;
    QSpacerItem* topSpace_ = nullptr;
    QSpacerItem* bottomSpace_ = nullptr;
    QWidget* panel_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QVBoxLayout* choices_ = nullptr;
    QVBoxLayout* entries_ = nullptr;
    QLabel* title_ = nullptr;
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
    ShellSheet* sheet_ = nullptr;
    bool sheetIsSettings_ = false;
    bool shownOnce_ = false;
    bool syncingInput_ = false;
};

} // namespace velmora
