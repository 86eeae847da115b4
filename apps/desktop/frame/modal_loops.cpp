#include "frame/modal_loops.h"

#include <QApplication>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QThread>
#include <QWidget>

namespace tavrin {

void endModalDialogs() {
    // Each one is asked once: a window that refuses to close must not hold this loop.
    QList<QPointer<QWidget>> asked;
    const auto askedBefore = [&asked](QWidget* widget) {
        if (asked.contains(widget))
            return true;
        asked.append(widget);
        return false;
    };
    while (QWidget* popup = QApplication::activePopupWidget()) {
        if (askedBefore(popup))
            break;
        popup->close();
    }
    while (QWidget* modal = QApplication::activeModalWidget()) {
        if (askedBefore(modal))
            break;
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }
}

bool nestedEventLoopRunning() {
    return QThread::currentThread()->loopLevel() > 1;
}

}  // namespace tavrin
