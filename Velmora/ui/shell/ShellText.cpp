/*
 * Builds labels whose face, pixel size, weight and text colour are set on the widget itself, and
 * supplies the title face and the two text colours callers pass in.
 */
#include "Velmora/ui/shell/ShellText.h"

#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"

namespace velmora {

QLabel* ShellText::make(const QString& text, const QString& family, double pointSize, QFont::Weight weight,
                        QColor color, QWidget* parent, bool monospaced)
{
    auto* label = plainTextLabel(text, parent);
    QFont font = family.isEmpty() ? label->font() : QFont(family);
    // Replaces whatever family was passed. The style hint steers Qt to another fixed-width face if
    // this one is not installed.
    if (monospaced) font.setStyleHint(QFont::Monospace), font.setFamily("JetBrains Mono");
    // Pixel sizes are whole numbers, so 13.5 becomes 14.
    font.setPixelSize(qRound(pointSize)); // the sizes are design points, one pixel each
    font.setWeight(weight);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setWordWrap(true);
    return label;
}

QString ShellText::titleFamily()
{
    // Must come before the name is used, or Qt could substitute another face.
    registerMidnightFonts();
    return QString::fromUtf8(midnightBrandFont);
}

QColor ShellText::secondary() { return qColor(MidnightColor::secondaryText()); }

QColor ShellText::primary() { return qColor(MidnightColor::primaryText()); }

} // namespace velmora
