#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

class QLocalServer;
class QWidget;

// One controller per settings location. Two controllers on one settings file would both put
// their program window over the output screen and both write the previous session at close, so
// a second start is refused before it changes anything: it asks the running controller to bring
// its window to the front, says why it ends, and ends with its own exit status.

namespace tavrin {

namespace platform {
class InstanceLock;
}

// The exit status of a start refused because a controller already runs on the same settings
// file (75: a temporary condition; the start may be tried again once that controller ended).
inline constexpr int kControllerAlreadyRunningExitCode = 75;

// The lock file of the controller on `settingsFile`: "controller.lock" beside it.
QString controllerInstanceLockPath(const QString& settingsFile);

// The local socket on which that controller takes requests to show its window: in the runtime
// directory, named after the settings file, so that installations and test runs with their own
// settings never meet.
QString controllerInstanceSocketPath(const QString& settingsFile);

class ControllerInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        Owned,           // this process is the controller of the settings location
        AlreadyRunning,  // another live process holds the lock
        Unlocked,        // the lock could not be taken at all (see error()); start anyway
    };

    explicit ControllerInstance(const QString& settingsFile, QObject* parent = nullptr);
    ~ControllerInstance() override;

    // Takes the lock without waiting. When owned, listens for later starts, which learn from
    // the lock that this controller is still starting.
    Claim claim();

    // The window a later start brings to the front; may be set before it exists (null). Once
    // set, later starts learn that this controller has its window.
    void setWindow(QWidget* window);

    // After AlreadyRunning: the running controller's process id, 0 when unknown; whether it is
    // still starting (it has no window yet), and since when.
    qint64 runningProcessId() const;
    bool runningControllerStarting() const;
    QDateTime runningControllerStartedAt() const;
    QString error() const;

private:
    void answer();

    QString m_settingsFile;
    std::unique_ptr<platform::InstanceLock> m_lock;
    QLocalServer* m_server = nullptr;
    QPointer<QWidget> m_window;
};

// Asks the controller running on `settingsFile` to bring its window to the front. True once it
// confirmed; false when it could not be reached or did not answer within `timeoutMs`.
bool raiseRunningController(const QString& settingsFile, int timeoutMs = 3000);

// What a refused start found of the controller that holds the settings location.
enum class RunningController {
    Starting,   // it has no window yet; it was not asked to show one
    Raised,     // its window came to the front
    NotRaised,  // it has its window but did not answer
};

// Tells the operator that a start was refused: one line on standard error and, on a platform
// with a display, a modal box that waits to be closed. Reads the configured UI language but
// writes nothing. `startedAt` (for Starting) is when that controller began its start.
void reportControllerAlreadyRunning(const QString& settingsFile, qint64 processId,
                                    RunningController found, const QDateTime& startedAt = {});

}  // namespace tavrin
