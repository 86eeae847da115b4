#pragma once

#include <QJsonObject>
#include <QString>

// Queueing of add-on installs and removals. The controller never changes an installation
// itself: it writes one job file per add-on and starts the add-on manager with it.

namespace tavrin::addons {

// Stages the package and queues its install. Empty expected values are not compared.
bool queueInstall(const QString& applicationDirectory, const QString& packagePath,
                  const QString& expectedId, const QString& expectedVersion,
                  const QString& expectedSha256, const QJsonObject& consent,
                  QString* error = nullptr);

// Queues the removal of an add-on (managed, or placed by hand).
bool queueUninstall(const QString& applicationDirectory, const QString& id,
                    QString* error = nullptr);

}  // namespace tavrin::addons
