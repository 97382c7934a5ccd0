#include "Velmora/ui/viewer/views/ViewerLook.h"

#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QFontDatabase>
#include <QPalette>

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
    QFont font;
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

void setTextColor(QWidget* widget, const QColor& color)
{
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
