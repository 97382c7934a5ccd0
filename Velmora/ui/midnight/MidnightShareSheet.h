// The sheet the camera screen presents to pass a live share on or end it: the code card, a
// line on where to enter the code, "Share live link" and "End share", in a column at most 480
// wide centred on the Midnight backdrop, scrolling when the sheet is short. "End share" is
// dimmed and ignores clicks while the caller is ending the share (busy). With a close action
// the column ends with "Close", and Escape closes too.
#pragma once

#include <QUrl>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;

namespace velmora {

class MidnightCodeCard;
class MidnightKeyButton;

class MidnightShareSheet : public QWidget {
public:
    /// `share` receives the link when "Share live link" is clicked (the desktop has no share
    /// sheet of its own: the host decides, for example copying it) and answers what it did in
    /// a few words ("Link copied"), which the key shows for a moment; `endShare` runs when
    /// "End share" is clicked.
    MidnightShareSheet(const QString& code, const QUrl& url, bool busy, std::function<void()> endShare,
                       std::function<QString(const QUrl& url)> share, QWidget* parent = nullptr);

    void setBusy(bool busy);
    /// What "Close" and Escape do; the key shows once this is set.
    void setOnClose(std::function<void()> close);
    void setReduceMotion(bool on);

    MidnightCodeCard* codeCard() const { return card_; }
    QLabel* message() const { return message_; }
    MidnightKeyButton* shareKey() const { return shareKey_; }
    MidnightKeyButton* endShareKey() const { return endKey_; }
    MidnightKeyButton* closeKey() const { return closeKey_; }
    QWidget* column() const { return column_; }
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QWidget* background_;
    QScrollArea* scroll_;
    QWidget* column_;
    MidnightCodeCard* card_;
    QLabel* message_;
    MidnightKeyButton* shareKey_;
    MidnightKeyButton* endKey_;
    MidnightKeyButton* closeKey_;
    std::function<void()> close_;
};

} // namespace velmora
