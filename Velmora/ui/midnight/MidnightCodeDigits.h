// The share code's digits as both code cards draw them: the code grouped "123 456", in the DIN
// digits face at the card's size, on one line; too wide for its room it shrinks, to no less
// than 70 % of that size, and only then is cut with an ellipsis.
#pragma once

#include <QFont>
#include <QRectF>
#include <QString>

class QPainter;

namespace velmora {

class MidnightCodeDigits {
public:
    /// `code` as given (raw), drawn at `pixelSize` when it fits.
    MidnightCodeDigits(const QString& code, double pixelSize);

    /// The code as shown: six characters grouped by three, any other code unchanged.
    const QString& shown() const { return shown_; }
    /// The digits' face at `pixelSize` (registers the two faces first).
    static QFont font(double pixelSize);
    /// The line height at the full size: the room the digits take in a card.
    double lineHeight() const;
    /// The width of the digits at the full size.
    double naturalWidth() const;
    /// The size the digits are drawn at in `width`.
    double fittedSize(double width) const;
    /// Draws the digits centred in `rect`, in the current pen.
    void paint(QPainter& painter, const QRectF& rect) const;

    static constexpr double minimumScale = 0.7;

private:
    QString shown_;
    double pixelSize_;
};

} // namespace velmora
