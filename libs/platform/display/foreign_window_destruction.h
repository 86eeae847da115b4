#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>

namespace tavrin::platform {

// Reports native windows of this process that the display server has destroyed, which for a
// window the program still shows means another client destroyed it (xkill-like tools, a
// misbehaving window manager). Only the X11 display reports these; elsewhere nothing comes.
class ForeignWindowDestruction : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT

public:
    // Watches the application's native events from construction to destruction.
    explicit ForeignWindowDestruction(QObject* parent = nullptr);
    ~ForeignWindowDestruction() override;

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

Q_SIGNALS:
    // `windowId` as QWidget::internalWinId() gives it. Also comes for windows the program
    // destroyed itself; the receiver compares it with the id of a window it still shows.
    void nativeWindowDestroyed(quintptr windowId);
};

}  // namespace tavrin::platform
