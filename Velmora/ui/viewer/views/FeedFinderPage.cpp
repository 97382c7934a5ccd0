/*
 * Lays out the finder page once, then redraws it from the model's state in refresh(). Typing,
 * FIND, CANCEL and clicks on feed rows go out as calls on the model, and what they change is seen
 * here only when refresh() next reads the state. The fixed parts are updated in place, while feed
 * rows are matched against the lists drawn last time, so that only feeds that came or went cost a
 * widget. The FIND key's spinner lies outside the layouts and is placed by hand.
 */
#include "Velmora/ui/viewer/views/FeedFinderPage.h"

#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "Velmora/ui/midnight/MidnightTextField.h"
#include "Velmora/ui/midnight/MidnightTone.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "Velmora/ui/viewer/WatchTexts.h"
#include "Velmora/ui/viewer/views/ViewerDiscard.h"
#include "Velmora/ui/viewer/views/ViewerElidedLabel.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace velmora {

using namespace viewerlook;

namespace {

// HexArgb puts the alpha first, the order a style sheet reads: white at alpha 150 gives
// "#96ffffff".
QString rgba(const QColor& c) { return c.name(QColor::HexArgb); }

// The selector is an object name with its "#", as in "#feedRow". It must equal the widget's
// objectName, and it keeps the fill and border off the labels inside.
QString panelStyle(const char* selector)
{
    return QString("%1 { background: %2; border: 1px solid %3; border-radius: 6px; }")
        .arg(selector, rgba(surface), rgba(raised));
}

// A style sheet set again, even the same, makes Qt style the widget afresh: a change of the
// screen's state elsewhere (each chat keystroke) must not cost that.
void restyle(QWidget* widget, const QString& sheet)
{
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// The width is fixed from the size, not the glyph (13 gives 18), so texts beside different symbols
// start at the same place.
QLabel* symbolLabel(const std::string& systemSymbol, int size, const QColor& color, QWidget* parent)
{
    QLabel* l = label(qs(materialIconName(systemSymbol)), midnightSymbolFont(size), color, parent);
    l->setFixedWidth(size + 5);
    return l;
}

} // namespace

// Builds every widget before the closing refresh(), which uses all of them without a null check. A
// widget that refresh() touches must be made above that call.
FeedFinderPage::FeedFinderPage(WatchScreenModel& model, QWidget* parent) : QWidget(parent), model_(model)
{
    // 460 for the content and 28 for the margin on each side, 516 in all.
    setMaximumWidth(460 + 56);
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(28, 28, 28, 28);
    page->setSpacing(18);

    // Header.
    auto* header = new QVBoxLayout;
    header->setSpacing(6);
    QLabel* title = label("WATCH", mono(13, QFont::Bold, 4), pale, this);
    title->setAlignment(Qt::AlignHCenter);
    QLabel* subtitle = label("Find a live feed by its session name", mono(12), muted, this);
    subtitle->setAlignment(Qt::AlignHCenter);
    header->addWidget(title);
    header->addWidget(subtitle);
    page->addLayout(header);

    // The session field.
    auto* group = new QVBoxLayout;
    group->setSpacing(8);
    group->addWidget(label("SESSION", mono(8, QFont::Bold, 2.5), muted, this));
    // Drawn by the field itself: a style sheet's rounded fill this tall waits on Qt's thread pool
    // at every letter.
    field_ = new MidnightTextField({QColor::fromRgbF(ink.redF(), ink.greenF(), ink.blueF(), 0.5), raised, 6, QMargins(12, 12, 12, 12),
                                    pale, qColor(color(MidnightTone::selection))},
                                   this);
    field_->setPlaceholderText("e.g. lakeside");
    field_->setFont(mono(16, QFont::Medium));
    field_->setText(qs(model_.state().query));
    // textEdited comes only from the user's typing, not from setText(), so refresh() can write the
    // query into the field without calling the model back.
    connect(field_, &QLineEdit::textEdited, this, [this](const QString& text) { model_.setQuery(text.toStdString()); });
    connect(field_, &QLineEdit::returnPressed, this, [this] { model_.submitQuery(); });
    group->addWidget(field_);
    group->addWidget(label("Type the session you set on the sender (e.g. lakeside) to list its\nfeeds. A full path "
                           "(harbor/cam2) or a pasted URL plays directly.\nOr enter the sender's 6-digit code to watch it.",
                           mono(10), muted, this, true));
    page->addLayout(group);

    // FIND.
    find_ = new QPushButton("FIND", this);
    find_->setFont(mono(12, QFont::Bold, 2));
    connect(find_, &QPushButton::clicked, this, [this] { model_.submitQuery(); });
    // A child of the key but in no layout: placeFindBusy() sets its position, and the event filter
    // below calls that when the key's size changes.
    findBusy_ = new MidnightBusyIndicator(ink, find_);
    find_->installEventFilter(this);
    page->addWidget(find_);

    // Waiting for a code.
    waitingRow_ = new QWidget(this);
    waitingRow_->setObjectName("waitingRow");
    waitingRow_->setAttribute(Qt::WA_StyledBackground);
    waitingRow_->setStyleSheet(panelStyle("#waitingRow"));
    auto* waiting = new QHBoxLayout(waitingRow_);
    waiting->setContentsMargins(12, 12, 12, 12);
    waiting->setSpacing(10);
    waitingBusy_ = new MidnightBusyIndicator(qColor(color(MidnightTone::selection)), waitingRow_);
    waiting->addWidget(waitingBusy_);
    auto* waitingText = new QVBoxLayout;
    waitingText->setSpacing(2);
    waitingText->addWidget(label("WAITING FOR STREAM", mono(11, QFont::Bold, 1.5), pale, waitingRow_));
    waitingLine_ = label("", mono(10), muted, waitingRow_);
    waitingText->addWidget(waitingLine_);
    waiting->addLayout(waitingText);
    waiting->addStretch(1);
    cancel_ = new QPushButton("CANCEL", waitingRow_);
    cancel_->setFont(mono(11, QFont::Bold, 1));
    cancel_->setStyleSheet(QString("QPushButton { color: %1; background: transparent; border: 0; }").arg(rgba(muted)));
    connect(cancel_, &QPushButton::clicked, this, [this] { model_.cancelCodeWatch(); });
    waiting->addWidget(cancel_);
    page->addWidget(waitingRow_);

    // LAN feeds.
    auto* lan = new QVBoxLayout;
    lan->setSpacing(8);
    auto* lanHeading = new QHBoxLayout;
    lanHeading->setSpacing(8);
    lanHeading->addWidget(label("LAN MULTICAM", mono(8, QFont::Bold, 2.5), amber, this));
    lanHeading->addStretch(1);
    lanDot_ = plainTextLabel(QString(), this);
    lanDot_->setFixedSize(6, 6);
    lanHeading->addWidget(lanDot_);
    lan->addLayout(lanHeading);
    lanEmpty_ = label("Looking for Velmora AV feeds on this network.", mono(10), muted, this, true);
    lan->addWidget(lanEmpty_);
    // Holds rows and nothing else, so keepRows() counts its places from 0.
    lanList_ = new QVBoxLayout;
    lanList_->setSpacing(8);
    lan->addLayout(lanList_);
    page->addLayout(lan);

    // Note and matches.
    note_ = label("", mono(10), muted, this, true);
    note_->setAlignment(Qt::AlignHCenter);
    page->addWidget(note_);
    matchesBox_ = new QWidget(this);
    matchesList_ = new QVBoxLayout(matchesBox_);
    matchesList_->setContentsMargins(0, 0, 0, 0);
    matchesList_->setSpacing(8);
    // The heading takes place 0 of this list, which is why refresh() has the match rows start at
    // 1.
    matchesList_->addWidget(label("LIVE FEEDS", mono(8, QFont::Bold, 2.5), muted, matchesBox_));
    page->addWidget(matchesBox_);
    page->addStretch(1);
    refresh();
}

// Makes a row that does nothing when clicked yet: the caller connects it. An empty symbol or
// detail leaves that part out, with no gap kept for it.
QPushButton* FeedFinderPage::rowButton(const QString& symbol, const QColor& symbolColor, const QString& title,
                                       const QString& detail, bool detailOneLine, const QString& trailingSymbol,
                                       int trailingSize, const QColor& trailingColor)
{
    auto* row = new QPushButton(this);
    row->setObjectName("feedRow");
    row->setStyleSheet(panelStyle("#feedRow"));
    row->setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 11, 12, 11);
    layout->setSpacing(10);
    if (!symbol.isEmpty()) layout->addWidget(symbolLabel(symbol.toStdString(), 13, symbolColor, row));
    auto* text = new QVBoxLayout;
    text->setSpacing(3);
    // The name on one line, shortened in the middle; so is a LAN feed's detail, while a live
    // feed's track list wraps.
    text->addWidget(new ViewerElidedLabel(title, mono(13, QFont::DemiBold), pale, row));
    if (!detail.isEmpty() && detailOneLine)
        text->addWidget(new ViewerElidedLabel(detail, mono(9), muted, row));
    else if (!detail.isEmpty())
        text->addWidget(label(detail, mono(9), muted, row, true));
    layout->addLayout(text, 1);
    layout->addSpacing(8);
    layout->addWidget(symbolLabel(trailingSymbol.toStdString(), trailingSize, trailingColor, row));
    // Lets presses and hovering pass through the labels to the button. It must run after the
    // labels are added, since it reaches only those already in the row.
    for (QLabel* l : row->findChildren<QLabel*>()) l->setAttribute(Qt::WA_TransparentForMouseEvents);
    // A push button takes its size hint from its own text, which is empty here, and not from a
    // layout set on it. Without this minimum the row would be too low for its contents.
    int height = layout->sizeHint().height();
    row->setMinimumHeight(height);
    return row;
}

bool FeedFinderPage::eventFilter(QObject* watched, QEvent* event)
{
    // The key already has its new size when this event comes. The event is not swallowed, so the
    // key still handles it.
    if (watched == find_ && event->type() == QEvent::Resize) placeFindBusy();
    return QWidget::eventFilter(watched, event);
}

void FeedFinderPage::placeFindBusy()
{
    // The same room that refresh() adds to the left padding while a lookup runs. This sum, the 13
    // of padding and that style sheet must change together, or the spinner drifts from the text.
    const int room = MidnightBusyIndicator::diameter + 8;
    const int text = find_->fontMetrics().horizontalAdvance(find_->text());
    // The text is centred in what the left padding leaves; the spinner goes a gap before it.
    const int textLeft = 13 + room + (find_->width() - 13 - room - 13 - text) / 2;
    // Were the spinner 12 across, room would be 20. In a key 460 wide with a text of 80, textLeft
    // is 33 + 334 / 2 = 200, so the spinner starts at 180 and ends at 192, 8 before the text.
    findBusy_->move(textLeft - room, (find_->height() - MidnightBusyIndicator::diameter) / 2);
}

namespace {

// The rows for `items`, in their order: the row of an item still listed (the same item) is kept
// as it is, a new item gets a row from `make`, and the row of an item gone goes once a click on
// it has returned (its own click may have led here). The rows follow `first` other items of `list`.
template <typename Item>
void keepRows(std::vector<QPushButton*>& rows, std::vector<Item>& shown, const std::vector<Item>& items, QVBoxLayout* list,
              int first, const std::function<QPushButton*(const Item&)>& make)
{
    // The usual case, when something else on the screen changed: no row is touched.
    if (items == shown) return;
    // kept[i] is to be the row of items[i]; a null left after the first loop means a row must be
    // made.
    std::vector<QPushButton*> kept(items.size(), nullptr);
    for (std::size_t i = 0; i < shown.size(); ++i) {
        // With A, B, C shown and C, A, D wanted, A's row goes to place 1 and C's to place 0, B's
        // stays behind in `rows`, and place 2 is left null for D.
        const auto at = std::find(items.begin(), items.end(), shown[i]);
        const auto place = static_cast<std::size_t>(at - items.begin());
        // For an item that is gone, `place` is one past the end of `kept`, so the test of `at`
        // must come first. If two equal items were shown, the second finds the place taken and its
        // row is discarded.
        if (at != items.end() && !kept[place]) kept[place] = std::exchange(rows[i], nullptr);
    }
    // Rows carried over were set to null in `rows` by the exchange, so only those nobody claimed
    // are discarded here.
    for (QPushButton*& gone : rows) viewerdiscard::later(gone);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!kept[i]) kept[i] = make(items[i]);
        const int place = first + static_cast<int>(i);
        // Places are settled from the front, so a row out of place can only stand further back or,
        // when new, not in the list at all. A row already in place is not taken out, and any row
        // still waiting to go is pushed behind the listed ones.
        if (list->indexOf(kept[i]) != place) {
            list->removeWidget(kept[i]);
            list->insertWidget(place, kept[i]);
        }
    }
    rows = std::move(kept);
    // Must follow `rows` in the same step: the next call takes shown[i] to be the item of rows[i].
    shown = items;
}

} // namespace

// Can be called at any change of the state, however small: the costly steps (style sheets, the
// field's text, the rows) are skipped when nothing in them changed.
void FeedFinderPage::refresh()
{
    const WatchScreenState& s = model_.state();
    // setText() moves the cursor to the end, so it must not run while the field already holds the
    // query, as it would for someone typing in the middle of a word.
    if (field_->text().toStdString() != s.query) field_->setText(qs(s.query));

    const bool can = model_.canSubmitQuery();
    const QString findText = s.resolving ? QString::fromUtf8("SCANNING\xE2\x80\xA6") : QString("FIND");
    const bool findTextChanged = find_->text() != findText;
    find_->setText(findText);
    // The key is off during a lookup too, but its colours below follow `can` alone, so a lookup by
    // itself does not grey it.
    find_->setEnabled(can && !s.resolving);
    // While a lookup runs the spinner stands before the text: the text moves over by its width
    // and gap, so the two stay centred together.
    const int busyRoom = s.resolving ? MidnightBusyIndicator::diameter + 8 : 0;
    restyle(find_, QString("QPushButton { color: %1; background: %2; border: 0; border-radius: 6px;"
                           " padding: 13px; padding-left: %3px; }")
                       .arg(rgba(can ? ink : muted), rgba(can ? ready : surface))
                       .arg(13 + busyRoom));
    findBusy_->setBusy(s.resolving);
    if (findTextChanged) placeFindBusy(); // a new size places it from the key's resize

    waitingRow_->setVisible(s.waitingForCode);
    waitingBusy_->setBusy(s.waitingForCode);
    waitingLine_->setText(qs(watchtexts::waitingForCodeLine(s.waitingCode)));

    const QColor dot = s.lanFeeds.empty() ? muted : ready;
    restyle(lanDot_, QString("background: %1; border-radius: 3px;").arg(rgba(dot)));
    lanEmpty_->setVisible(s.lanFeeds.empty());
    // A row is reused only for a feed equal to the one it was made from, so its texts and the copy
    // its click plays stay right. A feed that no longer compares equal gets a new row.
    keepRows<LANFeed>(lanRows_, shownLan_, s.lanFeeds, lanList_, 0, [this](const LANFeed& feed) {
        // Each platform other than macos takes the phone symbol, so a value added to the enum
        // would too.
        const bool phone = feed.platform != LANFeed::Platform::macos;
        QPushButton* row = rowButton(phone ? "iphone" : "macbook", amber, qs(feed.name),
                                     qs(watchtexts::lanFeedDetail(feed)), true, "plus.circle.fill", 16, amber);
        // The feed is captured by value: the row outlives this call and the list that `feed`
        // refers into.
        connect(row, &QPushButton::clicked, this, [this, feed] { model_.playLANFeed(feed); });
        return row;
    });

    note_->setVisible(s.note.has_value());
    note_->setText(s.note ? qs(*s.note) : QString());

    matchesBox_->setVisible(!s.matches.empty());
    // Tracks "video" and "audio" give "video · audio"; a feed without tracks gives an empty
    // detail, and so a row with its name alone.
    keepRows<FeedDiscovery::Feed>(matchRows_, shownMatches_, s.matches, matchesList_, 1, [this](const FeedDiscovery::Feed& feed) {
        QString tracks;
        for (const std::string& t : feed.tracks) {
            if (!tracks.isEmpty()) tracks += QString::fromUtf8(" \xC2\xB7 ");
            tracks += qs(t);
        }
        QPushButton* row = rowButton({}, {}, qs(FeedDiscovery::shownName(feed.name)), tracks, false, "play.fill", 11, ready);
        // rowButton() made it a child of the page. Under the box it hides and shows with the
        // heading.
        row->setParent(matchesBox_);
        connect(row, &QPushButton::clicked, this, [this, feed] { model_.playMatch(feed); });
        return row;
    });
}

} // namespace velmora
