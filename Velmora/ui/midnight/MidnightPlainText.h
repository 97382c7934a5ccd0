// Outside text on screen (peers' names, chat, feed and file names, error texts of servers)
// is drawn as the characters it holds, never read by Qt: a QLabel set to auto text takes what
// looks like markup as rich text (an <img> of a device file makes Qt read without end, a
// comment hides the app's own words around it), a tooltip does the same, and an "&" in a
// button's or menu item's text becomes a keyboard shortcut. Every place that shows such text
// goes through these.
//
// Main thread only (they touch widgets).
#pragma once

#include <QString>

class QAbstractButton;
class QLabel;
class QWidget;

namespace velmora {

/// Makes `label` show its text as plain text: no rich-text detection, no links opened.
void showPlainText(QLabel& label);
/// A new label showing `text` as plain text.
QLabel* plainTextLabel(const QString& text, QWidget* parent);
/// Sets a button's text without the shortcut Qt would take from an "&" in it; for buttons
/// that draw text() themselves (the Midnight keys, the toasts), where "&" is drawn as it is.
void setButtonTextWithoutShortcut(QAbstractButton& button, const QString& text);
/// Text for a QPushButton, QMenu item or QAction, which draw "&" as a shortcut mark: each "&"
/// doubled so it is shown as itself.
QString withShownAmpersands(const QString& text);
/// A tooltip that shows `text` as it is (Qt reads a tooltip that looks like markup as rich text).
QString plainToolTip(const QString& text);

} // namespace velmora
