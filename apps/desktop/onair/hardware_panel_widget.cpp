/*
 * Paints the plate behind a group of controls and, as a separate helper, the glow around a monitor
 * picture. The plate is built in layers from back to front on each repaint: shadow, framed plate,
 * divider if wanted, then the panes. Without the hardware look it is a plain rounded box in
 * palette colours.
 */
#include "onair/hardware_panel_widget.h"

#include "frame/ui_scale.h"
#include "onair/console_look.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

HardwarePanelWidget::HardwarePanelWidget(QWidget* parent) : QWidget(parent) {}

void HardwarePanelWidget::paintEvent(QPaintEvent*) {
    using tavrin::scalePx;
    const double scale = tavrin::uiScale();
    // A pen stroke lies half on each side of its path, so the outline is drawn half a pen width
    // inside the widget to keep the border from being cut off.
    const double h = scale / 2;
    const QRectF outer(h, h, width() - 2 * h, height() - 2 * h);
    const int radius = scalePx(5);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // The plain look ignores `divided` and returns before any of the hardware layers.
    if (!tavrin::consoleHardwareLook()) {
        painter.setPen(QPen(palette().color(QPalette::Mid), scale));
        painter.setBrush(palette().color(QPalette::Base));
        painter.drawRoundedRect(outer, radius, radius);
        return;
    }

    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 150));
    painter.drawRoundedRect(outer.translated(0, scalePx(2)), radius, radius);

    QLinearGradient plate(0, outer.top(), 0, outer.bottom());
    plate.setColorAt(0, QColor("#43535a"));
    plate.setColorAt(0.03, QColor("#263940"));
    plate.setColorAt(0.14, QColor("#1b3038"));
    plate.setColorAt(0.17, QColor("#10171b"));
    plate.setColorAt(1, QColor("#090c0f"));
    painter.setPen(QPen(QColor("#68757a"), scale));
    painter.setBrush(plate);
    painter.drawRoundedRect(outer, radius, radius);

    const int inset = scalePx(3);
    const QRectF face = outer.adjusted(inset, inset, -inset, -inset);
    QList<QRectF> panes;
    // The panes stop g short of the centre on each side and the divider fills the gap. For a face
    // from 0 to 200 and g of 2 they span 0 to 98 and 102 to 200.
    if (divided == 1) {
        const double c = face.center().x();
        const int g = scalePx(2);
        panes << QRectF(QPointF(face.left(), face.top()), QPointF(c - g, face.bottom()))
              << QRectF(QPointF(c + g, face.top()), QPointF(face.right(), face.bottom()));
        QLinearGradient divider(c - g, 0, c + g, 0);
        divider.setColorAt(0, QColor("#080b0d"));
        divider.setColorAt(0.45, QColor("#536168"));
        divider.setColorAt(0.55, QColor("#1b2327"));
        divider.setColorAt(1, QColor("#050708"));
        painter.setPen(Qt::NoPen);
        painter.setBrush(divider);
        painter.drawRect(QRectF(QPointF(c - g, face.top()), QPointF(c + g, face.bottom())));
    } else {
        panes << face;
    }
    // Drawn after the divider, so the pane borders overlap its edges and leave no seam.
    for (const QRectF& pane : std::as_const(panes)) {
        QLinearGradient fill(0, pane.top(), 0, pane.bottom());
        fill.setColorAt(0, QColor("#17272d"));
        fill.setColorAt(1, QColor("#080d10"));
        painter.setPen(QPen(QColor("#26343a"), scale));
        painter.setBrush(fill);
        painter.drawRoundedRect(pane, scalePx(2), scalePx(2));
    }
}

namespace tavrin {

// The colour is taken by value because its alpha is changed for each stroke.
void drawMonitorNeonOutline(QPainter& painter, const QRectF& rect, QColor colour) {
    const int s = scalePx(6);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    QPainterPath ring;
    ring.addRect(rect.adjusted(-2 * s, -2 * s, 2 * s, 2 * s));
    QPainterPath picture;
    picture.addRect(rect);
    // Intersecting keeps a clip the caller has already set; the ring only narrows it further.
    painter.setClipPath(ring.subtracted(picture), Qt::IntersectClip);
    static constexpr struct {
        double width;
        double alpha;
    } kStrokes[] = {{12, 0.025}, {10, 0.035}, {8, 0.05}, {6, 0.075},
                    {4, 0.11},   {2.5, 0.18}, {1, 0.28}};
    const int corner = scalePx(3);
    // Goes from wide and faint to narrow and strong, so the layers add up towards the edge of the
    // picture. Half of each stroke falls inside the picture and is clipped. With s at 6 the widest
    // is 14.4, so 7.2 shows, well within the ring's 12.
    for (const auto& stroke : kStrokes) {
        colour.setAlphaF(stroke.alpha);
        painter.setPen(QPen(colour, stroke.width * s / 5.0));
        painter.drawRoundedRect(rect, corner, corner);
    }
    painter.restore();
}

}  // namespace tavrin
