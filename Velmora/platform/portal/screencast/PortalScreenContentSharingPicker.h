// The content-sharing picker of a Wayland desktop: the desktop portal's own chooser. present()
// runs the portal's ScreenCast steps (CreateSession, SelectSources for one display or window,
// with the cursor drawn in where the portal offers it, Start), hands the started session to
// the backend and tells the observers what was chosen: the stream's PipeWire node, its size
// and whether it is a display or a window.
//
// Calls come on the main thread; observers are told there too (through MainQueue). The backend
// must outlive the picker.
#pragma once

#include "Velmora/platform/ScreenContentSharingPicker.h"

#include <memory>

namespace velmora {

class PortalScreenCaptureBackend;

class PortalScreenContentSharingPicker final : public ScreenContentSharingPicker {
public:
    explicit PortalScreenContentSharingPicker(PortalScreenCaptureBackend& backend);
    ~PortalScreenContentSharingPicker() override;

    void addObserver(std::weak_ptr<ScreenContentSharingPickerObserver> observer) override;
    void removeObserver(const ScreenContentSharingPickerObserver* observer) override;
    void setDefaultConfiguration(const ScreenContentSharingPickerConfiguration& configuration) override;
    /// Made inactive while the chooser is up, the picker reports nothing of it.
    void setActive(bool active) override;
    bool isActive() const override;
    /// Asks the portal; while its chooser is up a second call does nothing.
    void present() override;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace velmora
