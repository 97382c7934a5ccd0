// One chat line over the picture: the sender's initial on a blue disc, the sender's name on
// one line and the message on at most three, in a dark rounded frame at most 220 points wide.
#pragma once

#include "Velmora/control/CameraViewerMessage.h"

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
    CameraViewerMessage message_;
};

} // namespace velmora
