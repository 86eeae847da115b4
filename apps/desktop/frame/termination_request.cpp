/*
 * Turns a termination request into the close of the window or, when no window is set, into the end
 * of modal dialogs and the event loop.
 */
#include "frame/termination_request.h"

#include "frame/application_log.h"
#include "frame/modal_loops.h"
#include "platform/signals/termination_signals.h"

#include <QCoreApplication>
#include <QTimer>
#include <QWidget>

namespace tavrin {

void TerminationRequest::request(const QString& signalName) {
    if (m_requested) {
        writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                            QStringLiteral("Received %1 again: the close goes on").arg(signalName));
        return;
    }
    writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("SYSTEM"),
                        QStringLiteral("Received %1: closing").arg(signalName));
    // Set before close(), so a request that arrives while the close event is being handled is only
    // logged.
    m_requested = true;
    platform::TerminationSignals::noteCloseUnderWay();
    if (m_window) {
        m_window->close();
        return;
    }
    endModalDialogs();
    QCoreApplication::quit();
}

void TerminationRequest::setWindow(QWidget* window) {
    m_window = window;
    // Queued, so the caller finishes its own work before the window closes. With the window as
    // context, the call is dropped if the window goes first.
    if (m_requested && window)
        QTimer::singleShot(0, window, [window] { window->close(); });
}

}  // namespace tavrin
