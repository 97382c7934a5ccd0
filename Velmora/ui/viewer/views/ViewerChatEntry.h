// The chat entry: the compact chat key while the chat is closed, the composer (message field,
// send key, close key) while it is open. Return in the field sends; Escape closes. The one
// that comes fades in (0.2 s) where the one that goes was.
#pragma once

#include <QWidget>

class QLineEdit;
class QHBoxLayout;

namespace velmora {

class MidnightKeyButton;
class WatchScreenModel;

class ViewerChatEntry : public QWidget {
public:
    ViewerChatEntry(WatchScreenModel& model, QWidget* parent = nullptr);
    void refresh();

    MidnightKeyButton* chatKey() const { return chatKey_; }
    /// The open bar: field, send key and close key.
    QWidget* composer() const { return composer_; }
    QLineEdit* field() const { return field_; }
    MidnightKeyButton* sendKey() const { return sendKey_; }
    MidnightKeyButton* closeKey() const { return closeKey_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    WatchScreenModel& model_;
    MidnightKeyButton* chatKey_;
    QWidget* composer_;
    QLineEdit* field_;
    MidnightKeyButton* sendKey_;
    MidnightKeyButton* closeKey_;
};

} // namespace velmora
