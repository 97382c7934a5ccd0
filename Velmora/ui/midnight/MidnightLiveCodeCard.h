// The camera screen's floating share-code card: caption (live or ready), the grouped code, a
// Copy key that puts the raw code on the clipboard and a Share key, and a hint line. With a
// close action it also offers a close glyph, and a copy closes the card 0.9 s later.
#pragma once

#include "Velmora/ui/midnight/MidnightCodeDigits.h"
#include "Velmora/ui/midnight/MidnightShareCode.h"

#include <QUrl>
#include <QWidget>

#include <functional>

class QTimer;

namespace velmora {

class MidnightKeyButton;

class MidnightLiveCodeCard : public QWidget {
public:
    /// `share` receives the link and its message (the desktop has no share sheet: the host
    /// decides, for example copying the link) and answers what it did in a few words ("Link
    /// copied"), which the Share key shows for a moment; an empty answer shows nothing.
    using Share = std::function<QString(const QUrl& url, const QString& message)>;
    MidnightLiveCodeCard(const QString& code, const QUrl& url, bool live, std::function<void()> close, Share share,
                         QWidget* parent = nullptr);

    /// The copy key's action.
    void copyCode();
    /// What the copy's 0.9 s timer does when it fires.
    void settleCopy();
    /// The copy's settle timer (active while a copy waits to settle).
    QTimer* settleTimer() const { return settleTimer_; }

    bool copied() const { return copy_.copied(); }
    MidnightKeyButton* copyKey() const { return copyKey_; }
    MidnightKeyButton* shareKey() const { return shareKey_; }
    QWidget* closeButton() const { return closeButton_; }
    QString caption() const;
    /// The caption says live or ready; the card and its keys stay as they are.
    void setLive(bool live);
    /// Where the digits are drawn, and at which size (46, shrunk to no less than 70 % to fit).
    QRectF digitsRect() const;
    double digitsSize() const { return digits_.fittedSize(digitsRect().width()); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutKeys();

    QString code_;
    QUrl url_;
    bool live_;
    MidnightCodeDigits digits_;
    std::function<void()> close_;
    MidnightCopyState copy_;
    MidnightKeyButton* copyKey_;
    MidnightKeyButton* shareKey_;
    QWidget* closeButton_ = nullptr;
    QTimer* settleTimer_;
};

} // namespace velmora
