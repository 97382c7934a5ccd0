// The viewer screen's fixed colours and text styles: the camera palette the screens share,
// the pale and muted texts, and the monospaced system face in the sizes the viewer uses.
#pragma once

#include "Velmora/ui/midnight/CameraPalette.h"
#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include <string>
#include <vector>

namespace velmora::viewerlook {

inline const QColor ink = qColor(CameraPalette::ink());
inline const QColor surface = qColor(CameraPalette::surface());
inline const QColor raised = qColor(CameraPalette::raised());
inline const QColor muted = qColor(CameraPalette::muted());
inline const QColor ready = qColor(CameraPalette::ready());
inline const QColor amber = qColor(CameraPalette::warning());
inline const QColor pale = QColor::fromRgbF(0.784f, 0.831f, 0.91f);

/// The monospaced system face at `pixelSize`, bold or semibold when asked, with `kerning` points
/// of extra letter spacing.
QFont mono(int pixelSize, QFont::Weight weight = QFont::Normal, double kerning = 0);
/// The rounded system face (toasts).
QFont rounded(int pixelSize, QFont::Weight weight);
/// Every face and size the viewer's widgets and keys draw text with: loading a face is slow
/// the first time (font files, shaping tables), so the app loads these ahead (WatchScreen::warmUp).
std::vector<QFont> fonts();
/// A label in `font` and `color` (wrapping when asked).
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap = false);
void setTextColor(QWidget* widget, const QColor& color);
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace velmora::viewerlook
