#include "Velmora/ui/midnight/MidnightFonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>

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

} // namespace velmora
