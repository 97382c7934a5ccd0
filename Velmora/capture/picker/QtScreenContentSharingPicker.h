// The app's content-sharing picker: lists what the capture backend can share (leaving out
// the excluded processes' windows and the modes not allowed), shows ScreenPickerDialog and
// tells the observers what the user chose. Main (Qt GUI) thread only.
#pragma once

#include "Velmora/platform/ScreenCaptureBackend.h"
#include "Velmora/platform/ScreenContentSharingPicker.h"

#include <QPointer>

#include <memory>
#include <vector>

class QWidget;

namespace velmora {

class ScreenPickerDialog;

class QtScreenContentSharingPicker final : public ScreenContentSharingPicker {
public:
    explicit QtScreenContentSharingPicker(ScreenCaptureBackend& backend, QWidget* parent = nullptr);
    ~QtScreenContentSharingPicker() override;

    void addObserver(std::weak_ptr<ScreenContentSharingPickerObserver> observer) override;
    void removeObserver(const ScreenContentSharingPickerObserver* observer) override;
    void setDefaultConfiguration(const ScreenContentSharingPickerConfiguration& configuration) override;
    void setActive(bool active) override;
    bool isActive() const override { return active_; }
    /// Lists the content and opens the dialog (window-modal, not blocking). A dialog already
    /// open is brought forward instead.
    void present() override;

    /// The open dialog, if any (tests).
    ScreenPickerDialog* dialog() const { return dialog_; }

private:
    template <class F>
    void notify(F&& call);

    ScreenCaptureBackend& backend_;
    QWidget* parent_;
    std::vector<std::weak_ptr<ScreenContentSharingPickerObserver>> observers_;
    ScreenContentSharingPickerConfiguration configuration_;
    bool active_ = false;
    QPointer<ScreenPickerDialog> dialog_;
};

} // namespace velmora
