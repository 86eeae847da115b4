/*
 * Paints the metal look of the equaliser window and its knobs and handles the knob's mouse and
 * wheel input. Drags and wheel turns keep their fractions between events and reach the dial
 * through setValue, so its range and its valueChanged signal work as in any QDial. With the
 * hardware look off, both widgets keep the painting of their Qt base class.
 */
#include "onair/master_eq_window.h"

#include "frame/ui_scale.h"
#include "onair/console_look.h"

#include <QConicalGradient>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace tavrin {

namespace {

// Turns an angle measured clockwise from 12 o'clock into a point around the origin. Since y grows
// downwards the cosine is negated: 0 degrees is (0, -radius) and 90 is (radius, 0).
QPointF polar(double radius, double degrees) {
    const double a = degrees * M_PI / 180.0;
    return {radius * std::sin(a), -radius * std::cos(a)};
}

}  // namespace

void MasterEqWindow::paintEvent(QPaintEvent* event) {
    QDialog::paintEvent(event);
    if (!consoleHardwareLook())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int w = width();
    const int h = height();
    QLinearGradient panel(1, 1, w - 1, h - 1);
    panel.setColorAt(0, QColor("#343633"));
    panel.setColorAt(0.45, QColor("#222420"));
    panel.setColorAt(1, QColor("#151713"));
    painter.setPen(QPen(QColor("#77766a"), 1));
    painter.setBrush(panel);
    painter.drawRoundedRect(QRectF(QPointF(1, 1), QPointF(w - 1, h - 1)), 3, 3);

    painter.setPen(QPen(QColor(255, 255, 255, 5), 1));
    for (int y = 3; y < h - 2; y += 3)
        painter.drawLine(2, y, w - 3, y);

    // The four corner screws; their distance from the edges follows the UI scale, their size does
    // not.
    const int c = scalePx(7);
    for (const QPointF& centre :
         {QPointF(c, c), QPointF(w - c, c), QPointF(c, h - c), QPointF(w - c, h - c)}) {
        painter.setPen(QPen(QColor("#11120f"), 1));
        painter.setBrush(QColor("#77786e"));
        painter.drawEllipse(centre, 2.5, 2.5);
        painter.drawLine(centre + QPointF(-1.5, 1), centre + QPointF(1.5, -1));
    }
}

MasterEqDial::MasterEqDial(QWidget* parent) : QDial(parent) {}

// The press is not handed to QDial, which would turn the knob towards the pointer. It leaves the
// value alone and only notes where the drag starts.
void MasterEqDial::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    dragging_ = true;
    dragValue_ = value();
    lastDragY_ = event->position().y();
    setSliderDown(true);
    event->accept();
}

void MasterEqDial::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        event->ignore();
        return;
    }
    const double y = event->position().y();
    // Upward movement raises the value, one unit for each scalePx(8) pixels. The fraction is kept
    // between events: where that is 8, moving up 3 pixels adds 0.375 and changes nothing yet, and
    // 3 more reach 0.75, which rounds to one step.
    dragValue_ += (lastDragY_ - y) / scalePx(8);
    lastDragY_ = y;
    // Limiting the running value too lets the knob react at once when a drag past the end turns
    // back, with no overshoot to undo first.
    dragValue_ = std::clamp(dragValue_, double(minimum()), double(maximum()));
    setValue(static_cast<int>(std::lround(dragValue_)));
    event->accept();
}

void MasterEqDial::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !dragging_) {
        event->ignore();
        return;
    }
    dragging_ = false;
    setSliderDown(false);
    event->accept();
}

void MasterEqDial::wheelEvent(QWheelEvent* event) {
    // High-resolution wheels send fractions of a notch; they add up to whole steps.
    const int sum = event->angleDelta().y() + wheelRemainder_;
    // 120 units are one notch. Three events of 50 give no step, no step, then one step with 30
    // left over. The division cuts towards zero, so the remainder keeps its sign when turning
    // down.
    const int steps = sum / 120;
    wheelRemainder_ = sum - steps * 120;
    setValue(value() + steps * singleStep());
    // Keeps a drag in progress going from the new value instead of jumping back to the old one.
    dragValue_ = value();
    event->accept();
}

void MasterEqDial::paintEvent(QPaintEvent* event) {
    if (!consoleHardwareLook()) {
        QDial::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // From here the drawing uses a 64 by 64 square with its origin at the centre, whatever the
    // widget's size.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.scale(width() / 64.0, height() / 64.0);

    // 25 marks at 12.5 degrees cover -150 to 150, the sweep of the pointer. Every fourth is
    // longer, and mark 12, straight up, is highlighted as the middle.
    for (int i = 0; i <= 24; ++i) {
        const bool major = i % 4 == 0;
        const double angle = -150.0 + 12.5 * i;
        painter.setPen(QPen(QColor(i == 12 ? "#dfbc72" : "#a5a69b"), major ? 1.2 : 0.7));
        painter.drawLine(polar(major ? 25 : 27, angle), polar(30, angle));
    }

    painter.setPen(QPen(QColor("#080a08"), 2));
    painter.setBrush(QColor("#10120f"));
    painter.drawEllipse(QRectF(-23, -21.5, 46, 46));

    // QConicalGradient runs counter-clockwise from 3 o'clock; 40 degrees clockwise from 12
    // o'clock is 50 degrees in its measure.
    QConicalGradient body(0, 0, 50);
    body.setColorAt(0, QColor("#edece2"));
    body.setColorAt(0.22, QColor("#777b76"));
    body.setColorAt(0.46, QColor("#faf9ee"));
    body.setColorAt(0.7, QColor("#858983"));
    body.setColorAt(1, QColor("#edece2"));
    painter.setPen(QPen(QColor("#bbbeb4"), 0.8));
    painter.setBrush(body);
    painter.drawEllipse(QRectF(-21.5, -21.5, 43, 43));

    painter.setPen(QPen(QColor(20, 24, 20, 135), 0.7));
    for (int i = 0; i < 40; ++i)
        painter.drawLine(polar(19, i * 9.0), polar(21, i * 9.0));

    QLinearGradient cap(-16, -17, 16, 18);
    cap.setColorAt(0, QColor("#e3e5db"));
    cap.setColorAt(0.5, QColor("#b8bcb3"));
    cap.setColorAt(1, QColor("#82877f"));
    painter.setPen(QPen(QColor("#60665d"), 0.8));
    painter.setBrush(cap);
    painter.drawEllipse(QRectF(-18, -18, 36, 36));

    // The lower limit of 1 avoids dividing by zero when minimum and maximum are equal. In a range
    // of -30 to 30 a value of 15 gives 45 * 300 / 60 - 150 = 75 degrees, and 0 points straight up.
    const int range = std::max(1, maximum() - minimum());
    const double angle = (value() - minimum()) * 300.0 / range - 150.0;
    QPen pointer(QColor("#252923"), 2.4);
    pointer.setCapStyle(Qt::RoundCap);
    painter.setPen(pointer);
    painter.drawLine(polar(6, angle), polar(16, angle));

    // This branch paints without QDial's help, so it has to show keyboard focus itself.
    if (hasFocus()) {
        painter.setPen(QPen(QColor("#dfbc72"), 0.8, Qt::DotLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QRectF(-23, -23, 46, 46));
    }
}

}  // namespace tavrin
