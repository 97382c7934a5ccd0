// The small progress indicator the entry screen's keys show in place of their label while a
// share creation or a join runs: an arc turning once a second, tinted with the key's ink.
//
// Main thread only.
#pragma once

#include <QColor>
#include <QWidget>

class QTimer;

namespace velmora {

class ShellBusyIndicator : public QWidget {
public:
    static constexpr int diameter = 18;

    explicit ShellBusyIndicator(QColor tint, QWidget* parent = nullptr);
    /// Shown and turning, or hidden and still.
    void setBusy(bool busy);
    bool busy() const { return busy_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor tint_;
    QTimer* frames_;
    int angle_ = 0; // degrees, advanced each frame
    bool busy_ = false;
};

} // namespace velmora
