/*
 * Answers questions about processes from /proc: which ones belong to the calling user, which
 * program one runs, and whether one is still alive. Nothing is cached, so each answer is a
 * snapshot that may be outdated on return.
 */
#include "platform/processes/process_list.h"

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

namespace tavrin::platform {
namespace {

// The state letter of /proc/PID/stat; it follows the command name's closing parenthesis.
char processState(qint64 processId) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(processId));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    // The command name may itself contain parentheses, so only the last one ends it: in "7 (a) b)
    // S" it is at index 7 and the state at 9.
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0 || close + 2 >= line.size())
        return 0;
    return line[close + 2];
}

}  // namespace

bool listUserProcesses(QList<qint64>* processIds) {
    QDir proc(QStringLiteral("/proc"));
    if (!proc.exists())
        return false;
    const uid_t user = ::getuid();
    processIds->clear();
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (entries.isEmpty())
        return false;
    for (const QString& entry : entries) {
        bool number = false;
        const qint64 processId = entry.toLongLong(&number);
        if (!number || processId <= 0)
            continue;
        struct stat info {};
        if (::stat(QFile::encodeName(proc.filePath(entry)).constData(), &info) != 0)
            continue;  // ended meanwhile
        if (info.st_uid == user)
            processIds->append(processId);
    }
    return true;
}

QString processExecutable(qint64 processId) {
    QString path = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(processId));
    const QLatin1String deleted(" (deleted)");
    // The kernel appends this suffix once the running file is unlinked, for instance when
    // replaced.
    if (path.endsWith(deleted))
        path.chop(deleted.size());
    return path;
}

bool processRunning(qint64 processId) {
    if (processId <= 0)
        return false;
    // Signal 0 only probes; EPERM still proves that the process exists.
    if (::kill(pid_t(processId), 0) != 0 && errno != EPERM)
        return false;
    // A zombie still answers the probe until its parent reaps it.
    return processState(processId) != 'Z';
}

}  // namespace tavrin::platform
