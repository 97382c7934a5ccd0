// A frosted panel behind its child widgets: a translucent dark rounded rectangle with a
// hairline, over a blur of what lies behind it when the owner hands that picture in.
#pragma once

#include <QImage>
#include <QWidget>

namespace velmora {

class MidnightGlassPanel : public QWidget {
public:
    explicit MidnightGlassPanel(QWidget* parent = nullptr);

    /// What lies under the panel, at the panel's size; an empty image shows the tint alone.
    void setBehind(QImage behind);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage behind_;
};

} // namespace velmora
