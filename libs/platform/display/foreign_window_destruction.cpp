/*
 * Watches the application's native event stream for X11 windows being destroyed and announces each
 * one as a signal. It needs an existing application object when constructed.
 */
#include "platform/display/foreign_window_destruction.h"

#include <QCoreApplication>

#include <xcb/xproto.h>

namespace tavrin::platform {

ForeignWindowDestruction::ForeignWindowDestruction(QObject* parent) : QObject(parent) {
    QCoreApplication::instance()->installNativeEventFilter(this);
}

ForeignWindowDestruction::~ForeignWindowDestruction() {
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool ForeignWindowDestruction::nativeEventFilter(const QByteArray& eventType, void* message,
                                                 qintptr* /*result*/) {
    if (eventType != "xcb_generic_event_t" || !message)
        return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client: 0x91 and 0x11 both become 17,
    // XCB_DESTROY_NOTIFY.
    if ((event->response_type & ~0x80) != XCB_DESTROY_NOTIFY)
        return false;
    const auto* destroyed = static_cast<const xcb_destroy_notify_event_t*>(message);
    // Directly connected slots run here, before Qt handles the event itself.
    Q_EMIT nativeWindowDestroyed(quintptr(destroyed->window));
    return false;  // Qt goes on with its own handling
}

}  // namespace tavrin::platform
