// The permissions screen: camera, microphone and screen sharing, each with its state and,
// where the user can act, a key; "Continue" is always there and calls onDone, whatever was
// granted. Shown by the app until its first "Continue", and from the sharing settings.
//
// Main thread only. Draws PermissionsScreenModel; re-reads the statuses when shown and when
// the application becomes active.
#pragma once

#include "Velmora/ui/shell/PermissionsScreenModel.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QHBoxLayout;
class QVBoxLayout;

namespace velmora {

class MidnightKeyButton;

class PermissionsView : public QWidget {
public:
    PermissionsView(PermissionsScreenModel::Dependencies dependencies, std::function<void()> onDone,
                       QWidget* parent = nullptr);
    ~PermissionsView() override;

    PermissionsScreenModel& model() { return *model_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    struct Row;
    void rebuildRows();
    void fitToHeight();

    std::unique_ptr<PermissionsScreenModel> model_;
    std::function<void()> onDone_;
    std::unique_ptr<Row> camera_;
    std::unique_ptr<Row> microphone_;
    QLabel* screenDescription_ = nullptr;
    QWidget* background_ = nullptr;
    QWidget* column_ = nullptr;
    QVBoxLayout* stack_ = nullptr;
};

} // namespace velmora
