// The "Sharing settings" sheet of the entry screen: quality, camera, microphone and screen
// HDR, each stored the moment it is chosen, and the permissions screen on request. Draws
// SharingSettingsModel. Main thread only.
#pragma once

#include "Velmora/ui/shell/PermissionsScreenModel.h"
#include "Velmora/ui/shell/SharingSettingsModel.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QVBoxLayout;

namespace velmora {

class MidnightChoiceMenu;

class EntryInputSettings : public QWidget {
public:
    EntryInputSettings(SharingSettingsModel::Dependencies dependencies,
                          PermissionsScreenModel::Dependencies permissions, std::function<void()> dismiss,
                          QWidget* parent = nullptr);
    ~EntryInputSettings() override;

    SharingSettingsModel& model() { return *model_; }
    MidnightChoiceMenu* cameraMenu() const { return cameraMenu_; }
    MidnightChoiceMenu* microphoneMenu() const { return microphoneMenu_; }
    MidnightChoiceMenu* qualityMenu() const { return qualityMenu_; }
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void rebuild();
    void showPermissions();

    std::unique_ptr<SharingSettingsModel> model_;
    PermissionsScreenModel::Dependencies permissions_;
    std::function<void()> dismiss_;
    QWidget* background_;
    QVBoxLayout* qualityBox_ = nullptr;
    QVBoxLayout* deviceBox_ = nullptr;
    QVBoxLayout* hdrBox_ = nullptr;
    MidnightChoiceMenu* qualityMenu_ = nullptr;
    MidnightChoiceMenu* cameraMenu_ = nullptr;
    MidnightChoiceMenu* microphoneMenu_ = nullptr;
    MidnightChoiceMenu* hdrMenu_ = nullptr;
    QLabel* qualityDescription_ = nullptr;
    QLabel* qualitySpecification_ = nullptr;
};

} // namespace velmora
