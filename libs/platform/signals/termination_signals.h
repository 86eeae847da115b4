#pragma once

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace tavrin::platform {

// SIGTERM, SIGINT and SIGHUP as a close request on the thread that owns this object, instead of
// the immediate end they cause by default. The first one is reported through `received`; any
// further one ends the process at once by that signal's default action, so an operator can
// still stop a close that hangs.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; one instance per process. The handlers stay until it is destroyed.
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

    // False, with the reason in error(), when the handlers could not be installed.
    bool isInstalled() const { return m_notifier != nullptr; }
    QString error() const { return m_error; }

Q_SIGNALS:
    // `signalName` is e.g. "SIGTERM".
    void received(const QString& signalName);

private:
    void readSignals();

    QSocketNotifier* m_notifier = nullptr;
    int m_readFd = -1;
    QString m_error;
};

}  // namespace tavrin::platform
