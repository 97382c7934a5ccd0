/*
 * Runs one sharing choice at a time: present() lists the backend's content, filters it by the
 * configuration, opens a dialog and returns, and the dialog's finished signal later carries the
 * outcome to the observers. setActive(true) must come before present(), which otherwise does
 * nothing. Observers are held weakly, so one that has gone is skipped.
 */
#include "Velmora/capture/picker/QtScreenContentSharingPicker.h"

#include "Velmora/capture/picker/ScreenPickerDialog.h"

#include <algorithm>

namespace velmora {

QtScreenContentSharingPicker::QtScreenContentSharingPicker(ScreenCaptureBackend& backend, QWidget* parent)
    : backend_(backend), parent_(parent)
{
}

QtScreenContentSharingPicker::~QtScreenContentSharingPicker()
{
    if (dialog_) {
        dialog_->disconnect(); // its finished signal must not reach a picker being destroyed
        delete dialog_.data();
    }
}

void QtScreenContentSharingPicker::addObserver(std::weak_ptr<ScreenContentSharingPickerObserver> observer)
{
    // Locked first so that owners can be compared: an observer already gone is ignored, and one
    // added twice is still told once.
    const auto added = observer.lock();
    if (!added) return;
    for (const auto& o : observers_) {
        if (o.lock() == added) return;
    }
    observers_.push_back(std::move(observer));
}

void QtScreenContentSharingPicker::removeObserver(const ScreenContentSharingPickerObserver* observer)
{
    std::erase_if(observers_, [&](const auto& o) {
        const auto held = o.lock();
        return !held || held.get() == observer;
    });
}

void QtScreenContentSharingPicker::setDefaultConfiguration(const ScreenContentSharingPickerConfiguration& configuration)
{
    configuration_ = configuration;
}

void QtScreenContentSharingPicker::setActive(bool active)
{
    active_ = active;
    // active_ is cleared before this call because reject() emits finished at once; the handler
    // then sees an inactive picker and reports no cancellation.
    if (!active && dialog_) dialog_->reject();
}

template <class F>
void QtScreenContentSharingPicker::notify(F&& call)
{
    // A copy: an observer may remove itself while being told.
    const auto observers = observers_;
    for (const auto& o : observers) {
        if (auto held = o.lock()) call(*held);
    }
}

void QtScreenContentSharingPicker::present()
{
    if (!active_) return;
    if (dialog_) {
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    // Only a failure is reported here. An empty list still opens the dialog, which can then only
    // be cancelled.
    auto listed = backend_.shareableContent();
    if (!listed.ok()) {
        const Error error = listed.error();
        notify([&](ScreenContentSharingPickerObserver& o) { o.contentSharingPickerStartDidFail(error); });
        return;
    }
    std::vector<ScreenPickerDialog::Item> items;
    for (const auto& content : *listed) {
        const bool isDisplay = content.kind == ScreenContent::Kind::display;
        if (isDisplay ? !configuration_.allowsSingleDisplay : !configuration_.allowsSingleWindow) continue;
        // Exclusion applies to windows only, and process ID 0 never counts as excluded. With 42 in
        // the list, a window of process 42 is left out, while a display is kept whatever its ID.
        if (!isDisplay && content.processID != 0 &&
            std::find(configuration_.excludedProcessIDs.begin(), configuration_.excludedProcessIDs.end(),
                      content.processID) != configuration_.excludedProcessIDs.end()) {
            continue;
        }
        items.push_back({content, backend_.thumbnail(content, ScreenPickerDialog::thumbnailWidth,
                                                     ScreenPickerDialog::thumbnailHeight)});
    }
    auto* dialog = new ScreenPickerDialog(std::move(items), parent_);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(parent_ ? Qt::WindowModal : Qt::ApplicationModal);
    // A QPointer, so it turns null when WA_DeleteOnClose or the parent destroys the dialog, and a
    // later present() builds a fresh one.
    dialog_ = dialog;
    QObject::connect(dialog, &QDialog::finished, dialog, [this, dialog](int) {
        // The result is set before finished is emitted, so selection() can already tell acceptance
        // from cancelling. Acceptance with nothing selected gives none and is reported as a
        // cancel.
        const auto chosen = dialog->selection();
        if (!active_) return; // made inactive while open: report nothing
        if (chosen) {
            const ScreenContentFilter filter{*chosen};
            notify([&](ScreenContentSharingPickerObserver& o) { o.contentSharingPickerDidUpdate(filter); });
        } else {
            notify([](ScreenContentSharingPickerObserver& o) { o.contentSharingPickerDidCancel(); });
        }
    });
    dialog->open();
}

} // namespace velmora
