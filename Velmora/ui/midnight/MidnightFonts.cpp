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

// One step of the warm-up: a face at a size, drawn once into a scrap picture.
struct FontWarmStep {
    std::function<QFont()> font;
    QString text;
};

std::vector<FontWarmStep> fontWarmSteps()
{
    std::vector<FontWarmStep> steps;
    // Registering a face file empties Qt's cache of loaded faces, so both registrations come
    // first, in one step, and that step draws in the application's own face (labels that set
    // none).
    steps.push_back({[] {
                         registerMidnightFonts();
                         (void)midnightSymbolFont(16);
                         return QApplication::font();
                     },
                     "Camera"});
    // What the first screens draw comes next: a watch link opens the app on the join sheet, whose
    // code cells paint before the later turns run. The cells' digits, the live share code's
    // digits, then the labels of the entry screen's keys (normal and compact).
    steps.push_back({[] {
                         QFont digits(QString::fromUtf8(midnightDigitsFont));
                         digits.setPointSizeF(32);
                         return digits;
                     },
                     "0123456789"});
    steps.push_back({[] {
                         QFont digits(QString::fromUtf8(midnightDigitsFont));
                         digits.setPixelSize(46);
                         return digits;
                     },
                     "0123456789"});
    for (int size : {12, 10}) steps.push_back({[size] { return midnightMonoFont(size, 1.3); }, "LIVE 00:00 CONNECT"});
    const QString symbols = QString::fromStdString(materialIconName("mic.fill"));
    // Symbols: settings rows, tone keys, compact and normal keys, sheets' icons, overlays.
    for (int size : {13, 15, 16, 19, 20, 22, 28, 32})
        steps.push_back({[size] { return midnightSymbolFont(size); }, symbols});
    steps.push_back({[] { return midnightTitleFont(28); }, "KIVO"});
    for (int size : {12, 13, 14, 15}) steps.push_back({[size] { return midnightTextFont(size, QFont::Medium); }, "Camera"});
    // The camera screen's notices and the message sheet's fields and title.
    for (int size : {11, 14}) steps.push_back({[size] { return midnightTextFont(size); }, "Your name"});
    steps.push_back({[] { return midnightTextFont(17, QFont::DemiBold); }, "Message"});
    return steps;
}

int warmStepsDone = 0; // GUI thread only, the look's own warm-up

} // namespace

void warmMidnightFonts()
{
    static bool started = false;
    if (started) return;
    started = true;
    std::vector<std::function<QFont()>> faces;
    std::vector<QString> texts;
    for (FontWarmStep& step : fontWarmSteps()) {
        faces.push_back(std::move(step.font));
        texts.push_back(std::move(step.text));
    }
    warmFontsAhead(std::move(faces), std::move(texts), std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                   [] { ++warmStepsDone; });
}

void warmFontsAhead(std::vector<std::function<QFont()>> faces, std::vector<QString> texts,
                    std::chrono::milliseconds delay, std::chrono::milliseconds interval, std::function<void()> stepDone)
{
    struct Chain {
        std::vector<std::function<QFont()>> faces;
        std::vector<QString> texts;
        std::chrono::milliseconds interval;
        std::function<void()> stepDone;
        std::size_t next = 0;
    };
    auto chain = std::make_shared<Chain>(Chain{std::move(faces), std::move(texts), interval, std::move(stepDone)});
    auto step = std::make_shared<std::function<void()>>();
    *step = [chain, step] {
        if (chain->next >= chain->faces.size()) {
            *step = nullptr; // lets the chain go
            return;
        }
        const std::size_t index = chain->next++;
        {
            // Drawn once into a scrap picture: the face's file is read, its glyphs shaped and drawn.
            QImage scrap(64, 64, QImage::Format_ARGB32_Premultiplied);
            scrap.fill(Qt::transparent);
            QPainter p(&scrap);
            p.setFont(chain->faces[index]());
            p.drawText(QRect(0, 0, 64, 64), Qt::AlignCenter,
                       chain->texts.size() == 1 ? chain->texts.front() : chain->texts[index]);
        }
        if (chain->stepDone) chain->stepDone();
        QTimer::singleShot(chain->interval, qApp, *step);
    };
    QTimer::singleShot(delay, qApp, *step);
}

int midnightFontWarmStepsDone() { return warmStepsDone; }

int midnightFontWarmSteps() { return static_cast<int>(fontWarmSteps().size()); }

} // namespace velmora
