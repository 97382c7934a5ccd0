// A question over the viewer screen, in the window (no separate dialog window): a title, a
// message, an optional text field and a row of buttons. The screen uses it for the join
// dialog ("Join the conversation") and the chat-name prompt ("Set a chat name"). While shown
// it holds the keyboard: Escape runs its escape action (the owner's cancel), and Tab goes round
// its own field and buttons, never to the screen's keys under it.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QKeyEvent;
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
    /// What Escape does (none: nothing).
    void setEscapeAction(std::function<void()> action) { escape_ = std::move(action); }
    /// Gives the keyboard to the prompt: its field, else its first button.
    void takeFocus();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool focusNextPrevChild(bool next) override;

private:
    QLineEdit* field_ = nullptr;
    std::vector<QPushButton*> buttons_;
    std::function<void()> escape_;
};

} // namespace velmora
