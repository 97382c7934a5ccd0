// The viewer screen's fixed colours and text styles: the camera palette the screens share,
// the pale and muted texts, and the monospaced system face in the sizes the viewer uses.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include <string>

namespace velmora::viewerlook {

inline const QColor ink = QColor::fromRgbF(0.031f, 0.039f, 0.055f);
inline const QColor surface = QColor::fromRgbF(0.051f, 0.067f, 0.09f);
inline const QColor raised = QColor::fromRgbF(0.102f, 0.125f, 0.188f);
inline const QColor muted = QColor::fromRgbF(0.29f, 0.353f, 0.439f);
inline const QColor ready = QColor::fromRgbF(0.0f, 0.902f, 0.463f);
inline const QColor amber = QColor::fromRgbF(1.0f, 0.671f, 0.0f);
inline const QColor pale = QColor::fromRgbF(0.784f, 0.831f, 0.91f);

/// The monospaced system face at `pixelSize`, bold or semibold when asked, with `kerning` points
/// of extra letter spacing.
QFont mono(int pixelSize, QFont::Weight weight = QFont::Normal, double kerning = 0);
/// The rounded system face (toasts).
QFont rounded(int pixelSize, QFont::Weight weight);
/// A label in `font` and `color` (wrapping when asked).
QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent, bool wrap = false);
void setTextColor(QWidget* widget, const QColor& color);
inline QString qs(const std::string& text) { return QString::fromStdString(text); }

} // namespace velmora::viewerlook
