#pragma once

#include <QList>
#include <QString>

// The running processes of the current user, as far as waiting for them needs.

namespace tavrin::platform {

// Process ids of the current user's processes. False when the listing itself fails.
bool listUserProcesses(QList<qint64>* processIds);

// The executable a process runs, without a " (deleted)" mark; empty when it cannot be read.
QString processExecutable(qint64 processId);

// True while the process exists and has not ended: a zombie counts as ended, a process that
// may not be signalled for lack of permission as running.
bool processRunning(qint64 processId);

}  // namespace tavrin::platform
