// Keys, key surfaces and chips: the style's rules as values, then drawn offscreen with presses,
// checking the outline per state and the disabled opacity in pixels.

#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightChip.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightKeyLook.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace velmora {
namespace {

TEST(MidnightKeyLookTest, LabelColourSurfaceAndSizes)
{
    const MidnightKeyStyle plain{false, false, MidnightTone::program, true};
    EXPECT_EQ(midnightKeyLook(plain, false, true).labelColor, MidnightColor::secondaryText());
    EXPECT_EQ(midnightKeyLook(plain, true, true).labelColor, color(MidnightTone::program));
    EXPECT_EQ(midnightKeyLook({true, false, MidnightTone::signal, true}, false, true).labelColor,
              color(MidnightTone::signal));
    EXPECT_EQ(midnightKeyLook({false, true, MidnightTone::warning, true}, false, true).labelColor,
              color(MidnightTone::warning));
    // Pressing lights the surface; the light strip is always allowed on a key.
    EXPECT_EQ(midnightKeyLook(plain, true, true).surface, (MidnightKeySurfaceState{true, false, MidnightTone::program, true}));
    EXPECT_FALSE(midnightKeyLook(plain, false, true).surface.on);
    // Disabled: opacity 0.45, label rule unchanged.
    EXPECT_EQ(midnightKeyLook(plain, false, false).opacity, 0.45);
    EXPECT_EQ(midnightKeyLook(plain, false, false).labelColor, MidnightColor::secondaryText());
    // Compact 10 pt, padding 8, at least 44 x 44; normal 12 pt, padding 14, at least 44 x 54.
    const MidnightKeyLook compact = midnightKeyLook(plain, false, true);
    EXPECT_EQ(compact.fontSize, 10);
    EXPECT_EQ(compact.horizontalPadding, 8);
    EXPECT_EQ(compact.minimumHeight, 44);
    const MidnightKeyLook normal = midnightKeyLook({false, false, MidnightTone::program, false}, false, true);
    EXPECT_EQ(normal.fontSize, 12);
    EXPECT_EQ(normal.horizontalPadding, 14);
    EXPECT_EQ(normal.minimumWidth, 44);
    EXPECT_EQ(normal.minimumHeight, 54);
}

TEST(MidnightKeyLookTest, OutlineStripAndAnimationTimes)
{
    const auto outline = [](bool on, bool bright, MidnightTone tone) { return midnightOutline({on, bright, tone, true}); };
    EXPECT_EQ(outline(true, true, MidnightTone::program).color, edge(MidnightTone::program));
    EXPECT_EQ(outline(true, true, MidnightTone::program).width, 1.5);
    EXPECT_EQ(outline(false, true, MidnightTone::program).color, edge(MidnightTone::selection));
    EXPECT_EQ(outline(false, true, MidnightTone::program).opacity, 0.55);
    EXPECT_EQ(outline(false, false, MidnightTone::program).color.packed(), 0x303A4Bu);
    EXPECT_EQ(outline(false, false, MidnightTone::program).width, 1);

    EXPECT_EQ(midnightLightStripMode({true, false, MidnightTone::selection, true}), 2);
    EXPECT_EQ(midnightLightStripMode({true, false, MidnightTone::program, true}), 5);
    EXPECT_EQ(midnightLightStripMode({true, false, MidnightTone::signal, true}), 6);
    EXPECT_EQ(midnightLightStripMode({true, false, MidnightTone::warning, true}), 7);
    EXPECT_EQ(midnightLightStripMode({false, false, MidnightTone::program, true}), 0); // light without on
    EXPECT_EQ(midnightLightStripMode({true, false, MidnightTone::program, false}), 0);

    EXPECT_EQ(midnightPressAnimationSeconds(true, false), 0.08);
    EXPECT_EQ(midnightPressAnimationSeconds(false, false), 0.7);
    EXPECT_EQ(midnightPressAnimationSeconds(true, true), 0);
    EXPECT_EQ(midnightLitAnimationSeconds(false), 0.18);
    EXPECT_EQ(midnightLitAnimationSeconds(true), 0);
}

class MidnightKeyButtonTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }

    static QColor outlineAt(MidnightKeyButton& key, QColor backdrop = QColor(7, 10, 16))
    {
        return test::renderOver(key, backdrop).pixelColor(0, key.height() / 2);
    }
};

TEST_F(MidnightKeyButtonTest, OutlinePerState)
{
    MidnightKeyButton key("Mute", "mic.fill", {false, false, MidnightTone::program, true});
    key.setReduceMotion(true);
    key.resize(120, 44);
    EXPECT_LE(test::channelDistance(outlineAt(key), QColor(0x30, 0x3A, 0x4B)), 3) << "unlit";

    QTest::mousePress(&key, Qt::LeftButton, {}, QPoint(60, 22));
    EXPECT_LE(test::channelDistance(outlineAt(key), qColor(edge(MidnightTone::program))), 3) << "pressed";
    QTest::mouseRelease(&key, Qt::LeftButton, {}, QPoint(60, 22));
    EXPECT_LE(test::channelDistance(outlineAt(key), QColor(0x30, 0x3A, 0x4B)), 3) << "released, reduce motion";

    key.setKeyStyle({true, false, MidnightTone::signal, true});
    EXPECT_LE(test::channelDistance(outlineAt(key), qColor(edge(MidnightTone::signal))), 3) << "lit";

    MidnightKeyButton bright("Share", "", {false, true, MidnightTone::program, true});
    bright.resize(120, 44);
    // Selection edge at 0.55 over the key's dark gradient (about #141B28 at the left middle).
    const QColor got = outlineAt(bright);
    const QColor want = qColor(edge(MidnightTone::selection));
    EXPECT_NEAR(got.blue(), 0.55 * want.blue() + 0.45 * 0x27, 8);
    EXPECT_NEAR(got.red(), 0.55 * want.red() + 0.45 * 0x13, 8);
}

// Keys of one size and surface share the surface's picture: a row of keys draws it once, a
// repaint or a new label draws none, another state or size draws its own once.
TEST_F(MidnightKeyButtonTest, KeysOfOneSizeAndSurfaceDrawItOnce)
{
    const QSize size(157, 47); // a size no other test here draws
    const int before = MidnightKeyButton::surfacesDrawn();
    std::vector<std::unique_ptr<MidnightKeyButton>> row;
    for (const char* label : {"Record", "Share", "Send", "Talk"}) {
        row.push_back(std::make_unique<MidnightKeyButton>(label, "mic.fill", MidnightKeyStyle{false, false, MidnightTone::program, true}));
        row.back()->setReduceMotion(true);
        row.back()->resize(size);
        test::renderOver(*row.back());
    }
    EXPECT_EQ(MidnightKeyButton::surfacesDrawn(), before + 1) << "the row drew its one surface more than once";
    row.front()->setText("Stop");
    for (auto& key : row) test::renderOver(*key);
    EXPECT_EQ(MidnightKeyButton::surfacesDrawn(), before + 1) << "a repaint or a label drew the surface again";
    row.back()->setKeyStyle({true, false, MidnightTone::signal, true});
    test::renderOver(*row.back());
    row.back()->resize(size + QSize(10, 0));
    test::renderOver(*row.back());
    EXPECT_EQ(MidnightKeyButton::surfacesDrawn(), before + 3) << "a lit state and a new size draw theirs once";
}

// A key drawn again at each step of its lit motion and of a press draws into the one picture it
// keeps for its size, not a new one a step; a new size makes a new one.
TEST_F(MidnightKeyButtonTest, AKeysMotionDrawsIntoOnePicture)
{
    MidnightKeyButton key("Record", "mic.fill", MidnightKeyStyle{false, false, MidnightTone::program, true});
    key.resize(151, 44);
    test::renderOver(key);
    const int made = MidnightKeyButton::picturesMade();
    key.setKeyStyle({true, false, MidnightTone::program, true});
    QVariantAnimation* lit = key.litAnimation();
    ASSERT_EQ(lit->state(), QAbstractAnimation::Running);
    for (int step = 1; step <= 6; ++step) {
        lit->setCurrentTime(lit->duration() * step / 6);
        test::renderOver(key);
    }
    EXPECT_DOUBLE_EQ(key.litLevel(), 1.0);
    for (const bool down : {true, false}) {
        key.setDown(down);
        test::renderOver(key);
    }
    EXPECT_EQ(MidnightKeyButton::picturesMade(), made) << "a step of the motion or a press made a picture of its own";
    key.resize(161, 44);
    test::renderOver(key);
    EXPECT_EQ(MidnightKeyButton::picturesMade(), made + 1) << "a new size makes its picture";
}

// A key's picture starts clear, and the shared surface laid on it is the surface drawn there:
// the same pixels in every state, the lit and half-lit ones with the glow and the strip.
TEST_F(MidnightKeyButtonTest, ALaidSurfaceIsTheSurfaceDrawnInPlace)
{
    struct Case {
        MidnightKeySurfaceState state;
        double light;
    };
    const Case cases[] = {{{false, false, MidnightTone::program, true}, 0},
                          {{false, true, MidnightTone::selection, true}, 0},
                          {{true, false, MidnightTone::signal, true}, 1},
                          {{true, false, MidnightTone::program, true}, 0.5},
                          {{true, true, MidnightTone::warning, false}, 0.25}};
    for (const Case& c : cases) {
        const QSize size(140, 44);
        QImage inPlace(size, QImage::Format_ARGB32_Premultiplied);
        inPlace.fill(Qt::transparent);
        {
            QPainter p(&inPlace);
            p.setRenderHint(QPainter::Antialiasing);
            paintMidnightKeySurface(p, QRectF(QPointF(0, 0), QSizeF(size)), c.state, c.light);
        }
        QImage laid(size, QImage::Format_ARGB32_Premultiplied);
        laid.fill(Qt::transparent);
        {
            QPainter p(&laid);
            p.setRenderHint(QPainter::Antialiasing);
            p.drawImage(QPointF(0, 0), inPlace);
        }
        EXPECT_EQ(laid, inPlace) << "light " << c.light;
    }
}

TEST_F(MidnightKeyButtonTest, ReleaseFadesOutUnlessReduceMotion)
{
    MidnightKeyButton key("Talk", "waveform", {false, false, MidnightTone::program, true});
    key.resize(120, 44);
    QTest::mousePress(&key, Qt::LeftButton, {}, QPoint(60, 22));
    ASSERT_TRUE(QTest::qWaitFor([&] { return key.pressLevel() >= 1; }, 10000)); // the 0.08 s light-up
    QTest::mouseRelease(&key, Qt::LeftButton, {}, QPoint(60, 22));
    // The 0.7 s fade has only begun: the outline is still near the lit colour, not #303A4B.
    const QColor now = outlineAt(key);
    EXPECT_GT(test::channelDistance(now, QColor(0x30, 0x3A, 0x4B)), 40);
}

TEST_F(MidnightKeyButtonTest, DisabledKeyIsDrawnAtPointFortyFive)
{
    const QColor backdrop(200, 40, 120);
    MidnightKeyButton enabled("End share", "", {false, false, MidnightTone::program, false});
    enabled.resize(140, 54);
    MidnightKeyButton disabled("End share", "", {false, false, MidnightTone::program, false});
    disabled.resize(140, 54);
    disabled.setEnabled(false);
    const QColor on = outlineAt(enabled, backdrop);
    const QColor off = outlineAt(disabled, backdrop);
    EXPECT_NEAR(off.red(), 0.45 * on.red() + 0.55 * backdrop.red(), 3);
    EXPECT_NEAR(off.green(), 0.45 * on.green() + 0.55 * backdrop.green(), 3);
    EXPECT_NEAR(off.blue(), 0.45 * on.blue() + 0.55 * backdrop.blue(), 3);
    // A disabled key ignores clicks.
    int clicks = 0;
    QObject::connect(&disabled, &QAbstractButton::clicked, [&] { ++clicks; });
    QTest::mouseClick(&disabled, Qt::LeftButton);
    EXPECT_EQ(clicks, 0);
}

// A key keeps its drawn picture between changes: each change of what it shows must show.
TEST_F(MidnightKeyButtonTest, EveryChangeOfAKeyShowsAfterItWasDrawn)
{
    const struct {
        const char* change;
        std::function<void(MidnightKeyButton&)> apply;
    } changes[] = {
        {"label", [](MidnightKeyButton& k) { k.setText("Stop"); }},
        {"symbol", [](MidnightKeyButton& k) { k.setSymbol("stop.fill"); }},
        {"disabled", [](MidnightKeyButton& k) { k.setEnabled(false); }},
        {"lit", [](MidnightKeyButton& k) { k.setChosen(true); }},
        {"bright", [](MidnightKeyButton& k) { k.setKeyStyle({false, true, MidnightTone::warning, true}); }},
        {"size", [](MidnightKeyButton& k) { k.resize(160, 44); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.change);
        MidnightKeyButton key("Rec", "record.circle", {false, false, MidnightTone::program, true});
        key.setReduceMotion(true);
        key.resize(120, 44);
        const QImage before = test::renderOver(key);
        EXPECT_EQ(test::renderOver(key), before) << "the same key draws the same";
        c.apply(key);
        EXPECT_NE(test::renderOver(key), before);
    }
}

TEST_F(MidnightKeyButtonTest, MinimumSizes)
{
    MidnightKeyButton compact("", "xmark", {false, false, MidnightTone::selection, true});
    EXPECT_GE(compact.sizeHint().width(), 44);
    EXPECT_EQ(compact.sizeHint().height(), 44);
    MidnightKeyButton normal("Go", "", {false, false, MidnightTone::selection, false});
    EXPECT_GE(normal.sizeHint().width(), 44);
    EXPECT_EQ(normal.sizeHint().height(), 54);
}

TEST_F(MidnightKeyButtonTest, ChipIsUpperCaseAndALitChipCarriesTheStrip)
{
    MidnightChip lit("on air", MidnightTone::signal, true);
    MidnightChip unlit("on air", MidnightTone::signal, false);
    EXPECT_EQ(lit.shownText(), "ON AIR");
    lit.resize(lit.sizeHint());
    unlit.resize(unlit.sizeHint());
    const QImage litImage = test::renderOver(lit);
    const QImage unlitImage = test::renderOver(unlit);
    const int cx = lit.width() / 2;
    // The strip's line lies along the top edge of a lit surface only.
    EXPECT_GT(qGreen(litImage.pixel(cx, 1)), qGreen(unlitImage.pixel(cx, 1)) + 40);
    test::saveScreenshot(litImage, "chip-lit");
    test::saveScreenshot(unlitImage, "chip-unlit");
}

// The mark's nine capsules: the tallest in the middle spans the mark's height, the outer ones
// leave its top clear; the gradient runs from violet at the top to blue at the bottom.
TEST_F(MidnightKeyButtonTest, BrandMark)
{
    QImage mark(32, 26, QImage::Format_ARGB32_Premultiplied);
    mark.fill(Qt::black);
    {
        QPainter p(&mark);
        MidnightBrand::drawMark(p, {32, 26});
    }
    // s = 32 / 724; the middle bar spans x 14.9..17.2 and the full height; the first bar is
    // 124 high, centred.
    EXPECT_GT(qBlue(mark.pixel(16, 2)), 150);
    EXPECT_GT(qBlue(mark.pixel(16, 22)), 150);
    EXPECT_GT(qRed(mark.pixel(16, 2)), qRed(mark.pixel(16, 22))); // violet over blue
    EXPECT_EQ(qBlue(mark.pixel(1, 2)), 0);
    EXPECT_GT(qBlue(mark.pixel(1, 12)), 150);
    MidnightBrand brand;
    brand.resize(brand.sizeHint());
    test::saveScreenshot(test::renderOver(brand), "brand");
    QImage big(brand.size() * 2, QImage::Format_ARGB32_Premultiplied);
    big.fill(QColor(7, 10, 16));
    {
        QPainter p(&big);
        p.scale(2, 2);
        brand.render(&p, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    test::saveScreenshot(big, "brand-2x");
}

// A key is never narrower than its whole label: at its minimum width, and in a row that a
// window's size limit squeezes, every label is drawn whole, never cut with an ellipsis.
TEST_F(MidnightKeyButtonTest, LabelsStayWholeAtTheMinimumWidth)
{
    struct Case {
        const char* text;
        const char* symbol;
    };
    const Case cases[] = {{"Talk", "waveform"}, {"Leave", "phone.down.fill"}, {"Live", ""},     {"Pressed", ""},
                          {"Off", ""},          {"Copied", "checkmark"},      {"End share", ""}, {"Share live link", "square.and.arrow.up"},
                          {"Choose screen or window", ""}};
    for (bool compact : {true, false}) {
        for (const Case& c : cases) {
            MidnightKeyButton key(c.text, c.symbol, {false, false, MidnightTone::selection, compact});
            key.resize(key.minimumSizeHint());
            EXPECT_EQ(key.shownLines().join('|').toStdString(), QString(c.text).toUpper().toStdString())
                << (compact ? "compact" : "normal");
            EXPECT_GE(key.width(), 44);
        }
    }
    // Seven keys in a row wider than the screen allows a window to grow by itself.
    for (bool compact : {true, false}) {
        QWidget row;
        auto* layout = new QHBoxLayout(&row);
        std::vector<MidnightKeyButton*> keys;
        for (const Case& c : cases) {
            keys.push_back(new MidnightKeyButton(c.text, c.symbol, {false, false, MidnightTone::program, compact}, &row));
            layout->addWidget(keys.back());
        }
        row.adjustSize();
        for (MidnightKeyButton* key : keys)
            EXPECT_EQ(key->shownLines().join('|').toStdString(), key->text().toUpper().toStdString())
                << (compact ? "compact" : "normal");
    }
}

// A row of keys in every state, compact and normal, for a person to look at.
TEST_F(MidnightKeyButtonTest, ScreenshotsOfKeyStatesAtTwoSizes)
{
    for (bool compact : {true, false}) {
        QWidget row;
        auto* layout = new QHBoxLayout(&row);
        layout->setContentsMargins(16, 16, 16, 16);
        layout->setSpacing(8);
        row.setAutoFillBackground(true);
        QPalette palette;
        palette.setColor(QPalette::Window, QColor(7, 10, 16));
        row.setPalette(palette);
        auto add = [&](const char* text, const char* symbol, MidnightKeyStyle style) {
            style.compact = compact;
            auto* key = new MidnightKeyButton(text, symbol, style, &row);
            key->setReduceMotion(true);
            layout->addWidget(key);
            return key;
        };
        add("Talk", "waveform", {false, true, MidnightTone::selection, compact});
        add("", "mic.fill", {true, false, MidnightTone::program, compact});
        add("", "mic.slash.fill", {true, false, MidnightTone::warning, compact});
        add("Leave", "phone.down.fill", {false, false, MidnightTone::selection, compact});
        add("Live", "", {true, false, MidnightTone::signal, compact});
        add("Off", "", {false, false, MidnightTone::program, compact})->setEnabled(false);
        MidnightKeyButton* pressed = add("Pressed", "", {false, false, MidnightTone::program, compact});
        row.adjustSize();
        QTest::mousePress(pressed, Qt::LeftButton, {}, pressed->rect().center());
        test::saveScreenshot(test::settled(row).grab().toImage(), compact ? "keys-compact" : "keys-normal");
        QTest::mouseRelease(pressed, Qt::LeftButton, {}, pressed->rect().center());
    }
}

} // namespace
} // namespace velmora
