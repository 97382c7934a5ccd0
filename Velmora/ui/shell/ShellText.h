// Labels of the entry screens in the Midnight vocabulary: a text in a face, size, weight and
// colour, wrapping and never cut vertically. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

namespace velmora {

struct ShellText {
    /// A wrapping label; `family` empty: the system face.
    static QLabel* make(const QString& text, const QString& family, double pointSize, QFont::Weight weight,
                        QColor color, QWidget* parent = nullptr, bool monospaced = false);
    /// The face of titles ("D-DIN-Bold"), registered first.
    static QString titleFamily();
    /// The secondary (dimmed) text colour.
    static QColor secondary();
    static QColor primary();
};

} // namespace velmora
