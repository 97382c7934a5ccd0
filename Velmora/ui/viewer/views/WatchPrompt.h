// A question over the viewer screen, in the window (no separate dialog window): a title, a
// message, an optional text field and a row of buttons. The screen uses it for the join
// dialog ("Join the conversation") and the chat-name prompt ("Set a chat name").
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QLineEdit;
class QPushButton;

namespace velmora {

class WatchPrompt : public QWidget {
public:
    struct Button {
        QString text;
        std::function<void()> action;
    };
    WatchPrompt(const QString& title, const QString& message, const QString& fieldLabel, std::vector<Button> buttons,
                QWidget* parent = nullptr);

    /// The text field (null without one).
    QLineEdit* field() const { return field_; }
    QPushButton* button(const QString& text) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLineEdit* field_ = nullptr;
    std::vector<QPushButton*> buttons_;
};

} // namespace velmora
