// tavrin-addon-manager: applies queued add-on jobs while nothing runs from the installation.
//   --apply JOB --parent-pid PID           apply one job once PID and the installation ended
//   --resume-all --parent-pid PID          apply every queued job of the installation
//   --restart --parent-pid PID --pending-ids=IDS [--ready-socket=NAME] -- ARGS...
//                                          take over a controller restart: answer "ready",
//                                          apply the jobs, start the controller with ARGS again
// Exit codes: 2 malformed command line, or a job file outside the add-on state directory;
//             apply/resume: 0, or the last failing job's result;
// restart: 0 done, 1 jobs failed or no hand-over, 3 the controller could not be started.

#include "addons/addon_registry.h"
#include "addons/job_transaction.h"
#include "addons/restart_handover.h"
#include "manager_command_line.h"
#include "platform/platform_profile.h"
#include "platform/runtime/runtime_directory.h"
#include "shared/product_identity.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>

namespace {

using tavrin::addons::ManagerCommandLine;

constexpr int kReadyTimeoutMs = 1000;

// Log files are best effort: a log that cannot be written never stops a job or a restart.
void appendLine(const QString& path, const QString& line) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    file.write(line.toUtf8() + '\n');
}

class RestartLog {
public:
    explicit RestartLog(const QString& stateDirectory)
        : path_(stateDirectory + QStringLiteral("/restart.log")) {}
    void write(const QString& message) const {
        appendLine(path_, QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)
                              + QLatin1Char(' ')
                              + QString::number(QCoreApplication::applicationPid())
                              + QLatin1Char(' ') + message);
    }

private:
    QString path_;
};

// The canonical path when the file exists, else the clean absolute path, so that "..", links and
// doubled slashes cannot make a path look as if it lay elsewhere.
QString resolvedPath(const QString& path) {
    const QFileInfo info(path);
    const QString canonical = info.canonicalFilePath();
    return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

// Only a socket of the hand-over's own naming, directly in this user's runtime directory, is
// answered, so the manager cannot be made to write to any other local socket.
bool handoverSocket(const QString& socketPath) {
    const QFileInfo socket(socketPath);
    return QDir::cleanPath(socketPath) == socketPath && socket.isAbsolute()
           && socket.fileName().startsWith(QLatin1String(tavrin::platform::kRestartSocketPrefix))
           && resolvedPath(socket.absolutePath())
                  == resolvedPath(tavrin::platform::runtimeDirectory());
}

bool answerReady(const QString& readyArgument, const RestartLog& log) {
    const QString option = QStringLiteral("--ready-socket=");
    if (!readyArgument.startsWith(option))
        return false;
    const QString socketPath = readyArgument.mid(option.size());
    if (!readyArgument.startsWith(option + tavrin::platform::restartSocketPrefix())
        || !handoverSocket(socketPath)) {
        log.write(QStringLiteral("Refused ready socket %1: not a hand-over socket in %2")
                      .arg(socketPath, tavrin::platform::runtimeDirectory()));
        qCritical("Refused ready socket %s: not a hand-over socket in %s", qPrintable(socketPath),
                  qPrintable(tavrin::platform::runtimeDirectory()));
        return false;
    }
    QLocalSocket socket;
    socket.connectToServer(socketPath, QIODevice::ReadWrite);
    if (!socket.waitForConnected(kReadyTimeoutMs))
        return false;
    if (socket.write("ready", 5) != 5)
        return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(kReadyTimeoutMs))
            return false;
    }
    socket.disconnectFromServer();
    return true;
}

// A job file is one of this installation's: "<id>.job.json" in its add-on state directory, named
// as the library names it (".." only cleaned away) and not a link to a file elsewhere. Any other
// file would have the manager install from and into places the controller never chose. The job
// is applied by its clean path, against which the library works out the installation's folders.
QString ownJobFile(const QString& jobFile, const QString& applicationDirectory) {
    const QString clean = QDir::cleanPath(QFileInfo(jobFile).absoluteFilePath());
    const QString stateDirectory = tavrin::addons::stateDirectory(applicationDirectory);
    for (const QString& id : tavrin::addons::ids()) {
        const QString name = id + QStringLiteral(".job.json");
        if (clean != QDir::cleanPath(stateDirectory + QLatin1Char('/') + name))
            continue;
        const QFileInfo info(clean);
        if (info.isSymLink()
            || (info.exists()
                && info.canonicalFilePath()
                       != resolvedPath(stateDirectory) + QLatin1Char('/') + name))
            return QString();
        return clean;
    }
    return QString();
}

int restart(const ManagerCommandLine& commandLine, const QString& applicationDirectory) {
    const QString stateDirectory = tavrin::addons::stateDirectory(applicationDirectory);
    QDir().mkpath(stateDirectory);
    const RestartLog log(stateDirectory);
    log.write(QStringLiteral("Waiting for parent %1").arg(commandLine.parentProcessId));

    // Held until the process ends, so still held while the new controller starts.
    QLockFile lock(stateDirectory + QStringLiteral("/restart.lock"));
    lock.setStaleLockTime(0);
    if (!lock.tryLock(0)) {
        const int lockError = int(lock.error());
        log.write(QStringLiteral("Coordinator already active; lock error %1").arg(lockError));
        if (lock.error() != QLockFile::LockFailedError)
            return 1;
        // The coordinator that holds the lock does the work; this run only lets the
        // controller that started it quit.
        return answerReady(commandLine.readyArgument, log) ? 0 : 1;
    }

    // Without the answer the controller keeps running, so nothing may be applied.
    if (!answerReady(commandLine.readyArgument, log))
        return 1;

    const QStringList pendingIds =
        commandLine.pendingIds.split(QLatin1Char(','), Qt::SkipEmptyParts);
    QString error;
    const bool finished = tavrin::addons::finishPendingOperations(
        applicationDirectory, commandLine.parentProcessId, pendingIds, &error);
    log.write(QStringLiteral("Operations finished=%1: %2")
                  .arg(finished ? QStringLiteral("1") : QStringLiteral("0"), error));

    QStringList arguments = commandLine.controllerArguments;
    arguments.append(QStringLiteral("--addon-restart-complete"));
    if (!finished) {
        arguments.append(
            QStringLiteral("--addon-restart-error=")
            + (error.isEmpty() ? QStringLiteral("An add-on operation needs recovery.") : error));
    }
    qint64 controllerProcessId = 0;
    if (!QProcess::startDetached(tavrin::addons::applicationExecutable(applicationDirectory),
                                 arguments, QDir::currentPath(), &controllerProcessId)) {
        log.write(QStringLiteral("Could not launch Controller"));
        qCritical("Could not start %s again after the add-on operations.",
                  qPrintable(tavrin::addons::applicationExecutable(applicationDirectory)));
        return 3;
    }
    log.write(QStringLiteral("Launched Controller %1").arg(controllerProcessId));
    return finished ? 0 : 1;
}

int apply(const ManagerCommandLine& commandLine, const QString& applicationDirectory) {
    QStringList jobs;
    QStringList shown;  // each job's path as the log names it: as given on the command line
    if (commandLine.form == ManagerCommandLine::Form::Apply) {
        const QString job = ownJobFile(commandLine.jobFile, applicationDirectory);
        if (job.isEmpty()) {
            const QString stateDirectory = tavrin::addons::stateDirectory(applicationDirectory);
            const QString error =
                QStringLiteral("%1: Refused: not a job file of the add-on state directory %2")
                    .arg(commandLine.jobFile, stateDirectory);
            if (QFileInfo(stateDirectory).isDir())
                appendLine(stateDirectory + QStringLiteral("/manager-error.log"), error);
            qCritical("%s", qPrintable(error));
            return 2;
        }
        jobs.append(job);
        shown.append(commandLine.jobFile);
    } else {
        const QString stateDirectory = tavrin::addons::stateDirectory(applicationDirectory);
        for (const QString& id : tavrin::addons::ids()) {
            const QString job =
                stateDirectory + QLatin1Char('/') + id + QStringLiteral(".job.json");
            if (QFileInfo::exists(job))
                jobs.append(job);
        }
        shown = jobs;
    }
    int exitCode = 0;
    for (qsizetype i = 0; i < jobs.size(); ++i) {
        QString error;
        const int result = tavrin::addons::applyJob(jobs[i], commandLine.parentProcessId, &error);
        if (result == 0)
            continue;
        appendLine(QFileInfo(jobs[i]).absolutePath() + QStringLiteral("/manager-error.log"),
                   shown[i] + QStringLiteral(": ") + error);
        exitCode = result;
    }
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    tavrin::initializeProductIdentity();

    ManagerCommandLine commandLine;
    if (!tavrin::addons::parseManagerCommandLine(QCoreApplication::arguments(), &commandLine))
        return 2;
    const QString applicationDirectory = QCoreApplication::applicationDirPath();
    if (commandLine.form == ManagerCommandLine::Form::Restart)
        return restart(commandLine, applicationDirectory);
    return apply(commandLine, applicationDirectory);
}
