// A small key-shaped label in a tone: the title verbatim in upper case, lit or not.
#pragma once

#include "Velmora/ui/midnight/MidnightTone.h"

#include <QWidget>

namespace velmora {

class MidnightChip : public QWidget {
public:
    MidnightChip(const QString& title, MidnightTone tone, bool lit, QWidget* parent = nullptr);

    QString shownText() const { return title_.toUpper(); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_;
    MidnightTone tone_;
    bool lit_;
};

} // namespace velmora
