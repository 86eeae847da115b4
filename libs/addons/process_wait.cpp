/*
 * Polls the process list until nothing that matters still runs from an installation. One deadline
 * covers two phases: first the given process id, then every process whose executable path matches.
 * The flag managers selects whether that second phase looks for other add-on managers or for
 * everything else of the installation.
 */
#include "addons/process_wait.h"

#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "platform/processes/process_list.h"
#include "shared/installation_layout.h"
#include "shared/standalone_programs.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QThread>

namespace tavrin::addons {
namespace {

constexpr int kPollMs = 50;
constexpr qint64 kDefaultLimitMs = 10 * 60 * 1000;

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

QString timedOut() {
    return QStringLiteral("Tavrin processes did not end in time.");
}

}  // namespace

bool waitForAddonProcesses(const QString& applicationDirectory, qint64 processId, bool managers,
                           QString* error) {
    return waitForAddonProcesses(applicationDirectory, processId, managers, kDefaultLimitMs, error);
}

bool waitForAddonProcesses(const QString& applicationDirectory, qint64 processId, bool managers,
                           qint64 limitMs, QString* error) {
    const qint64 self = QCoreApplication::applicationPid();
    // This process cannot end while it waits here, so the wait would run to the limit.
    if (processId == self)
        return fail(error, QStringLiteral("Cannot wait for the manager itself."));
    const QDeadlineTimer deadline(limitMs);

    if (processId >= 1) {
        // Remembered to notice a reused id. If it cannot be read, the loop simply waits until the
        // id is no longer running.
        const QString first = platform::processExecutable(processId);
        while (platform::processRunning(processId)) {
            const QString current = platform::processExecutable(processId);
            // The id now names another program: the one waited for has ended.
            if (!first.isEmpty() && !current.isEmpty() && first != current)
                break;
            if (deadline.hasExpired())
                return fail(error, timedOut());
            QThread::msleep(kPollMs);
        }
    }

    // Executables are reported with links resolved, so the installation is compared so too.
    QString root = QFileInfo(applicationDirectory).canonicalFilePath();
    const QString manager = managerExecutable(root);
    // With root "/opt/x/bin" the prefix becomes "/opt/x/", which also covers programs beside bin.
    // The final slash keeps "/opt/x2/app" from matching.
    QString prefix = root;
    if (prefix.endsWith(QLatin1String("/bin")))
        prefix.chop(4);
    prefix += QLatin1Char('/');
    // The camera service outlives every controller by design; waiting for it would hold the
    // add-on work until the user's session ends.
    QStringList standalone;
    for (const char* name : kStandaloneHelperPrograms)
        standalone.append(installationFolder(InstallationFolder::Helpers, root) + QLatin1Char('/')
                          + QLatin1String(name));

    while (true) {
        // Listed afresh in every round, so a process started during the wait is seen too.
        QList<qint64> processes;
        // A failed listing is an error, since an empty list would read as nothing running.
        if (!platform::listUserProcesses(&processes))
            return fail(error, QStringLiteral("Could not inspect running Tavrin processes."));
        bool waiting = false;
        for (const qint64 other : std::as_const(processes)) {
            if (other < 1 || other == self || !platform::processRunning(other))
                continue;
            const QString path = platform::processExecutable(other);
            // Managers are left out of the ordinary wait, and callers wait for them in a call of
            // their own.
            if (managers
                    ? path == manager
                    : (path.startsWith(prefix) && path != manager && !standalone.contains(path))) {
                waiting = true;
                break;
            }
        }
        if (!waiting)
            return true;
        // Tested after a scan, so even a limit of 0 succeeds when nothing is running.
        if (deadline.hasExpired())
            return fail(error, timedOut());
        QThread::msleep(kPollMs);
    }
}

}  // namespace tavrin::addons
