// Outside text in the widget kit: labels, keys and tooltips draw a hostile name as the
// characters it holds (no markup, no image loaded, no shortcut taken from "&").
#include "Velmora/ui/midnight/MidnightChoiceMenu.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSegments.h"
#include "Velmora/ui/midnight/MidnightShareSheet.h"
#include "Velmora/ui/midnight/SettingsRow.h"
#include "tests/ui/midnight/HostileText.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace velmora {
namespace {

TEST(MidnightPlainText, HostileNamesAreDrawnAsText)
{
    test::ensureMidnightApplication();
    for (const auto& name : test::hostileNames()) {
        SCOPED_TRACE(name.what);
        const QString text = test::cleanedName(name.text);

        QWidget window;
        window.resize(420, 200);
        auto* label = plainTextLabel(text, &window);
        test::expectDrawnAsText(*label, text);

        // A key draws its label itself: the "&" is drawn, and no shortcut is taken from it.
        auto* key = new MidnightKeyButton(text, "", {}, &window);
        key->setGeometry(0, 60, 400, 44);
        EXPECT_EQ(key->text(), text);
        EXPECT_TRUE(key->shortcut().isEmpty());
        key->setText(text + " 2");
        EXPECT_TRUE(key->shortcut().isEmpty()) << "nor from a later text";
        QSignalSpy clicked(key, &QAbstractButton::clicked);

        // A QPushButton shows a doubled "&" as one.
        auto* push = new QPushButton(withShownAmpersands(text), &window);
        push->setGeometry(0, 120, 400, 30);
        EXPECT_TRUE(push->shortcut().isEmpty() || !text.contains('&'));
        EXPECT_EQ(push->text().replace("&&", "&"), text);

        EXPECT_EQ(test::toolTipShows(plainToolTip(text)), text);

        window.show();
        QTest::keyClick(&window, Qt::Key_J, Qt::AltModifier);
        EXPECT_EQ(clicked.count(), 0) << "Alt+J clicks no key";
        // Drawing it finishes (rich text would read /dev/zero without end).
        const QImage image = test::renderOver(window);
        EXPECT_FALSE(image.isNull());
        if (std::string(name.what) == "markup and a comment") test::saveScreenshot(image, "hostile-name");
    }
}

// The kit's own captions (a choice menu's, a segment row's, a settings group's title, the share
// sheet's message) are plain text too: a caption is made from whatever title its caller
// passes, and one read as auto text would take markup in it as rich text.
TEST(MidnightPlainText, KitCaptionsShowTheirTitleAsText)
{
    test::ensureMidnightApplication();
    struct Case {
        const char* what;
        std::function<QWidget*(const QString& title, QWidget* parent)> make;
    };
    const std::vector<Case> cases{
        {"choice menu", [](const QString& t, QWidget* p) { return new MidnightChoiceMenu(t, {t}, false, [](int) {}, p); }},
        {"segments", [](const QString& t, QWidget* p) { return new MidnightSegments(t, {"One", "Two"}, [](int) {}, p); }},
        {"settings group", [](const QString& t, QWidget* p) { return new SettingsGroup(t, t, p); }},
        {"share sheet", [](const QString& t, QWidget* p) {
             return new MidnightShareSheet(t, QUrl("https://example.com/w"), false, [] {}, [](const QUrl&) { return QString(); }, p);
         }},
    };
    for (const auto& name : test::hostileNames()) {
        SCOPED_TRACE(name.what);
        const QString text = test::cleanedName(name.text);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            QWidget window;
            window.resize(600, 400);
            QWidget* widget = c.make(text, &window);
            window.show();
            QApplication::processEvents();
            test::expectNothingInterpreted(*widget);
            // Drawing it finishes (rich text would read /dev/zero without end).
            EXPECT_FALSE(test::renderOver(window).isNull());
        }
    }
}

} // namespace
} // namespace velmora
