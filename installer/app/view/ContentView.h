// The installer's window content: a header with the title, the three keys (Install,
// Re-register, Uninstall) and the compact rows and status line, a divider, and the "Driver
// Status" grid of the four rows. Drawn with the Midnight look over its backdrop. Each time it
// is shown it lets the installer act on the launch arguments.
//
// Threads: the main thread; it redraws from the installer's change handler.
#pragma once

#include <QWidget>

#include <memory>

class QLabel;
class QShowEvent;

namespace velmora {

class MidnightBackground;
class MidnightKeyButton;
class VirtualDeviceInstaller;

class ContentView : public QWidget {
public:
    explicit ContentView(std::shared_ptr<VirtualDeviceInstaller> installer, QWidget* parent = nullptr);

    MidnightKeyButton* installKey() const { return install_; }
    MidnightKeyButton* reregisterKey() const { return reregister_; }
    MidnightKeyButton* uninstallKey() const { return uninstall_; }
    MidnightKeyButton* restartPipeWireKey() const { return restartPipeWire_; }
    QLabel* statusLabel() const { return status_; }

    /// Shows the installer's texts and flag as they are now.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    std::shared_ptr<VirtualDeviceInstaller> installer_;
    MidnightBackground* background_;
    MidnightKeyButton* install_;
    MidnightKeyButton* reregister_;
    MidnightKeyButton* uninstall_;
    MidnightKeyButton* restartPipeWire_;
    QLabel* compactRows_[4];
    QLabel* status_;
    QLabel* gridValues_[4];
};

} // namespace velmora
