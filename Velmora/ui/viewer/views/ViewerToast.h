// One chat line over the picture: the sender's initial on a blue disc, the sender's name on
// one line and the message on at most three, in a dark rounded frame at most 220 points wide.
// It lies over the video, so it is composed again for every picture: it draws once into a
// picture of its own and only copies that afterwards (its line never changes).
#pragma once

#include "Velmora/control/CameraViewerMessage.h"

#include <QImage>
#include <QWidget>

namespace velmora {

class ViewerToast : public QWidget {
public:
    static constexpr int maxWidth = 220;

    explicit ViewerToast(CameraViewerMessage message, QWidget* parent = nullptr);
    const CameraViewerMessage& message() const { return message_; }
    /// The message as drawn: cut after three lines.
    QStringList shownMessageLines() const;
    QString shownName() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintToast(QPainter& p) const;

    CameraViewerMessage message_;
    QImage drawn_; // the toast at its current size

};

} // namespace velmora
