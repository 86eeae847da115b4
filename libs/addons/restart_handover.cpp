/*
 * Hands pending add-on jobs from the running application to a separate manager process and works
 * them off there. requestRestart starts the manager and returns true only after it has answered
 * "ready" over a local socket. finishPendingOperations then waits for the controller and other
 * managers to end, passes each job to applyJob and gathers the errors. The job files in the state
 * directory are the shared state, and pendingJobs finds them by known id.
 */
#include "addons/restart_handover.h"

#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "addons/job_transaction.h"
#include "addons/process_wait.h"
#include "platform/runtime/runtime_directory.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QUuid>

namespace tavrin::addons {
namespace {

constexpr int kConnectTimeoutMs = 5000;
constexpr int kAnswerTimeoutMs = 1000;
const char kJobSuffix[] = ".job.json";

void fail(QString* error, const QString& text) {
    if (error)
        *error = text;
}

// Restart markers of the current run must not pile up over repeated restarts.
QStringList forwardedArguments(const QStringList& arguments) {
    QStringList forwarded;
    for (const QString& argument : arguments) {
        // The error marker carries its text after the equals sign, so it is matched by its
        // beginning.
        if (argument == QLatin1String("--addon-restart-complete")
            || argument.startsWith(QLatin1String("--addon-restart-error=")))
            continue;
        forwarded.append(argument);
    }
    return forwarded;
}

}  // namespace

QStringList pendingJobs(const QString& applicationDirectory) {
    QStringList jobs;
    for (const QString& id : ids()) {
        const QString path = jobPath(applicationDirectory, id);
        if (QFileInfo::exists(path))
            jobs.append(path);
    }
    return jobs;
}

bool restartInProgress(const QString& applicationDirectory) {
    const QString path = stateDirectory(applicationDirectory) + QStringLiteral("/restart.lock");
    // Without this test, trying the lock would create the file just to answer the question.
    if (!QFileInfo::exists(path))
        return false;
    QLockFile lock(path);
    // 0 turns off expiry by age, so a restart that takes long still counts as running.
    lock.setStaleLockTime(0);
    if (lock.tryLock(0)) {
        lock.unlock();
        return false;
    }
    // Only a lock held by someone else means a restart; a failure such as missing permission
    // answers false.
    return lock.error() == QLockFile::LockFailedError;
}

bool requestRestart(const QString& applicationDirectory, const QStringList& arguments,
                    const QString& workingDirectory, QString* error) {
    const QString root = QFileInfo(applicationDirectory).canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(applicationExecutable(root)).isFile()
        || !QFileInfo::exists(managerExecutable(root))) {
        fail(error, QStringLiteral("The add-on manager executable is missing."));
        return false;
    }
    if (!QDir().mkpath(stateDirectory(root))) {
        fail(error, QStringLiteral("Could not create manager data."));
        return false;
    }

    QStringList pendingIds;
    for (const QString& path : pendingJobs(root)) {
        QString name = QFileInfo(path).fileName();
        // Leaves the id: "abc.job.json" loses nine characters and becomes "abc".
        name.chop(int(qstrlen(kJobSuffix)));
        pendingIds.append(name);
    }

    QLocalServer server;
    server.setSocketOptions(QLocalServer::UserAccessOption);
    const QString socketName =
        platform::restartSocketPrefix() + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Listening starts before the manager does, so its connection cannot come too early. The
    // random part of the name keeps simultaneous requests apart.
    if (!server.listen(socketName)) {
        fail(error, QStringLiteral("Could not prepare the restart handshake: %1")
                        .arg(server.errorString()));
        return false;
    }

    // The pending ids go along because a job may be finished by another manager before the new one
    // looks. What follows "--" are the application's own arguments.
    QStringList command{
        QStringLiteral("--restart"),
        QStringLiteral("--parent-pid"),
        QString::number(QCoreApplication::applicationPid()),
        QStringLiteral("--pending-ids=") + pendingIds.join(QLatin1Char(',')),
        QStringLiteral("--ready-socket=") + socketName,
        QStringLiteral("--"),
    };
    command += forwardedArguments(arguments);

    const QString notReady = QStringLiteral(
        "The add-on restart manager did not become ready. Tavrin has been kept open.");
    // Detached, so the manager outlives this process, whose end it has to wait for.
    if (!QProcess::startDetached(managerExecutable(root), command, workingDirectory)) {
        fail(error, notReady);
        return false;
    }
    if (!server.waitForNewConnection(kConnectTimeoutMs)) {
        fail(error, notReady);
        return false;
    }
    QLocalSocket* connection = server.nextPendingConnection();
    if (!connection) {
        fail(error, notReady);
        return false;
    }
    // Waits only when nothing has arrived yet; waitForReadyRead reports new data and could time
    // out on an answer already in the buffer.
    if (connection->bytesAvailable() == 0)
        connection->waitForReadyRead(kAnswerTimeoutMs);
    const QByteArray answer = connection->readAll();
    if (answer != QByteArrayLiteral("ready")) {
        fail(error, notReady);
        return false;
    }
    return true;
}

bool finishPendingOperations(const QString& applicationDirectory, qint64 controllerProcessId,
                             const QStringList& pendingIds, QString* error) {
    const QString root = QFileInfo(applicationDirectory).canonicalFilePath();
    if (root.isEmpty()) {
        fail(error, QStringLiteral("The Tavrin installation was not found."));
        return false;
    }
    // Collected before the waits. Another manager may finish or drop these jobs meanwhile, and
    // their error reports are still looked for below.
    QStringList expected = pendingJobs(root);
    for (const QString& id : pendingIds) {
        if (!ids().contains(id)) {
            fail(error, QStringLiteral("Invalid pending add-on ID."));
            return false;
        }
        if (!expected.contains(jobPath(root, id)))
            expected.append(jobPath(root, id));
    }
    // The controller and the installation's other programs come first, then the other managers, so
    // jobs they are still applying are settled before the list is read again.
    if (!waitForAddonProcesses(root, controllerProcessId, false, error)
        || !waitForAddonProcesses(root, 0, true, error))
        return false;

    bool failed = false;
    QString text;
    for (const QString& job : pendingJobs(root)) {
        QString jobError;
        // No process id is needed, as the controller has ended by now. A failure does not stop the
        // loop: the remaining jobs still get their turn, and the last error text is the one
        // reported.
        if (applyJob(job, 0, &jobError) != 0) {
            failed = true;
            text = jobError;
        }
    }
    // Finds failures of jobs that have no file any more, because applyJob deletes a failed job and
    // leaves a report beside it: "abc.job.json" becomes "abc.error.txt".
    for (const QString& job : std::as_const(expected)) {
        QString errorFile = job;
        errorFile.chop(int(qstrlen(kJobSuffix)));
        QFile file(errorFile + QStringLiteral(".error.txt"));
        if (file.open(QIODevice::ReadOnly)) {
            failed = true;
            text = QString::fromUtf8(file.readAll());
        }
    }
    // A job still present was kept for a later attempt, so the work is not complete.
    if (failed || !pendingJobs(root).isEmpty()) {
        fail(error, text);
        return false;
    }
    return true;
}

}  // namespace tavrin::addons
