// The save panel as Qt's file dialog: the desktop portal's file chooser where the desktop
// has one (Qt hands the dialog to it), Qt's own dialog otherwise. Shown window-modal on the
// active window (a sheet), else application-modal. Main thread only.
#pragma once

#include "Velmora/recording/SavePanel.h"

namespace velmora {

class QtSavePanel final : public SavePanel {
public:
    void present(const Request& request, Answer answer) override;
};

} // namespace velmora
