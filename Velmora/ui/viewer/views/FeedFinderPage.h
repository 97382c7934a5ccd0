// The page the viewer screen shows while nothing plays: the session field with the FIND key,
// the code-waiting row, the LAN feeds, the finder's note and the list of matching live feeds.
// It draws the model's state and calls the model's operations; it keeps no state of its own.
// A feed's row stays the same widget while the feed is listed: a feed coming or going beside it
// never takes away a row under the pointer, held down or holding the focus.
#pragma once

#include "Velmora/avfeed/LANFeed.h"
#include "Velmora/sessions/FeedDiscovery.h"

#include <QWidget>

#include <functional>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora {

class MidnightBusyIndicator;
class WatchScreenModel;

class FeedFinderPage : public QWidget {
public:
    FeedFinderPage(WatchScreenModel& model, QWidget* parent = nullptr);

    /// Redraws from the model's state.
    void refresh();

    QLineEdit* field() const { return field_; }
    QPushButton* findKey() const { return find_; }
    QPushButton* cancelKey() const { return cancel_; }
    QWidget* waitingRow() const { return waitingRow_; }
    QLabel* waitingLine() const { return waitingLine_; }
    QLabel* note() const { return note_; }
    QLabel* lanDot() const { return lanDot_; }
    const std::vector<QPushButton*>& lanRows() const { return lanRows_; }
    const std::vector<QPushButton*>& matchRows() const { return matchRows_; }
    MidnightBusyIndicator* findBusy() const { return findBusy_; }
    MidnightBusyIndicator* waitingBusy() const { return waitingBusy_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Puts the lookup's spinner before the FIND key's centred text.
    void placeFindBusy();
    QPushButton* rowButton(const QString& symbol, const QColor& symbolColor, const QString& title,
                           const QString& detail, bool detailOneLine, const QString& trailingSymbol, int trailingSize,
                           const QColor& trailingColor);

    WatchScreenModel& model_;
    QLineEdit* field_;
    QPushButton* find_;
    MidnightBusyIndicator* findBusy_;
    MidnightBusyIndicator* waitingBusy_;
    QWidget* waitingRow_;
    QLabel* waitingLine_;
    QPushButton* cancel_;
    QLabel* lanDot_;
    QLabel* lanEmpty_;
    QVBoxLayout* lanList_;
    QLabel* note_;
    QWidget* matchesBox_;
    QVBoxLayout* matchesList_;
    std::vector<QPushButton*> lanRows_;
    std::vector<QPushButton*> matchRows_;
    std::vector<LANFeed> shownLan_;                // the feeds of the LAN rows drawn
    std::vector<FeedDiscovery::Feed> shownMatches_; // the feeds of the match rows drawn
};

} // namespace velmora
