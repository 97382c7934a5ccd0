// The two DIN faces: each registered on its own, once per process, and the share-code digits
// drawn in the registered face, not the fallback.

#include "Velmora/ui/midnight/MidnightCodeCard.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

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
    EXPECT_EQ(QFontInfo(MidnightCodeCard::digitsFont(48)).family(), "OSP-DIN");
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

} // namespace
} // namespace velmora
