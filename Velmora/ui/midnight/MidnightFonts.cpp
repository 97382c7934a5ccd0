#include "Velmora/ui/midnight/MidnightFonts.h"

#include "Velmora/ui/midnight/FontWarmUp.h"
#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QFont>
#include <QFontDatabase>
#include <QString>
#include <QStringList>
#include <QApplication>
#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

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

// One face of the warm-up: a face at a size and the text drawn with it.
struct FontWarmStep {
    QFont font;
    QString text;
};

std::vector<FontWarmStep> fontWarmSteps()
{
    // Registering a face file empties Qt's cache of loaded faces, so both registrations come
    // before any face is made; the application's own face (labels that set none) leads.
    registerMidnightFonts();
    const QString symbols = QString::fromStdString(materialIconName("mic.fill"));
    (void)midnightSymbolFont(16);
    std::vector<FontWarmStep> steps;
    steps.push_back({QApplication::font(), "Camera"});
    // What the first screens draw comes next: a watch link opens the app on the join sheet, whose
    // code cells paint before the later turns run. The cells' digits, the live share code's
    // digits, then the labels of the entry screen's keys (normal and compact).
    QFont cells(QString::fromUtf8(midnightDigitsFont));
    cells.setPointSizeF(32);
    steps.push_back({cells, "0123456789"});
    QFont liveCode(QString::fromUtf8(midnightDigitsFont));
    liveCode.setPixelSize(46);
    steps.push_back({liveCode, "0123456789"});
    for (int size : {12, 10}) steps.push_back({midnightMonoFont(size, 1.3), "LIVE 00:00 CONNECT"});
    // The brand word the entry screens show, its letters where the brand draws them.
    steps.push_back({MidnightBrand::wordFont(), MidnightBrand::word()});
    // Symbols: settings rows, tone keys, compact and normal keys, sheets' icons, overlays.
    for (int size : {13, 15, 16, 19, 20, 22, 28, 32}) steps.push_back({midnightSymbolFont(size), symbols});
    steps.push_back({midnightTitleFont(28), "KIVO"});
    for (int size : {12, 13, 14, 15}) steps.push_back({midnightTextFont(size, QFont::Medium), "Camera"});
    // The camera screen's notices and the message sheet's fields and title.
    for (int size : {11, 14}) steps.push_back({midnightTextFont(size), "Your name"});
    steps.push_back({midnightTextFont(17, QFont::DemiBold), "Message"});
    return steps;
}

int warmStepsDone = 0; // GUI thread only, the look's own warm-up
int warmStepCount = 0; // GUI thread only, once the warm-up is made

} // namespace

void warmMidnightFonts()
{
    static bool started = false;
    if (started) return;
    started = true;
    std::vector<QFont> faces;
    std::vector<QString> texts;
    for (FontWarmStep& step : fontWarmSteps()) {
        faces.push_back(std::move(step.font));
        texts.push_back(std::move(step.text));
    }
    warmStepCount = static_cast<int>(faces.size());
    FontWarmUp::shared().add(std::move(faces), std::move(texts), std::chrono::milliseconds(0),
                             std::chrono::milliseconds(0), [] { ++warmStepsDone; });
}

void warmFontsAhead(std::vector<std::function<QFont()>> faces, std::vector<QString> texts,
                    std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> stepDone)
{
    std::vector<QFont> made;
    made.reserve(faces.size());
    for (const auto& face : faces) made.push_back(face());
    FontWarmUp::shared().add(std::move(made), std::move(texts), delay, interval, std::move(stepDone));
}

int midnightFontWarmStepsDone() { return warmStepsDone; }

int midnightFontWarmSteps()
{
    if (warmStepCount == 0) warmStepCount = static_cast<int>(fontWarmSteps().size());
    return warmStepCount;
}

} // namespace velmora
