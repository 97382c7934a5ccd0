// The app's two custom faces, "D-DIN" (share-code digits) and "D-DIN-Bold" (brand word),
// registered once per process for this process only. Debian's free DIN face stands in for both
// files; views keep asking for the two names and get it through a font substitution.
#pragma once

#include <QFont>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>


namespace velmora {

/// The names views ask for, in the order they are registered.
inline constexpr const char* midnightDigitsFont = "D-DIN";
inline constexpr const char* midnightBrandFont = "D-DIN-Bold";

/// One registration pass: for each name in order, `locate` gives its font file (none: the name
/// is skipped) and `install` registers that file under the name. A missing or failing file
/// leaves the other name registered. Returns the names whose file was found.
std::vector<std::string> registerMidnightFontFiles(
    const std::function<std::optional<std::string>(const std::string& name)>& locate,
    const std::function<void(const std::string& name, const std::string& file)>& install);

/// The process-wide, once-only registration with Qt's font database. Every view that draws
/// in one of the two names calls it before it makes the font; later calls do nothing. Needs a
/// QGuiApplication. Returns how many registration passes ran (1 after the first call).
int registerMidnightFonts();

/// The titles' face: "D-DIN-Bold" at a pixel size, asked for with the bold weight so that a
/// stand-in file of one weight (Debian's DIN) is drawn bold as the name promises. Registers
/// the fonts first.
QFont midnightTitleFont(double pixelSize);

/// Where a face's file is looked for: `$VELMORA_FONT_DIR/<name>.ttf` first (a packaged copy),
/// then Debian's DIN face.
std::optional<std::string> locateMidnightFont(const std::string& name);

/// Loads the look's faces ahead of their first paint, once the event loop turns after this
/// call: the symbol and DIN faces are registered at the call (a registration empties Qt's cache
/// of loaded faces), then each face (the application's, digits, key labels, the brand word,
/// symbols, titles, Inter) is loaded, shaped and drawn at the sizes keys, sheets, code cells and
/// the camera screen's labels and fields use, a piece a turn (see FontWarmUp) so that no turn
/// holds the window long. A first paint that finds a face not loaded reads, parses and shapes it
/// there, several milliseconds each. Needs a QGuiApplication; calls after the first do nothing.
void warmMidnightFonts();
/// Loads `faces` ahead of their first use, in the process's one warm-up (FontWarmUp): from
/// `delay` after Qt's shared font lists are asked for them, a piece of a face per turn of the
/// event loop, `interval` apart, each face drawn once with its text (`texts` holds one text for
/// all, or one per face). The faces are made at the call, so a face whose making registers a
/// file registers it there. `stepDone` runs after each face. Needs a QGuiApplication.
void warmFontsAhead(std::vector<std::function<QFont()>> faces, std::vector<QString> texts,
                    std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                    std::function<void()> stepDone = {});
/// How many of the look's faces the warm-up has taken (for tests), and how many it has.
int midnightFontWarmStepsDone();
int midnightFontWarmSteps();

} // namespace velmora
