// The two DIN faces: each registered on its own, once per process, and the share-code digits
// drawn in the registered face, not the fallback.

#include "Velmora/ui/midnight/MidnightCodeCard.h"
#include "Velmora/ui/midnight/MidnightCodeDigits.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightLiveCodeCard.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "tests/support/qt/LoadedFaces.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

namespace velmora {
namespace {

TEST(MidnightFontsTest, AMissingFileStillRegistersTheOther)
{
    for (const std::string missing : {"D-DIN", "D-DIN-Bold"}) {
        std::map<std::string, std::string> installed;
        const auto found = registerMidnightFontFiles(
            [&](const std::string& name) -> std::optional<std::string> {
                if (name == missing)
                    return std::nullopt;
                return "/fonts/" + name + ".ttf";
            },
            [&](const std::string& name, const std::string& file) { installed[name] = file; });
        const std::string other = missing == "D-DIN" ? "D-DIN-Bold" : "D-DIN";
        EXPECT_EQ(found, std::vector<std::string>{other});
        EXPECT_EQ(installed.size(), 1u);
        EXPECT_EQ(installed[other], "/fonts/" + other + ".ttf");
    }
}

TEST(MidnightFontsTest, PackagedCopyIsPreferred)
{
    const std::filesystem::path dir = std::filesystem::path(VELMORA_BINARY_DIR) / "tests/ui/midnight/packaged-fonts";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "D-DIN.ttf") << "x";
    setenv("VELMORA_FONT_DIR", dir.c_str(), 1);
    EXPECT_EQ(locateMidnightFont("D-DIN"), (dir / "D-DIN.ttf").string());
    EXPECT_EQ(locateMidnightFont("D-DIN-Bold"), "/usr/share/fonts/truetype/opendin/OSP-DIN.ttf");
    unsetenv("VELMORA_FONT_DIR");
}

class MidnightCodeCardTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }
};

TEST_F(MidnightCodeCardTest, RegistrationRunsOnceAndTheNamesResolveToDIN)
{
    EXPECT_EQ(registerMidnightFonts(), 1);
    EXPECT_EQ(registerMidnightFonts(), 1);
    EXPECT_EQ(QFontInfo(MidnightCodeDigits::font(48)).family(), "OSP-DIN");
    QFont brand(midnightBrandFont);
    EXPECT_EQ(QFontInfo(brand).family(), "OSP-DIN");
}

// The digits' ink has the width of the DIN face's, which differs from the fallback face's.
TEST_F(MidnightCodeCardTest, DigitsAreDrawnInTheRegisteredFace)
{
    MidnightCodeCard card("123456", "Anyone with this code can watch");
    card.resize(card.sizeHint());
    EXPECT_EQ(card.displayCode(), "123 456");
    const QImage image = test::renderOver(card);
    const QRect digits = card.digitsRect().toAlignedRect();
    const auto inkWidth = [&](const QImage& picture, QRect area) {
        int left = area.right(), right = area.left();
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (qBlue(picture.pixel(x, y)) > 128) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return right - left + 1;
    };
    const auto referenceWidth = [&](const QFont& font) {
        QImage reference(image.size(), QImage::Format_ARGB32_Premultiplied);
        reference.fill(Qt::black);
        QPainter p(&reference);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(card.digitsRect(), Qt::AlignCenter, "123 456");
        p.end();
        return inkWidth(reference, digits);
    };
    QFont din("OSP-DIN");
    din.setPixelSize(48);
    QFont fallback("DejaVu Sans");
    fallback.setPixelSize(48);
    const int drawn = inkWidth(image, digits);
    EXPECT_NEAR(drawn, referenceWidth(din), 1);
    EXPECT_GT(std::abs(drawn - referenceWidth(fallback)), 4);
    test::saveScreenshot(image, "code-card");
    card.resize(130, card.height()); // narrow: the digits shrink, at most to 70 %
    EXPECT_LT(card.digitsSize(), 48);
    EXPECT_GE(card.digitsSize(), 48 * 0.7);
    test::saveScreenshot(test::renderOver(card), "code-card-narrow");
}

// Both cards lay their digits out by one rule: full size when they fit, shrunk to fit but
// never below 70 %, then cut; never wrapped. The live card is never narrower than its keys'
// whole labels.
TEST_F(MidnightCodeCardTest, BothCardsShrinkTheirDigitsToSeventyPercentBeforeCutting)
{
    struct Case {
        bool live;
        const char* code;
        int width;      // the card's width
        double lowest;  // the digits' size over the full size lies in [lowest, highest]
        double highest;
    };
    const double floor = MidnightCodeDigits::minimumScale;
    const Case cases[] = {
        {false, "123456", 340, 1.0, 1.0},             // fits
        {false, "123456", 170, floor, 0.99},          // shrinks
        {false, "1234567890123", 120, floor, floor},  // at the floor, then cut
        {true, "123456", 320, 1.0, 1.0},
        {true, "123456789012345", 300, floor, 0.99},
        {true, "1234567890123456789012345", 300, floor, floor},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.live ? "live " : "") + c.code + " at " + std::to_string(c.width));
        double size = 0;
        double full = 0;
        QImage image;
        if (c.live) {
            MidnightLiveCodeCard card(c.code, QUrl("https://example.invalid/w"), true, {}, {});
            card.resize(c.width, card.sizeHint().height());
            EXPECT_EQ(card.width(), c.width);
            size = card.digitsSize();
            full = 46;
            image = test::renderOver(card);
            for (MidnightKeyButton* key : {card.copyKey(), card.shareKey()})
                EXPECT_EQ(key->shownLines().join('|').toStdString(), key->text().toUpper().toStdString());
        } else {
            MidnightCodeCard card(c.code, "Anyone with this code can watch");
            card.resize(c.width, card.sizeHint().height());
            size = card.digitsSize();
            full = 48;
            image = test::renderOver(card);
        }
        EXPECT_GE(size, full * c.lowest - 0.5);
        EXPECT_LE(size, full * c.highest + 0.5);
        test::saveScreenshot(image, std::string(c.live ? "live-" : "") + "code-card-" + c.code + "-" + std::to_string(c.width));
    }
    // At its narrowest the live card still holds "COPIED" whole.
    MidnightLiveCodeCard narrow("123456", QUrl("https://example.invalid/w"), true, {}, {});
    narrow.resize(10, narrow.sizeHint().height());
    narrow.copyCode();
    EXPECT_EQ(narrow.copyKey()->shownLines().join('|').toStdString(), "COPIED");
    EXPECT_EQ(narrow.shareKey()->shownLines().join('|').toStdString(), "SHARE");
    test::saveScreenshot(test::renderOver(narrow), "live-code-card-narrowest");
}

} // namespace
} // namespace velmora

#include "Velmora/ui/midnight/MidnightKeyButton.h"

#include <QClipboard>
#include <QTest>

namespace velmora {
namespace {

TEST_F(MidnightCodeCardTest, LiveCardCopiesTheRawCodeAndSettles)
{
    int closes = 0;
    QUrl sharedUrl;
    QString sharedMessage;
    MidnightLiveCodeCard card("123456", QUrl("https://example.invalid/w/123456"), true, [&] { ++closes; },
                              [&](const QUrl& url, const QString& message) {
                                  sharedUrl = url;
                                  sharedMessage = message;
                                  return QString("Link copied");
                              });
    card.setAttribute(Qt::WA_DontShowOnScreen);
    card.resize(card.sizeHint());
    card.show();
    EXPECT_EQ(card.caption(), "YOU\u2019RE LIVE \u00B7 SHARE CODE");
    ASSERT_NE(card.closeButton(), nullptr);
    test::saveScreenshot(test::renderOver(card), "live-code-card");

    QTest::mouseClick(card.copyKey(), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "123456");
    EXPECT_TRUE(card.copied());
    EXPECT_EQ(card.copyKey()->text(), "Copied");
    card.settleCopy(); // what the 0.9 s timer does: with a close action, it closes
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(card.copyKey()->text(), "Copied");

    QTest::mouseClick(card.shareKey(), Qt::LeftButton);
    EXPECT_EQ(sharedUrl, QUrl("https://example.invalid/w/123456"));
    EXPECT_EQ(sharedMessage, "Watch me live on Velmora \u00B7 code 123 456");
    // The key says what passing the link on did, then reads "Share" again.
    EXPECT_EQ(card.shareKey()->text(), "Link copied");
    EXPECT_TRUE(card.shareKey()->keyStyle().lit);
    EXPECT_EQ(card.shareKey()->shownLines().join('|'), "LINK COPIED") << "the card is wide enough for it whole";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !card.shareKey()->flashing(); }, 10000));
    EXPECT_EQ(card.shareKey()->text(), "Share");
    EXPECT_FALSE(card.shareKey()->keyStyle().lit);

    MidnightLiveCodeCard ready("123456", QUrl("https://example.invalid/w/123456"), false, {}, {});
    EXPECT_EQ(ready.caption(), "READY \u00B7 SHARE CODE");
    EXPECT_EQ(ready.closeButton(), nullptr);
    ready.copyCode();
    ready.settleCopy(); // without a close action the key reads "Copy" again
    EXPECT_FALSE(ready.copied());
    EXPECT_EQ(ready.copyKey()->text(), "Copy");
    ready.resize(260, ready.sizeHint().height());
    test::saveScreenshot(test::renderOver(ready), "live-code-card-ready-narrow");
}

// The faces are loaded ahead of their first paint, after the call and one face and size per
// turn of the event loop; the symbol face is registered by then.
TEST_F(MidnightCodeCardTest, TheFacesAreLoadedAheadAfterTheCall)
{
    ASSERT_GT(midnightFontWarmSteps(), 1);
    warmMidnightFonts();
    EXPECT_EQ(midnightFontWarmStepsDone(), 0) << "a step ran on the caller's turn";
    warmMidnightFonts(); // a second call does nothing
    int turns = 0;
    QDeadlineTimer deadline(30000);
    while (midnightFontWarmStepsDone() < midnightFontWarmSteps() && !deadline.hasExpired()) {
        const int done = midnightFontWarmStepsDone();
        QCoreApplication::processEvents(); // one turn
        EXPECT_LE(midnightFontWarmStepsDone(), done + 1) << "two steps in one turn";
        ++turns;
    }
    EXPECT_EQ(midnightFontWarmStepsDone(), midnightFontWarmSteps());
    EXPECT_GE(turns, midnightFontWarmSteps());
    EXPECT_TRUE(QFontDatabase::families().contains(midnightSymbolFont(16).family()));
}

// A watch link opens the app on the join sheet: its code cells and keys paint in the first
// turns, so their faces load right after the registration, before the symbols' sizes.
TEST_F(MidnightCodeCardTest, TheFirstScreensFacesLoadInTheWarmUpsFirstTurns)
{
    constexpr int firstTurns = 5; // the registration, both digits sizes, the keys' two label sizes
    warmMidnightFonts();
    QDeadlineTimer deadline(30000);
    while (midnightFontWarmStepsDone() < firstTurns && !deadline.hasExpired()) QCoreApplication::processEvents();
    ASSERT_EQ(midnightFontWarmStepsDone(), firstTurns);
    const std::set<std::string> warmed = test::loadedFaces();

    // The join sheet's code cells and the live share code (drawn as their views draw them), a
    // key of the entry screen and a compact one.
    QFont cells(QString::fromUtf8(midnightDigitsFont));
    cells.setPointSizeF(32);
    test::drawText(cells, "482", Qt::AlignLeft);
    test::drawText(MidnightCodeDigits::font(46), "915", Qt::AlignRight);
    MidnightKeyButton key("Connect", "", MidnightKeyStyle{false, false, MidnightTone::selection, false});
    MidnightKeyButton compact("Back", "", MidnightKeyStyle{false, false, MidnightTone::selection, true});
    for (MidnightKeyButton* button : {&key, &compact}) {
        button->resize(button->sizeHint());
        (void)test::renderOver(*button);
    }

    std::string loaded;
    for (const std::string& face : test::loadedFaces())
        if (!warmed.count(face)) loaded += "\n  " + face;
    EXPECT_TRUE(loaded.empty()) << "faces loaded by the first screens' draws:" << loaded;
}

} // namespace
} // namespace velmora
