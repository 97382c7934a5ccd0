// The share sheet used with clicks: "Share live link" passes the link on, "End share" asks
// to end the share and is dimmed and deaf while the caller is busy ending it (the share key
// stays available); the column is at most 480 wide, centred, and scrolls in a short sheet.

#include "Velmora/ui/midnight/MidnightCodeCard.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightShareSheet.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora {
namespace {

class MidnightShareSheetTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }

    std::unique_ptr<MidnightShareSheet> make(bool busy)
    {
        auto sheet = std::make_unique<MidnightShareSheet>(
            "123456", QUrl("https://velmora.example/watch/123456"), busy, [this] { ++endShares_; },
            [this](const QUrl& url) {
                shared_.push_back(url.toString().toStdString());
                return QString("Link copied");
            });
        sheet->setReduceMotion(true);
        sheet->setAttribute(Qt::WA_DontShowOnScreen);
        return sheet;
    }

    int endShares_ = 0;
    std::vector<std::string> shared_;
};

TEST_F(MidnightShareSheetTest, KeysShareTheLinkAndEndTheShareUnlessBusy)
{
    auto sheet = make(false);
    sheet->resize(520, 560);
    sheet->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet->codeCard()->displayCode(), "123 456");
    EXPECT_EQ(sheet->message()->text(), "Enter it in Velmora on another computer, or open the link.");
    EXPECT_EQ(sheet->shareKey()->keyStyle().tone, MidnightTone::selection);
    EXPECT_EQ(sheet->endShareKey()->keyStyle().tone, MidnightTone::program);
    EXPECT_TRUE(sheet->shareKey()->keyStyle().bright && sheet->endShareKey()->keyStyle().bright);

    QTest::mouseClick(sheet->shareKey(), Qt::LeftButton);
    EXPECT_EQ(shared_, std::vector<std::string>{"https://velmora.example/watch/123456"});
    EXPECT_EQ(endShares_, 0);
    // What passing the link on did shows on the key for a moment, then its own label again.
    EXPECT_EQ(sheet->shareKey()->shownLines().join('|'), "LINK COPIED");
    EXPECT_TRUE(sheet->shareKey()->keyStyle().lit);
    test::saveScreenshot(test::settled(*sheet).grab().toImage(), "share-sheet-link-copied");
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sheet->shareKey()->flashing(); }, 10000));
    EXPECT_EQ(sheet->shareKey()->shownLines().join('|'), "SHARE LIVE LINK");
    EXPECT_FALSE(sheet->shareKey()->keyStyle().lit);
    QTest::mouseClick(sheet->endShareKey(), Qt::LeftButton);
    EXPECT_EQ(endShares_, 1);
    test::saveScreenshot(test::settled(*sheet).grab().toImage(), "share-sheet");

    // Busy: "End share" dimmed and deaf, "Share live link" still works.
    sheet->setBusy(true);
    EXPECT_EQ(sheet->endShareKey()->look().opacity, 0.45);
    QTest::mouseClick(sheet->endShareKey(), Qt::LeftButton);
    QTest::keyClick(sheet->endShareKey(), Qt::Key_Space);
    EXPECT_EQ(endShares_, 1);
    QTest::mouseClick(sheet->shareKey(), Qt::LeftButton);
    EXPECT_EQ(shared_.size(), 2u);
    test::saveScreenshot(test::settled(*sheet).grab().toImage(), "share-sheet-busy");
    sheet->setBusy(false);
    QTest::mouseClick(sheet->endShareKey(), Qt::LeftButton);
    EXPECT_EQ(endShares_, 2);

    auto busy = make(true); // busy from the start
    busy->resize(520, 560);
    busy->show();
    QTest::mouseClick(busy->endShareKey(), Qt::LeftButton);
    EXPECT_EQ(endShares_, 2);
}

TEST_F(MidnightShareSheetTest, ColumnIsCentredAtMostFourEightyWideAndScrollsWhenShort)
{
    struct Case {
        QSize size;
        int columnWidth;
        bool scrolls;
        const char* shot;
    };
    for (const Case& c : {Case{{1000, 680}, 480, false, "share-sheet-wide"}, Case{{520, 560}, 480, false, "share-sheet-medium"},
                          Case{{360, 300}, 360, true, "share-sheet-short"}}) {
        auto sheet = make(false);
        sheet->resize(c.size);
        sheet->show();
        QCoreApplication::processEvents();
        QWidget* column = sheet->column();
        const int scrollBar = c.scrolls ? sheet->scrollArea()->verticalScrollBar()->width() : 0;
        EXPECT_LE(std::abs(column->width() - (c.columnWidth - scrollBar)), scrollBar) << c.shot;
        const int centre = column->mapTo(sheet.get(), column->rect().center()).x();
        EXPECT_LE(std::abs(centre - (c.size.width() - scrollBar) / 2), 2) << c.shot;
        EXPECT_EQ(sheet->scrollArea()->verticalScrollBar()->maximum() > 0, c.scrolls) << c.shot;
        // Keys fill the column inside its 28-point padding.
        EXPECT_EQ(sheet->endShareKey()->width(), column->width() - 56) << c.shot;
        EXPECT_EQ(sheet->endShareKey()->shownLines().join('|'), "END SHARE") << c.shot;
        test::saveScreenshot(test::settled(*sheet).grab().toImage(), c.shot);
    }
}

} // namespace
} // namespace velmora
