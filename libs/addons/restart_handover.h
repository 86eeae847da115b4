#pragma once

#include <QString>
#include <QStringList>

// Hand-over of a restart from the controller to the add-on manager, which applies the queued
// add-on jobs while the controller is closed and then starts it again.

namespace tavrin::addons {

// Paths of the job files that exist now, in registry order.
QStringList pendingJobs(const QString& applicationDirectory);

// True while another process holds the restart coordinator's lock of this installation.
bool restartInProgress(const QString& applicationDirectory);

// Starts the add-on manager in its restart form and waits (up to about 6 s) until it confirms
// over a per-user local socket. `arguments` are the controller's own arguments without the
// program path; `workingDirectory` is where the manager and the restarted controller run.
// True once the manager confirmed: the caller must then end without touching add-on files.
bool requestRestart(const QString& applicationDirectory, const QStringList& arguments,
                    const QString& workingDirectory, QString* error = nullptr);

// In the add-on manager, after it confirmed a restart: waits for the controller and every
// process of the installation, then applies every pending job. True only when all were applied
// and none is left.
bool finishPendingOperations(const QString& applicationDirectory, qint64 controllerProcessId,
                             const QStringList& pendingIds, QString* error = nullptr);

}  // namespace tavrin::addons
