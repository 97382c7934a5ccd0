#include "Velmora/ui/midnight/MidnightFonts.h"

#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QFont>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace velmora {

std::vector<std::string> registerMidnightFontFiles(
    const std::function<std::optional<std::string>(const std::string& name)>& locate,
    const std::function<void(const std::string& name, const std::string& file)>& install)
{
    std::vector<std::string> found;
    for (const std::string name : {midnightDigitsFont, midnightBrandFont}) {
        const std::optional<std::string> file = locate(name);
        if (!file)
            continue;
        install(name, *file);
        found.push_back(name);
    }
    return found;
}

std::optional<std::string> locateMidnightFont(const std::string& name)
{
    std::error_code error;
    if (const char* dir = std::getenv("VELMORA_FONT_DIR"); dir && *dir) {
        const std::filesystem::path packaged = std::filesystem::path(dir) / (name + ".ttf");
        if (std::filesystem::exists(packaged, error))
            return packaged.string();
    }
    // fonts-opendin ships one weight; the bold name gets it drawn bold by Qt.
    const std::filesystem::path debian = "/usr/share/fonts/truetype/opendin/OSP-DIN.ttf";
    if (std::filesystem::exists(debian, error))
        return debian.string();
    return std::nullopt;
}

namespace {

std::atomic<int> passes{0};

void installWithQt(const std::string& name, const std::string& file)
{
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file));
    if (id < 0)
        return; // a failed registration is silent: the name then draws in the fallback face
    const QStringList families = QFontDatabase::applicationFontFamilies(id);
    if (!families.isEmpty() && families.front() != QString::fromStdString(name))
        QFont::insertSubstitution(QString::fromStdString(name), families.front());
}

} // namespace

int registerMidnightFonts()
{
    static const bool once = [] {
        registerMidnightFontFiles(locateMidnightFont, installWithQt);
        passes.fetch_add(1);
        return true;
    }();
    (void)once;
    return passes.load();
}

QFont midnightTitleFont(double pixelSize)
{
    registerMidnightFonts();
    QFont font(QString::fromUtf8(midnightBrandFont));
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(pixelSize))));
    font.setWeight(QFont::Bold);
    return font;
}

namespace {

// One step of the warm-up: a face at a size, drawn once into a scrap picture.
struct FontWarmStep {
    std::function<QFont()> font;
    QString text;
};

std::vector<FontWarmStep> fontWarmSteps()
{
    std::vector<FontWarmStep> steps;
    const QString symbols = QString::fromStdString(materialIconName("mic.fill"));
    // Symbols: settings rows, tone keys, compact and normal keys, sheets' icons, overlays.
    for (int size : {13, 16, 19, 20, 22, 32})
        steps.push_back({[size] { return midnightSymbolFont(size); }, symbols});
    steps.push_back({[] {
                         registerMidnightFonts();
                         QFont digits(QString::fromUtf8(midnightDigitsFont));
                         digits.setPointSizeF(32);
                         return digits;
                     },
                     "0123456789"});
    steps.push_back({[] { return midnightTitleFont(28); }, "KIVO"});
    for (int size : {12, 13, 15}) steps.push_back({[size] { return midnightTextFont(size, QFont::Medium); }, "Camera"});
    for (int size : {10, 12}) steps.push_back({[size] { return midnightMonoFont(size); }, "LIVE 00:00"});
    return steps;
}

int warmStepsDone = 0; // GUI thread only

void runFontWarmStep(std::shared_ptr<std::vector<FontWarmStep>> steps, std::size_t index)
{
    if (index >= steps->size()) return;
    {
        QImage scrap(64, 64, QImage::Format_ARGB32_Premultiplied);
        scrap.fill(Qt::transparent);
        QPainter p(&scrap);
        p.setFont((*steps)[index].font());
        p.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter, (*steps)[index].text);
    }
    ++warmStepsDone;
    QTimer::singleShot(0, [steps, index] { runFontWarmStep(steps, index + 1); });
}

} // namespace

void warmMidnightFonts()
{
    static bool started = false;
    if (started) return;
    started = true;
    auto steps = std::make_shared<std::vector<FontWarmStep>>(fontWarmSteps());
    QTimer::singleShot(0, [steps] { runFontWarmStep(steps, 0); });
}

int midnightFontWarmStepsDone() { return warmStepsDone; }

int midnightFontWarmSteps() { return static_cast<int>(fontWarmSteps().size()); }

} // namespace velmora
