#pragma once

#include "switchers/roland_switcher_profiles.h"

#include <QJsonObject>
#include <QList>
#include <QString>

class QSettings;

// Moving the transferable settings as one unit: the export file {"format": "tavrin-settings",
// "version": 1, "settings": {...}}, its import, and replacement of the transferable part of the
// settings file with roll-back. None of them reports to the operator; callers do. GUI thread.

namespace tavrin {

// An export file larger than this is refused unread.
constexpr qint64 kMaximumSettingsImportBytes = 4 * 1024 * 1024;

// Writes the snapshot of `settings` to `path` through a save file; true only when committed.
// An invalid snapshot or a settings object in error writes nothing.
bool exportControllerSettings(const QSettings& settings, const QString& path);

// Reads the export file at `path` (a regular file of at most 4 MiB) and replaces the settings
// from its "settings" member. False, with the settings file untouched, for anything else.
// `overlongPasswords`, when given, receives the Roland models whose imported password is longer
// than the model's network password; such a password is stored as it is, for the caller to warn.
bool importControllerSettings(QSettings& settings, const QString& path,
                              QList<RolandSwitcherModel>* overlongPasswords = nullptr);

// Makes the transferable part of the settings file equal to `values` ({} resets it), keeping the
// stored switcher password of every incoming profile that carries none. Keys of other
// components survive. On false the file holds what it held before.
bool replaceControllerSettings(QSettings& settings, const QJsonObject& values);

}  // namespace tavrin
