#pragma once

#include <QString>

// Waiting until the processes that use an installation have ended, before its add-on files are
// replaced. Runs only in the add-on manager.

namespace tavrin::addons {

// Waits for `processId` (below 1: none) to end, then for every other process started from the
// installation (`managers` false; the add-on manager excluded) or every other add-on manager
// process of it (`managers` true). Gives up after ten minutes with an error.
bool waitForAddonProcesses(const QString& applicationDirectory, qint64 processId, bool managers,
                           QString* error = nullptr);

}  // namespace tavrin::addons
