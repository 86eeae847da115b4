#pragma once

#include <QObject>
#include <QString>

#include <chrono>

class QSocketNotifier;

namespace tavrin::platform {

// SIGTERM, SIGINT and SIGHUP as a close request on the thread that owns this object, instead of
// the immediate end they cause by default. The first one is reported through `received`. A
// further one ends the process at once by that signal's default action, so an operator can
// still stop a close that hangs, but only once the close has really been under way for
// `settleTime`: a signal that comes before, such as the second of two sent together, is
// reported like the first and the close goes on. Each further signal writes one line on
// standard error that says which of the two happened.
class TerminationSignals : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kDefaultSettleTime{2000};

    // Installs the handlers; one instance per process. The handlers stay until it is destroyed.
    explicit TerminationSignals(QObject* parent = nullptr,
                                std::chrono::milliseconds settleTime = kDefaultSettleTime);
    ~TerminationSignals() override;

    // False, with the reason in error(), when the handlers could not be installed.
    bool isInstalled() const { return m_notifier != nullptr; }
    QString error() const { return m_error; }

    // Marks the close as under way, from now; later calls keep the first time. Callable from any
    // thread, and before or without an instance.
    static void noteCloseUnderWay();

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
