#pragma once

#include <QString>

// Application of one add-on job file as a transaction: checked, backed up, written ahead,
// changed, and rolled back on failure; a job interrupted by a crash is recovered first the next
// time it is applied. Runs only in the add-on manager.

namespace tavrin::addons {

// 0: applied, or nothing to do; 1: failed, the installation is as before; 2: kept for a later
// attempt (another application holds the lock, the job changed, or it needs recovery).
int applyJob(const QString& jobFile, qint64 parentProcessId, QString* error = nullptr);

}  // namespace tavrin::addons
