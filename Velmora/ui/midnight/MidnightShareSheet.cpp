/*
 * Lays a scrolling column of a code card, a message and keys over a backdrop, and turns clicks and
 * Escape into calls to the functions the caller gave. The share and end actions are fixed at
 * construction; the close action comes later through setOnClose(), and its key stays hidden until
 * then. Width is settled in two steps: the scroll area stretches its content to the viewport, and
 * eventFilter() answers each resize of that content by setting the margins beside the column.
 */
#include "Velmora/ui/midnight/MidnightShareSheet.h"

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightMotion.h"
#include "Velmora/ui/midnight/MidnightCodeCard.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightShareCode.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace velmora {

namespace {
constexpr int columnMaxWidth = 480;
constexpr int sheetPadding = 28;
constexpr int sheetSpacing = 24;
constexpr double bodyTextSize = 13;
} // namespace

// Members are built in their declaration order: column_ has to exist before the card, message and
// keys that take it as parent, and background_ comes before scroll_ so that it lies beneath it.
MidnightShareSheet::MidnightShareSheet(const QString& code, const QUrl& url, bool busy, std::function<void()> endShare,
                                       std::function<QString(const QUrl&)> share, QWidget* parent)
    : QWidget(parent), background_(new MidnightBackground(this)), scroll_(new QScrollArea(this)),
      column_(new QWidget), card_(new MidnightCodeCard(code, "Anyone with this code can watch", column_)),
      message_(plainTextLabel("Enter it in Velmora on another computer, or open the link.", column_)),
      shareKey_(new MidnightKeyButton("Share live link", "square.and.arrow.up",
                                      {false, true, MidnightTone::selection, false}, column_)),
      endKey_(new MidnightKeyButton("End share", "", {false, true, MidnightTone::program, false}, column_)),
      closeKey_(new MidnightKeyButton("Close", "", {false, false, MidnightTone::selection, false}, column_))
{
    setObjectName("shareSheet");
    closeKey_->setObjectName("shareSheetCloseKey");
    // Escape reaches the sheet from whichever of its keys has the focus.
    setFocusPolicy(Qt::StrongFocus);
    styleMidnightScrollArea(*scroll_);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* column = new QVBoxLayout(column_);
    column->setContentsMargins(sheetPadding, sheetPadding, sheetPadding, sheetPadding);
    column->setSpacing(sheetSpacing);
    column->addWidget(card_, 0, Qt::AlignHCenter);
    message_->setFont(midnightTextFont(bodyTextSize));
    message_->setWordWrap(true);
    message_->setAlignment(Qt::AlignHCenter);
    QPalette palette = message_->palette();
    palette.setColor(QPalette::WindowText, qColor(MidnightColor::secondaryText()));
    message_->setPalette(palette);
    column->addWidget(message_);
    shareKey_->setFillsWidth(true);
    endKey_->setFillsWidth(true);
    column->addWidget(shareKey_);
    column->addWidget(endKey_);
    closeKey_->setFillsWidth(true);
    closeKey_->hide();
    column->addWidget(closeKey_);
    column->addStretch(); // a tall sheet keeps the column at the top
    // The maximum includes the padding: 480 - 2 * 28 leaves 424 for the card, text and keys.
    column_->setMaximumWidth(columnMaxWidth);

    // The column is centred in a wide sheet.
    auto* content = new QWidget;
    auto* centring = new QHBoxLayout(content);
    centring->setContentsMargins(0, 0, 0, 0);
    centring->addWidget(column_);
    // Installed before setWidget() so that the first resize the scroll area gives the content is
    // already seen.
    content->installEventFilter(this);
    scroll_->setWidget(content);

    connect(shareKey_, &QAbstractButton::clicked, this, [this, url, share] {
        if (!share)
            return;
        // An empty answer leaves the key's label as it is.
        const QString done = share(url);
        if (!done.isEmpty())
            shareKey_->flash(done, "checkmark", midnightShareConfirmSeconds);
    });
    connect(endKey_, &QAbstractButton::clicked, this, [endShare] {
        if (endShare)
            endShare();
    });
    connect(closeKey_, &QAbstractButton::clicked, this, [this] {
        if (close_) close_();
    });
    setBusy(busy);
}

void MidnightShareSheet::setOnClose(std::function<void()> close)
{
    close_ = std::move(close);
    // Passing an empty function takes the action away again: the key hides and Escape no longer
    // closes.
    closeKey_->setVisible(bool(close_));
}

void MidnightShareSheet::keyPressEvent(QKeyEvent* event)
{
    // Without a close action Escape goes to the base class, which leaves it to the parent widget.
    if (event->key() == Qt::Key_Escape && close_) {
        close_();
        return;
    }
    QWidget::keyPressEvent(event);
}

void MidnightShareSheet::setBusy(bool busy)
{
    // A disabled key is drawn at 0.45 by its style and takes no clicks.
    endKey_->setEnabled(!busy);
}

void MidnightShareSheet::setReduceMotion(bool on)
{
    setMidnightReduceMotion(*this, on);
}

bool MidnightShareSheet::eventFilter(QObject* watched, QEvent* event)
{
    // The column is centred in a wide sheet: equal margins take the width beyond 480.
    if (event->type() == QEvent::Resize && watched == scroll_->widget()) {
        // Content 800 wide gets (800 - 480) / 2 = 160 on each side; at 400 the difference is
        // negative and max() holds the margins at 0.
        const int side = std::max(0, (scroll_->widget()->width() - columnMaxWidth) / 2);
        scroll_->widget()->layout()->setContentsMargins(side, 0, side, 0);
    }
    return QWidget::eventFilter(watched, event);
}

void MidnightShareSheet::resizeEvent(QResizeEvent*)
{
    background_->setGeometry(rect());
    scroll_->setGeometry(rect());
}

} // namespace velmora
