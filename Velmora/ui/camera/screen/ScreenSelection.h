// The invitation to share a screen: a title, the capture's error or the instructions, the key
// that opens the desktop's screen and window picker, a note on audio and HDR, and an optional
// Cancel. It follows the app's one screen capture and redraws when its state changes.
#pragma once

#include "Velmora/media/StreamingQualityPreset.h"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QPushButton;

namespace velmora {

class ScreenCapture;
class MidnightKeyButton;
class UserDefaults;

class ScreenSelection : public QWidget {
public:
    /// `onCancel` empty: no Cancel button. `defaults` holds the stored HDR mode.
    ScreenSelection(std::shared_ptr<ScreenCapture> capture, StreamingQualityPreset quality,
                       std::function<void()> onCancel, UserDefaults& defaults, QWidget* parent = nullptr);
    ~ScreenSelection() override;

    /// The note under the key for a stored HDR mode: "Includes screen audio · SDR", or the mode
    /// named when it is on.
    static QString note(UserDefaults& defaults);

    QString messageText() const;
    QString noteText() const;
    MidnightKeyButton* chooseKey() const { return chooseKey_; }
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();

    std::shared_ptr<ScreenCapture> capture_;
    StreamingQualityPreset quality_;
    UserDefaults& defaults_;
    int observer_;
    QLabel* message_;
    QLabel* note_;
    MidnightKeyButton* chooseKey_;
    QPushButton* cancel_ = nullptr;
};

} // namespace velmora
