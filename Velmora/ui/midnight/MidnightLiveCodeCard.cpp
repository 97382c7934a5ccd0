/*
 * Builds the card from child keys and painted text, and runs the feedback after a copy. A copy
 * fills the clipboard, marks copy_ and starts the timer; settleCopy then either runs the close
 * action or puts the Copy key back. The painted parts and the child widgets are placed separately
 * from the same constants, so digitsRect, sizeHint, layoutKeys and paintEvent have to change
 * together.
 */
#include "Velmora/ui/midnight/MidnightLiveCodeCard.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {
constexpr int padding = 16;
constexpr int spacing = 12;
constexpr int headerHeight = 28;
constexpr int keyHeight = 44;
QFont liveCaptionFont() { return midnightMonoFont(10, 1.6); }
QFont hintFont() { return midnightTextFont(11); }
const QString hint = "Open the link, or enter the code in Velmora.";
} // namespace

// copy_ is told whether a close action exists by looking at the member close_, because the
// parameter has been moved from by then. This needs close_ to stay declared before copy_ in the
// class.
MidnightLiveCodeCard::MidnightLiveCodeCard(const QString& code, const QUrl& url, bool live, std::function<void()> close,
                                           Share share, QWidget* parent)
    : QWidget(parent), code_(code), url_(url), live_(live), digits_(code, 46), close_(std::move(close)), copy_(static_cast<bool>(close_)),
      copyKey_(new MidnightKeyButton("Copy", "doc.on.doc", {false, false, MidnightTone::selection, true}, this)),
      shareKey_(new MidnightKeyButton("Share", "square.and.arrow.up", {false, true, MidnightTone::selection, true}, this)),
      settleTimer_(new QTimer(this))
{
    settleTimer_->setSingleShot(true);
    connect(settleTimer_, &QTimer::timeout, this, &MidnightLiveCodeCard::settleCopy);
    setMaximumWidth(320);
    // Wide enough for every text whole: both keys' labels ("Copied" and "Link copied" included), the caption
    // beside the close glyph, and the hint.
    const int keyWidth = std::max({MidnightKeyButton("Copied", "checkmark", copyKey_->keyStyle()).minimumSizeHint().width(),
                                   MidnightKeyButton("Link copied", "checkmark", shareKey_->keyStyle()).minimumSizeHint().width(),
                                   copyKey_->minimumSizeHint().width(), shareKey_->minimumSizeHint().width()});
    // The close button takes 28 points and 8 more keep the caption off it; paintEvent leaves out
    // the same 36.
    const double captionWidth = QFontMetricsF(liveCaptionFont()).horizontalAdvance(caption()) + (close_ ? 36 : 0);
    const double hintWidth = QFontMetricsF(hintFont()).horizontalAdvance(hint);
    // The 10 is the gap between the keys, as in layoutKeys. With a key width of 100 this part asks
    // for 32 + 210 = 242, and layoutKeys gets (242 - 32 - 10) / 2 = 100 back.
    setMinimumWidth(2 * padding + static_cast<int>(std::ceil(std::max({captionWidth, hintWidth, 10.0 + 2 * keyWidth}))));
    connect(copyKey_, &QAbstractButton::clicked, this, &MidnightLiveCodeCard::copyCode);
    const QString message = QString::fromStdString(midnightShareMessage(code.toStdString()));
    // Holds its own copies of share and message, since the constructor's parameters are gone when
    // a click comes.
    connect(shareKey_, &QAbstractButton::clicked, this, [this, share, message] {
        if (!share)
            return;
        const QString done = share(url_, message);
        if (!done.isEmpty())
            shareKey_->flash(done, "checkmark", midnightShareConfirmSeconds);
    });
    if (close_) {
        auto* button = new QPushButton(QString::fromStdString(materialIconName("xmark")), this);
        button->setFlat(true);
        button->setFont(midnightSymbolFont(15));
        button->setStyleSheet(QString("QPushButton { border: none; background: transparent; color: %1; }")
                                  .arg(qColor(MidnightColor::secondaryText()).name()));
        button->setAccessibleName("Hide code");
        button->setFixedSize(28, 28);
        connect(button, &QPushButton::clicked, this, [this] { close_(); });
        closeButton_ = button;
    }
    setAccessibleName("Code " + code);
}

void MidnightLiveCodeCard::setLive(bool live)
{
    if (live == live_) return;
    live_ = live;
    update();
}

QString MidnightLiveCodeCard::caption() const
{
    return QString::fromStdString(midnightLiveCodeCaption(live_));
}

QRectF MidnightLiveCodeCard::digitsRect() const
{
    // The digits start at 16 + 28 + 12 = 56 points from the top.
    return {double(padding), double(padding + headerHeight + spacing), double(width() - 2 * padding), digits_.lineHeight()};
}

void MidnightLiveCodeCard::copyCode()
{
    QGuiApplication::clipboard()->setText(code_); // the raw code, never the grouped form
    copy_.copy();
    copyKey_->setText("Copied");
    copyKey_->setSymbol("checkmark");
    // The style is read back and only lit changes, so the tone, brightness and compact size given
    // in the constructor stay.
    MidnightKeyStyle style = copyKey_->keyStyle();
    style.lit = true;
    copyKey_->setKeyStyle(style);
    // One settle, 0.9 s after the latest copy: a newer copy restarts it, so two quick copies
    // neither settle twice nor close the card twice.
    settleTimer_->start(static_cast<int>(MidnightCopyState::settleSeconds * 1000));
}

void MidnightLiveCodeCard::settleCopy()
{
    // When called directly rather than by the timer, this keeps the pending timeout from settling
    // the same copy again.
    settleTimer_->stop();
    // close_ is called without a check of its own, so this relies on copy_ answering true only if
    // it was built with a close action. The return leaves the key alone, as the card may be on its
    // way out.
    if (copy_.settle()) {
        close_();
        return;
    }
    copyKey_->setText("Copy");
    copyKey_->setSymbol("doc.on.doc");
    MidnightKeyStyle style = copyKey_->keyStyle();
    style.lit = false;
    copyKey_->setKeyStyle(style);
}

QSize MidnightLiveCodeCard::sizeHint() const
{
    // Adds the rows from top to bottom as the other methods place them, with 12 between rows: for
    // a digit line of 50 that is 190 plus the height of the hint.
    const double height = padding + headerHeight + spacing + digits_.lineHeight() + spacing + keyHeight + spacing +
                          QFontMetricsF(hintFont()).height() + padding;
    return {320, static_cast<int>(std::ceil(height))};
}

void MidnightLiveCodeCard::resizeEvent(QResizeEvent*) { layoutKeys(); }

void MidnightLiveCodeCard::layoutKeys()
{
    // Rounded up, so that a fractional line height does not let the keys overlap the digits.
    const int digits = static_cast<int>(std::ceil(digits_.lineHeight()));
    const int keysTop = padding + headerHeight + spacing + digits + spacing;
    // At the full 320 each key gets (320 - 32 - 10) / 2 = 139; an odd remainder leaves one point
    // free on the right.
    const int keyWidth = (width() - 2 * padding - 10) / 2;
    copyKey_->setGeometry(padding, keysTop, keyWidth, keyHeight);
    shareKey_->setGeometry(padding + keyWidth + 10, keysTop, keyWidth, keyHeight);
    if (closeButton_)
        closeButton_->move(width() - padding - 28, padding);
}

void MidnightLiveCodeCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The half-point inset keeps the 1-wide outline wholly inside the widget, where its outer half
    // would otherwise be cut off.
    paintMidnightPlate(p, QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 16,
                       QColor::fromRgbF(7 / 255.f, 10 / 255.f, 16 / 255.f, 0.45f), QColor::fromRgbF(1, 1, 1, 0.12f));

    p.setFont(liveCaptionFont());
    p.setPen(qColor(MidnightColor::secondaryText()));
    p.drawText(QRectF(padding, padding, width() - 2 * padding - 36, headerHeight), Qt::AlignVCenter | Qt::AlignLeft,
               caption());

    p.setPen(qColor(color(MidnightTone::selection)));
    digits_.paint(p, digitsRect());

    p.setFont(hintFont());
    p.setPen(qColor(MidnightColor::primaryText(), 0.7));
    // QRect::bottom() is the last row inside the key, so 1 is added to reach the first row under
    // it. The hint follows the key's real geometry, which layoutKeys sets on a resize.
    const double hintTop = copyKey_->geometry().bottom() + 1 + spacing;
    p.drawText(QRectF(padding, hintTop, width() - 2 * padding, height() - hintTop - padding + 4), Qt::AlignHCenter | Qt::AlignTop, hint);
}

} // namespace velmora
