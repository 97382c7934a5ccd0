// The camera screen's message sheet: "Message", the name and message fields and "Send" (enabled
// while both hold more than white space), with a line saying why a message was not sent.
// Escape closes it; the typed name is the stored viewer name shared with the viewer screen,
// stored once the typing pauses and when the sheet goes.
#pragma once

#include <QWidget>

class QLabel;
class QLineEdit;
class QTimer;

namespace velmora {

class CameraScreenModel;
class MidnightKeyButton;
class UserDefaults;

class CameraMessageSheet : public QWidget {
public:
    /// The stored name's key ("kivo_watch_name").
    static constexpr const char* nameKey = "kivo_watch_name";
    /// How long the typing of the name pauses before it is stored.
    static constexpr int nameSaveDelay = 700; // ms

    CameraMessageSheet(CameraScreenModel& model, UserDefaults* defaults, QWidget* parent = nullptr);
    ~CameraMessageSheet() override;
    /// Shows the model's notice; returns whether that changed the sheet's look (its fields and
    /// keys announce their own changes to whoever watches the sheet's events).
    bool refresh();

    QLineEdit* nameField() const { return name_; }
    QLineEdit* messageField() const { return message_; }
    MidnightKeyButton* sendKey() const { return send_; }
    QLabel* notice() const { return notice_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void updateSendKey();
    void saveName();

    CameraScreenModel& model_;
    UserDefaults* defaults_;
    QWidget* box_;
    QLineEdit* name_;
    QLineEdit* message_;
    MidnightKeyButton* send_;
    QLabel* notice_;
    QTimer* nameSave_;
};

} // namespace velmora
