/*
 * Builds the fonts and labels the viewer's widgets share. mono() and rounded() turn a pixel size
 * and weight into a font, label() joins a font and a colour in a plain-text label, and fonts()
 * lists the combinations to load ahead. That list is written by hand, so a size or weight newly
 * used by a widget has to be added to it as well.
 */
#include "Velmora/ui/viewer/views/ViewerLook.h"

#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"

#include <QFontDatabase>
#include <QPalette>

#include <initializer_list>
#include <utility>

namespace velmora::viewerlook {

QFont mono(int pixelSize, QFont::Weight weight, double kerning)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    if (kerning != 0) font.setLetterSpacing(QFont::AbsoluteSpacing, kerning);
    return font;
}

QFont rounded(int pixelSize, QFont::Weight weight)
{
    // Starts from the application's default font; only size and weight are set.
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

std::vector<QFont> fonts()
{
    // First what the first build of a viewer draws before the later turns: the chat entry's
    // field and the live badge's letters.
    std::vector<QFont> all{mono(13), midnightMonoFont(10, 1.5)};
    // Normal weight at 13 is left out here because it already leads the list.
    for (const auto& [size, weight] : std::initializer_list<std::pair<int, QFont::Weight>>{
             {8, QFont::Bold}, {9, QFont::Normal}, {9, QFont::Bold}, {10, QFont::Normal}, {11, QFont::Bold},
             {12, QFont::Normal}, {12, QFont::Bold}, {13, QFont::DemiBold}, {13, QFont::Bold},
             {16, QFont::Medium}})
        all.push_back(mono(size, weight));
    for (const auto& [size, weight] : std::initializer_list<std::pair<int, QFont::Weight>>{
             {11, QFont::Bold}, {11, QFont::Black}, {12, QFont::Normal}, {12, QFont::Medium}, {13, QFont::Medium},
             {14, QFont::Normal}, {15, QFont::Normal}, {15, QFont::Bold}})
        all.push_back(rounded(size, weight));
    // The keys: their labels (compact, above, and full) and symbols, the open-voice key's note and
    // caption, the session overlay's symbol and title.
    for (int size : {9, 12}) all.push_back(midnightMonoFont(size));
    all.push_back(midnightTextFont(11));
    for (int size : {16, 19, 32}) all.push_back(midnightSymbolFont(size));
    // The title's font is asked for by family name, so the fonts are registered before it is
    // built.
    registerMidnightFonts();
    QFont title(midnightBrandFont);
    title.setPixelSize(28);
    all.push_back(title);
    // 27 fonts in all: 2 first, 10 mono, 8 rounded, 2 key labels, 1 text, 3 symbols, 1 title.
    return all;
}

void setTextColor(QWidget* widget, const QColor& color)
{
    // Which role colours the text depends on the widget: labels use WindowText, edit fields Text,
    // buttons ButtonText. The rest of the palette is kept.
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    palette.setColor(QPalette::ButtonText, color);
    widget->setPalette(palette);
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap)
{
    auto* l = plainTextLabel(text, parent);
    l->setFont(font);
    setTextColor(l, color);
    l->setWordWrap(wrap);
    return l;
}

} // namespace velmora::viewerlook
