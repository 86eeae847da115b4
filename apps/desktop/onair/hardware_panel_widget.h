#pragma once

// The framed module plate behind each group of console controls, and the coloured glow around
// a monitor picture.

#include <QColor>
#include <QWidget>

class QPainter;
class QRectF;

class HardwarePanelWidget : public QWidget {
public:
    explicit HardwarePanelWidget(QWidget* parent = nullptr);

    // 1 splits the face into two panes with a divider; hosts set it right after construction.
    int divided = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};

namespace tavrin {

// Paints the glow in a ring outside rect only, so the picture itself is never covered.
void drawMonitorNeonOutline(QPainter& painter, const QRectF& rect, QColor colour);

}  // namespace tavrin
