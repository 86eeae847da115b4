/*
 * Turns Ctrl or Shift held with Up, Down or the wheel into relative volume changes sent to
 * ControllerOperations. The application-wide filter first rules out other events, windows and text
 * entry, then picks the item or master volume from the modifier. A key is claimed at its
 * ShortcutOverride event and acted on at the key press that follows. Wheel movement is collected
 * per volume until it makes up a whole notch.
 */
#include "operations/controller_volume_input.h"

#include "operations/controller_operations.h"

#include <QApplication>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QWheelEvent>
#include <QWidget>

namespace {

// A notch of an ordinary mouse wheel in Qt's unit, eighths of a degree; finer devices send smaller
// amounts.
constexpr int kWheelNotch = 120;
constexpr int kTenthsDbPerStep = 10;

bool takesText(const QWidget* widget) {
    return widget->testAttribute(Qt::WA_InputMethodEnabled)
           || widget->inputMethodQuery(Qt::ImEnabled).toBool();
}

}  // namespace

ControllerVolumeInput::ControllerVolumeInput(ControllerOperations* operations, QWidget* window,
                                             QObject* parent)
    : QObject(parent), operations(operations), window(window) {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

ControllerVolumeInput::~ControllerVolumeInput() {
    if (QCoreApplication* app = QCoreApplication::instance())
        app->removeEventFilter(this);
}

bool ControllerVolumeInput::eventFilter(QObject* watched, QEvent* event) {
    // Every event of the application passes here: leave early on the cheap tests.
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::ShortcutOverride && type != QEvent::Wheel)
        return false;
    if (!operations || !watched || !watched->isWidgetType())
        return false;

    auto* widget = static_cast<QWidget*>(watched);
    // Dialogs and other top-level widgets are their own window, so their events pass through
    // untouched.
    if (!window || widget->window() != window)
        return false;
    if (QApplication::activeModalWidget())
        return false;
    if (takesText(widget))
        return false;
    // The focus may sit on an inner part of a composite editor, so the parents are checked too. A
    // key sequence editor needs these combinations for recording.
    for (QWidget* focus = QApplication::focusWidget(); focus; focus = focus->parentWidget())
        if (takesText(focus) || qobject_cast<QKeySequenceEdit*>(focus))
            return false;

    const Qt::KeyboardModifiers modifiers = static_cast<QInputEvent*>(event)->modifiers();
    // Compared for equality, so Ctrl+Shift together selects neither volume.
    const bool item = modifiers == Qt::ControlModifier;
    if (!item && modifiers != Qt::ShiftModifier)
        return false;
    const ControllerOperations::Action action =
        item ? ControllerOperations::Action::AdjustItemVolume
             : ControllerOperations::Action::AdjustMasterVolume;

    int steps = 0;
    if (type == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        // Some platforms report a wheel turned with Shift held as horizontal movement.
        const int delta =
            wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->angleDelta().x();
        qint32& remainder = item ? itemWheelRemainder : masterWheelRemainder;
        // With 80 left over and a delta of 60 the sum is 140: one step, 20 kept. Downwards, -140
        // gives -1 and -20, as division truncates towards zero.
        const qint64 sum = qint64(remainder) + delta;
        remainder = qint32(sum % kWheelNotch);
        // Consumed even without a step, so nothing under the pointer scrolls meanwhile.
        if (sum > -kWheelNotch && sum < kWheelNotch) {
            event->accept();
            return true;
        }
        steps = int(sum / kWheelNotch);
    } else {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key != Qt::Key_Up && key != Qt::Key_Down)
            return false;
        if (type == QEvent::ShortcutOverride) {
            // The key then arrives as a key press instead of firing a shortcut.
            event->accept();
            return true;
        }
        steps = key == Qt::Key_Up ? 1 : -1;
    }

    operations->executeFrom("Shortcut", action, steps * kTenthsDbPerStep);
    event->accept();
    return true;
}
