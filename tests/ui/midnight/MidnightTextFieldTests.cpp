// The Midnight text field draws its rounded panel itself, a few rows at a time: on the painting
// thread alone (a style sheet's panel is one fill Qt's raster engine splits over its thread
// pool and waits for), and pixel for pixel as the style sheet it replaces drew it.

#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightTextField.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QLineEdit>

#include <gtest/gtest.h>

#include <string>

namespace velmora {
namespace {

class MidnightTextFieldTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }
};

QString rgba(const QColor& c) { return QString("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha()); }

// The field as a style sheet drew it before.
QString styleSheetOf(const MidnightTextField::Look& look)
{
    return QString("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: %4px;"
                   " padding: %5px %6px %7px %8px; }")
        .arg(rgba(look.fill), rgba(look.text), rgba(look.edge))
        .arg(look.radius)
        .arg(look.padding.top())
        .arg(look.padding.right())
        .arg(look.padding.bottom())
        .arg(look.padding.left());
}

// Something under the field that varies, so a blend done wrong shows.
QImage backdrop(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, qRgb((x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255));
    return image;
}

QImage drawn(QLineEdit& field)
{
    QImage image = backdrop(field.size());
    field.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

struct FieldCase {
    std::string name;
    MidnightTextField::Look look;
    int width;
    QString text; // none: the placeholder shows
    int pixelSize;
};

std::vector<FieldCase> fieldCases()
{
    const MidnightTextField::Look sheet{QColor(255, 255, 255, 18), QColor(255, 255, 255, 46), 8, QMargins(10, 7, 10, 7), Qt::white, QColor()};
    const MidnightTextField::Look pill{QColor(0, 0, 0, 150), QColor(255, 255, 255, 20), 14, QMargins(12, 9, 12, 9), QColor(220, 230, 245), QColor()};
    return {
        {"sheet name", sheet, 372, "Ana", 14},
        {"sheet placeholder", sheet, 372, "", 14},
        {"sheet narrow", sheet, 90, "A longer line than fits", 14},
        {"pill", pill, 240, "Hello there", 13},
        {"tall pill", pill, 300, "Hello", 40},
    };
}

TEST_F(MidnightTextFieldTest, ThePanelIsDrawnOnThePaintingThreadAsTheStyleSheetDrewIt)
{
    for (const FieldCase& c : fieldCases()) {
        SCOPED_TRACE(c.name);
        MidnightTextField field(c.look);
        QLineEdit styled;
        styled.setStyleSheet(styleSheetOf(c.look));
        for (QLineEdit* each : {static_cast<QLineEdit*>(&field), &styled}) {
            each->setFont(midnightTextFont(c.pixelSize));
            each->setPlaceholderText("Your name");
            each->setText(c.text);
            each->ensurePolished();
        }
        ASSERT_EQ(field.sizeHint(), styled.sizeHint()) << "the text sits elsewhere";
        for (QLineEdit* each : {static_cast<QLineEdit*>(&field), &styled}) each->resize(c.width, each->sizeHint().height());

        QImage ours;
        EXPECT_TRUE(test::paintsWithoutThePool([&] { ours = drawn(field); })) << "waited for Qt's thread pool";
        const QImage theirs = drawn(styled);
        EXPECT_EQ(ours, theirs) << "not the pixels of the style sheet's field";
        test::saveScreenshot(ours, "text-field-" + c.name);
    }
}

// The probe itself: the style sheet's field, as tall as the message sheet's, waits for the pool
// (were it not, the test above would prove nothing).
TEST_F(MidnightTextFieldTest, AStyleSheetsRoundedFieldWaitsForThePool)
{
    const FieldCase c = fieldCases().front();
    QLineEdit styled;
    styled.setStyleSheet(styleSheetOf(c.look));
    styled.setFont(midnightTextFont(c.pixelSize));
    styled.setText(c.text);
    styled.ensurePolished();
    styled.resize(c.width, styled.sizeHint().height());
    EXPECT_FALSE(test::paintsWithoutThePool([&] { (void)drawn(styled); }, std::chrono::seconds(1)));
}

} // namespace
} // namespace velmora
