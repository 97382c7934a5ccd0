// A one-line label that shortens its text in the middle to the width it is given (a feed's
// name, a LAN feed's detail line): both ends of a long path stay readable, and the label
// never asks for more room than a few characters.
#pragma once

#include <QLabel>

namespace velmora {

class ViewerElidedLabel : public QLabel {
public:
    ViewerElidedLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr);

    const QString& fullText() const { return full_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString full_;
};

} // namespace velmora
