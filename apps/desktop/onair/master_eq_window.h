#pragma once

// The hardware-panel window behind the equaliser knobs and the knob itself: a QDial turned by
// vertical drags and wheel notches in single steps, never by jumping to the pointer.

#include <QDial>
#include <QDialog>

namespace tavrin {

class MasterEqWindow : public QDialog {
public:
    using QDialog::QDialog;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class MasterEqDial : public QDial {
public:
    explicit MasterEqDial(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool dragging_ = false;
    double lastDragY_ = 0;
    double dragValue_ = 0;
    int wheelRemainder_ = 0;
};

}  // namespace tavrin
