/*
 * Switches off Qt's reading of markup and "&" by the means each widget kind offers: a label's text
 * format, a button's shortcut, or escapes in the string itself.
 */
#include "Velmora/ui/midnight/MidnightPlainText.h"

#include <QAbstractButton>
#include <QKeySequence>
#include <QLabel>
#include <QTextDocument>

namespace velmora {

void showPlainText(QLabel& label)
{
    label.setTextFormat(Qt::PlainText);
    label.setOpenExternalLinks(false);
    label.setTextInteractionFlags(Qt::NoTextInteraction);
}

QLabel* plainTextLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(parent);
    showPlainText(*label);
    label->setText(text);
    return label;
}

void setButtonTextWithoutShortcut(QAbstractButton& button, const QString& text)
{
    button.setText(text);
    // setText() grabs the mnemonic of an "&" in the text; none of our keys has one.
    button.setShortcut(QKeySequence());
}

QString withShownAmpersands(const QString& text)
{
    QString shown = text;
    // "R&D" becomes "R&&D"; a second pass would double it again.
    return shown.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString plainToolTip(const QString& text)
{
    // Empty text means no tooltip; converted, it would become an empty paragraph.
    if (text.isEmpty()) return text;
    return Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal);
}

} // namespace velmora
