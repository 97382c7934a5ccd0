// The content-sharing picker: asks the user for one display or one window and tells its
// observers what was chosen. On X11 the app's picker is a Qt dialog (Velmora/capture/picker);
// on Wayland it is the desktop portal's own chooser (Velmora/platform/portal/screencast);
// tests use a fake. All calls and observer events happen on the main thread.
#pragma once

#include "Velmora/platform/ScreenCaptureContent.h"
#include "base/Error.h"

#include <memory>
#include <sys/types.h>
#include <vector>

namespace velmora {

class ScreenContentSharingPickerObserver {
public:
    virtual ~ScreenContentSharingPickerObserver() = default;
    /// The user chose content.
    virtual void contentSharingPickerDidUpdate(const ScreenContentFilter& filter) = 0;
    /// The user closed the picker without a choice.
    virtual void contentSharingPickerDidCancel() = 0;
    /// The picker could not be shown (for example the content could not be listed).
    virtual void contentSharingPickerStartDidFail(const Error& error) = 0;
};

struct ScreenContentSharingPickerConfiguration {
    bool allowsSingleWindow = true;
    bool allowsSingleDisplay = true;
    /// Windows of these processes are not offered (the app's own windows).
    std::vector<pid_t> excludedProcessIDs;
    bool allowsChangingSelectedContent = false;
};

class ScreenContentSharingPicker {
public:
    virtual ~ScreenContentSharingPicker() = default;
    /// Observers are held weakly; adding one twice keeps one registration.
    virtual void addObserver(std::weak_ptr<ScreenContentSharingPickerObserver> observer) = 0;
    virtual void removeObserver(const ScreenContentSharingPickerObserver* observer) = 0;
    virtual void setDefaultConfiguration(const ScreenContentSharingPickerConfiguration& configuration) = 0;
    /// An inactive picker presents nothing and reports nothing.
    virtual void setActive(bool active) = 0;
    virtual bool isActive() const = 0;
    virtual void present() = 0;
};

} // namespace velmora
