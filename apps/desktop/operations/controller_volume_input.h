#pragma once

#include <QObject>
#include <QPointer>

class ControllerOperations;
class QWidget;

// Ctrl+Up/Down and Ctrl+wheel step the ON AIR item volume, Shift+Up/Down and Shift+wheel the
// master volume, by 1 dB per step, anywhere on the controller window except while text is
// being typed or a modal dialog is open. An event filter on the whole application.
class ControllerVolumeInput : public QObject {
    Q_OBJECT

public:
    ControllerVolumeInput(ControllerOperations* operations, QWidget* window, QObject* parent);
    ~ControllerVolumeInput() override;

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<ControllerOperations> operations;
    QPointer<QWidget> window;
    // Wheel movement not yet turned into steps; kept for the life of the filter.
    qint32 itemWheelRemainder = 0;
    qint32 masterWheelRemainder = 0;
};
