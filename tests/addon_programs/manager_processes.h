#pragma once

#include "addons/addon_registry.h"
#include "platform/processes/process_list.h"

#include <QFile>
#include <QFileInfo>
#include <QString>

// What the add-on managers of an installation are doing, seen from outside. A manager sleeps
// only in its wait for other processes to end, so a manager that sleeps has reached that wait:
// the event after which it would have changed the installation, had it not waited.

namespace programtest {

// True when at least `count` managers of the installation run and every one of them sleeps.
inline bool managersWaiting(const QString& bin, int count) {
    const QString manager = tavrin::addons::managerExecutable(QFileInfo(bin).canonicalFilePath());
    QList<qint64> processes;
    if (!tavrin::platform::listUserProcesses(&processes))
        return false;
    int waiting = 0;
    for (const qint64 process : std::as_const(processes)) {
        if (!tavrin::platform::processRunning(process)
            || tavrin::platform::processExecutable(process) != manager)
            continue;
        QFile wchan("/proc/" + QString::number(process) + "/wchan");
        if (!wchan.open(QIODevice::ReadOnly) || !wchan.readAll().contains("nanosleep"))
            return false;
        ++waiting;
    }
    return waiting >= count;
}

}  // namespace programtest
