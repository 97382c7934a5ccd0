// A question over the camera screen: a dimmed backdrop and a centred glass box with a title,
// a message and two keys, the second in the cancel role. Escape runs the cancel action, as a
// dismissal declines; clicks beside the box are swallowed.
#pragma once

#include <QWidget>

#include <functional>

class QLabel;

namespace velmora {

class MidnightKeyButton;

class CameraScreenAlert : public QWidget {
public:
    CameraScreenAlert(const QString& title, const QString& message, const QString& accept, std::function<void()> onAccept,
                      const QString& cancel, std::function<void()> onCancel, QWidget* parent = nullptr);
    void setMessage(const QString& message);
    QLabel* title() const { return title_; }
    QLabel* message() const { return message_; }
    MidnightKeyButton* acceptKey() const { return accept_; }
    MidnightKeyButton* cancelKey() const { return cancel_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* box_;
    QLabel* title_;
    QLabel* message_;
    MidnightKeyButton* accept_;
    MidnightKeyButton* cancel_;
    std::function<void()> onCancel_;
};

} // namespace velmora
