// The choice menu used as a person would: the key shows the chosen label (or "Unavailable"),
// a click or Space opens the list under it, a row click or Return picks (the value is written
// before the list closes), a click outside or Escape dismisses; the list's size follows the
// option count, and long labels wrap in the list but stop at two lines in the key.

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightChoiceMenu.h"
#include "Velmora/ui/midnight/MidnightChoicePopover.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QWindow>

#include <gtest/gtest.h>

#include <memory>

namespace velmora {
namespace {

// A caller holding its value, as a settings panel does: options of ints, the menu told which
// options equal the value after every pick.
struct Caller {
    std::vector<int> values;
    int selection = 0;
    std::vector<int> picks;
    std::vector<bool> openAtPick;
    MidnightChoiceMenu* menu = nullptr;

    std::vector<bool> chosen() const
    {
        std::vector<bool> out;
        for (int v : values)
            out.push_back(v == selection);
        return out;
    }
    void refresh() { menu->setChosen(chosen()); }
};

class MidnightChoiceMenuTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }

    // A window with the backdrop and the menu 100 points down, shown (popups need a shown host).
    MidnightChoiceMenu& make(const QString& title, std::vector<QString> labels, std::vector<int> values, int selection,
                             bool warning = false, int width = 280)
    {
        host_ = std::make_unique<MidnightBackground>();
        host_->resize(width + 40, 320);
        caller_.values = std::move(values);
        caller_.selection = selection;
        caller_.menu = new MidnightChoiceMenu(title, std::move(labels), warning, [this](int index) {
            caller_.picks.push_back(index);
            caller_.openAtPick.push_back(caller_.menu->isOpen());
            caller_.selection = caller_.values[static_cast<std::size_t>(index)];
            caller_.refresh();
        }, host_.get());
        caller_.menu->setReduceMotion(true);
        caller_.menu->setGeometry(20, 100, width, caller_.menu->sizeHint().height());
        caller_.refresh();
        host_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
        return *caller_.menu;
    }

    std::unique_ptr<MidnightBackground> host_;
    Caller caller_;
};

TEST_F(MidnightChoiceMenuTest, KeyShowsTheFirstChosenLabelOrUnavailable)
{
    struct Case {
        const char* what;
        std::vector<QString> labels;
        std::vector<int> values;
        int selection;
        QString key;
    };
    const Case cases[] = {
        {"chosen", {"Front camera", "Desk camera"}, {1, 2}, 2, "Desk camera"},
        {"no option matches", {"Front camera", "Desk camera"}, {1, 2}, 9, "Unavailable"},
        {"empty list", {}, {}, 1, "Unavailable"},
        {"two options with the value: the first", {"A", "B", "C"}, {1, 2, 2}, 2, "B"},
    };
    for (const Case& c : cases) {
        MidnightChoiceMenu& menu = make("Camera", c.labels, c.values, c.selection);
        EXPECT_EQ(menu.key()->text(), c.key) << c.what;
        EXPECT_EQ(menu.key()->accessibleName(), "Camera") << c.what; // the title as it stands
        EXPECT_EQ(menu.caption()->text(), "CAMERA") << c.what;
        EXPECT_FALSE(menu.key()->keyStyle().lit) << c.what;
        menu.open();
        ASSERT_NE(menu.popover(), nullptr) << c.what;
        const auto& rows = menu.popover()->rows();
        ASSERT_EQ(rows.size(), c.labels.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const bool on = c.values[i] == c.selection;
            EXPECT_EQ(rows[i]->keyStyle().lit, on) << c.what << " row " << i;
            EXPECT_EQ(rows[i]->accessibleDescription(), on ? "Selected" : "") << c.what << " row " << i;
        }
        menu.popover()->close();
        EXPECT_FALSE(menu.isOpen());
    }
}

TEST_F(MidnightChoiceMenuTest, ListSizeFollowsTheOptionCount)
{
    struct Case {
        int options;
        QSize size;
        bool scrolls;
    };
    for (const Case& c : {Case{0, {300, 40}, false}, Case{2, {300, 152}, false}, Case{6, {300, 376}, false},
                          Case{7, {300, 400}, true}, Case{12, {300, 400}, true}}) {
        std::vector<QString> labels;
        std::vector<int> values;
        for (int i = 0; i < c.options; ++i) {
            labels.push_back(QString("Option %1").arg(i + 1));
            values.push_back(i);
        }
        MidnightChoiceMenu& menu = make("Microphone", labels, values, 1);
        QTest::mouseClick(menu.key(), Qt::LeftButton);
        ASSERT_TRUE(menu.isOpen()) << c.options;
        MidnightChoicePopover* list = menu.popover();
        EXPECT_EQ(list->size(), c.size) << c.options;
        QCoreApplication::processEvents();
        EXPECT_EQ(list->scrollArea()->verticalScrollBar()->maximum() > 0, c.scrolls) << c.options;
        if (c.options == 2 || c.options == 12)
            test::saveScreenshot(test::settled(*list).grab().toImage(), "choice-list-" + std::to_string(c.options));
        // The list hangs under the key, centred on it.
        const QRect key(menu.key()->mapToGlobal(QPoint(0, 0)), menu.key()->size());
        EXPECT_GT(list->geometry().top(), key.bottom()) << c.options;
        EXPECT_LE(std::abs(list->geometry().center().x() - key.center().x()), 1) << c.options;
        list->close();
    }
}

TEST_F(MidnightChoiceMenuTest, RowClickWritesTheValueThenCloses)
{
    MidnightChoiceMenu& menu = make("Quality", {"720p", "1080p", "4K"}, {720, 1080, 2160}, 1080);
    test::saveScreenshot(test::settled(*host_).grab().toImage(), "choice-menu-closed");
    QTest::mouseClick(menu.key(), Qt::LeftButton);
    QTest::mouseClick(menu.key(), Qt::LeftButton); // the key never closes the list
    ASSERT_TRUE(menu.isOpen());
    const auto rows = menu.popover()->rows();
    EXPECT_EQ(rows[1]->shownLines().join('|'), "1080P");
    test::saveScreenshot(test::settled(*menu.popover()).grab().toImage(), "choice-list-open");

    QTest::mouseClick(rows[2], Qt::LeftButton);
    EXPECT_EQ(caller_.picks, std::vector<int>{2});
    EXPECT_EQ(caller_.openAtPick, std::vector<bool>{true}); // written before the list closed
    EXPECT_EQ(caller_.selection, 2160);
    EXPECT_FALSE(menu.isOpen());
    EXPECT_EQ(menu.key()->text(), "4K");

    // Picking the row already chosen writes the same value again and closes.
    menu.open();
    QTest::mouseClick(menu.popover()->rows()[2], Qt::LeftButton);
    EXPECT_EQ(caller_.picks, (std::vector<int>{2, 2}));
    EXPECT_EQ(caller_.selection, 2160);
    EXPECT_FALSE(menu.isOpen());
}

TEST_F(MidnightChoiceMenuTest, ClickOutsideOrEscapeDismissesWithoutAPick)
{
    MidnightChoiceMenu& menu = make("Quality", {"720p", "1080p", "4K"}, {720, 1080, 2160}, 720);
    QTest::mouseClick(menu.key(), Qt::LeftButton);
    ASSERT_TRUE(menu.isOpen());
    // A press on the host window, well away from the list, goes through the window system
    // path that routes it to the open popup.
    QTest::mouseClick(host_->windowHandle(), Qt::LeftButton, {}, QPoint(4, 4));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !menu.isOpen(); }, 10000));
    EXPECT_TRUE(caller_.picks.empty());

    menu.open();
    ASSERT_TRUE(menu.isOpen());
    QTest::keyClick(menu.popover()->rows()[0], Qt::Key_Escape);
    EXPECT_FALSE(menu.isOpen());
    EXPECT_TRUE(caller_.picks.empty());
    EXPECT_EQ(caller_.selection, 720);
}

TEST_F(MidnightChoiceMenuTest, KeyboardOpensMovesAndPicks)
{
    MidnightChoiceMenu& menu = make("Quality", {"720p", "1080p", "4K"}, {720, 1080, 2160}, 1080);
    QTest::keyClick(menu.key(), Qt::Key_Space);
    ASSERT_TRUE(menu.isOpen());
    const auto rows = menu.popover()->rows();
    EXPECT_EQ(menu.popover()->focusWidget(), rows[1]); // starts on the chosen row
    QTest::keyClick(rows[1], Qt::Key_Down);
    EXPECT_EQ(menu.popover()->focusWidget(), rows[2]);
    QTest::keyClick(rows[2], Qt::Key_Down); // stays on the last row
    EXPECT_EQ(menu.popover()->focusWidget(), rows[2]);
    QTest::keyClick(rows[2], Qt::Key_Up);
    QTest::keyClick(rows[1], Qt::Key_Up);
    EXPECT_EQ(menu.popover()->focusWidget(), rows[0]);
    QTest::keyClick(rows[0], Qt::Key_Return);
    EXPECT_EQ(caller_.picks, std::vector<int>{0});
    EXPECT_EQ(caller_.selection, 720);
    EXPECT_FALSE(menu.isOpen());
}

TEST_F(MidnightChoiceMenuTest, LongLabelsTwoLinesInTheKeyAllLinesInTheList)
{
    const QString longLabel = "External camera with a very long product name over several lines";
    MidnightChoiceMenu& menu = make("Camera", {longLabel, "Built-in"}, {1, 2}, 1, false, 220);
    const QStringList inKey = menu.key()->shownLines();
    ASSERT_EQ(inKey.size(), 2);
    EXPECT_TRUE(inKey[1].endsWith(QChar(0x2026))) << inKey.join('|').toStdString(); // cut after two lines
    EXPECT_GE(menu.key()->height(), menu.key()->heightForWidth(menu.key()->width()));
    test::saveScreenshot(test::settled(*host_).grab().toImage(), "choice-menu-long-label");

    menu.open();
    const QStringList inRow = menu.popover()->rows()[0]->shownLines();
    EXPECT_GT(inRow.size(), 2);
    EXPECT_EQ(inRow.join(' ').remove(' '), longLabel.toUpper().remove(' ')); // nothing cut
    QCoreApplication::processEvents();
    test::saveScreenshot(test::settled(*menu.popover()).grab().toImage(), "choice-list-long-label");
}

TEST_F(MidnightChoiceMenuTest, WarningShowsOnlyWhenPressedAndAnEmptyTitleKeepsItsLine)
{
    MidnightChoiceMenu& plain = make("", {"On", "Off"}, {1, 0}, 1);
    EXPECT_EQ(plain.caption()->text(), "");
    EXPECT_GT(plain.caption()->height(), 0);
    EXPECT_GT(plain.key()->y(), plain.caption()->y());

    MidnightChoiceMenu& menu = make("Microphone", {"On", "Off"}, {1, 0}, 1, true);
    MidnightKeyButton* key = menu.key();
    EXPECT_FALSE(key->keyStyle().lit);
    EXPECT_EQ(key->look().labelColor, MidnightColor::secondaryText()); // as without warning
    QTest::mousePress(key, Qt::LeftButton);
    EXPECT_EQ(key->look().labelColor, color(MidnightTone::warning));
    test::saveScreenshot(test::settled(*host_).grab().toImage(), "choice-menu-warning-pressed");
    QTest::mouseRelease(key, Qt::LeftButton);
    ASSERT_TRUE(menu.isOpen());
    for (MidnightKeyButton* row : menu.popover()->rows())
        EXPECT_EQ(row->keyStyle().tone, MidnightTone::selection);
    menu.popover()->close();
}

} // namespace
} // namespace velmora
