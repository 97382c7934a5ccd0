// The large read-only share-code card: "SHARE CODE", the code grouped "123 456" in the DIN
// digits face, and a subtitle.
#pragma once

#include "Velmora/ui/midnight/MidnightCodeDigits.h"

#include <QWidget>

namespace velmora {

class MidnightCodeCard : public QWidget {
public:
    MidnightCodeCard(const QString& code, const QString& subtitle, QWidget* parent = nullptr);

    QString displayCode() const;
    /// Where the digits are drawn, and at which size (48, shrunk to no less than 70 % to fit).
    QRectF digitsRect() const;
    double digitsSize() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString code_;
    QString subtitle_;
    MidnightCodeDigits digits_;
};

} // namespace velmora
