#pragma once

#include "frame/localized_text.h"

#include <QString>
#include <QVariant>

// The one settings file of the controller, "user.ini", and the application properties that
// carry its location for the rest of the run.

namespace tavrin {

// Pure path rule: "user.ini" in the data directory (portable: in "config/<profile>" beside the
// program). Empty when no base directory is known; relative bases are made absolute; creates
// nothing.
QString resolveControllerSettingsFile(const QString& dataDirectory,
                                      const QString& applicationDirectory, bool portable);

// Resolves the settings file once and stores it in the application properties
// "tavrin.settingsFile" and "tavrin.portableMode". Touches nothing on disk:
// prepareStartupSettingsFile does that once this process may change the file.
void initializeControllerSettingsLocation();

// The path every component opens as an INI settings object.
QString controllerSettingsFilePath();

// One value of the settings file, `fallback` when it is not there.
QVariant controllerSetting(const QString& key, const QVariant& fallback = QVariant());

// Writes one value to the settings file and flushes it; false when the file could not be
// written.
bool storeControllerSetting(const QString& key, const QVariant& value);

// The lock the settings writer holds beside the file while it replaces it: "user.ini.lock".
QString settingsWriteLockPath(const QString& settingsFile);

// Removes the write lock of `settingsFile` that a writer left when it ended during a write (a
// kill between making the lock and filling it leaves it empty). Only the controller that holds
// the location's controller lock may call it, before it writes a setting: no other writer of the
// file can exist then, so the lock is stale whatever it holds (nothing, the id of a process that
// ended, or one that another program now has), and the writer would otherwise wait for it to
// age. Returns the log line of what it found and did; empty when there was no lock.
QString removeLeftSettingsWriteLock(const QString& settingsFile);

// Why the settings file `settingsFile` cannot be written, in the system's words ("No space left
// on device"), found by trying what its writer does: open the file, make a new file of its size
// in its folder. Empty when those succeed now. The writer itself tells only that it failed.
QString settingsWriteFailureReason(const QString& settingsFile = controllerSettingsFilePath());

// The operator's text for a settings write that failed: `message` with that reason beside it.
QString settingsWriteFailedText(const QString& message,
                                const QString& settingsFile = controllerSettingsFilePath());

// Creates `path` (and its folder) readable and writable by the owner only, or narrows the
// permissions of an existing regular file to that. Anything else in its place (a folder, a
// FIFO, a dangling link) is left as it is: false with `error`, as when it cannot.
bool ensurePrivateSettingsFile(const QString& path, QString* error = nullptr);

// What the start-up check found of the settings file before anything read it.
struct ControllerSettingsFileCheck {
    enum class Problem {
        None,
        Unreadable,  // a regular file that cannot be opened or is not INI text
        NotAFile,    // a folder or anything else that is no regular file
    };
    Problem problem = Problem::None;
    QString path;
    QString reason;  // why it could not be used
    QString keptAs;  // where it was set aside; empty when that failed
    QString error;   // why setting it aside or making a new file failed
};

// Makes `path` a settings file every reader can use. A file that cannot be read, or holds no
// INI text (NUL bytes, no UTF-8, lines the INI reader refuses), and anything in its place that
// is no regular file, is renamed aside as "user.ini.unreadable-<yyyyMMdd-HHmmss>" or
// "user.ini.not-a-file-<...>" (never changed, never removed), and a new private file is made:
// every setting then starts from its default. A missing file is created private.
ControllerSettingsFileCheck prepareControllerSettingsFile(const QString& path);

// The check of the controller's own settings file, done once at start-up (later calls return
// the first result) before the first setting is read.
const ControllerSettingsFileCheck& prepareStartupSettingsFile();
// What that check found; no problem before it ran.
const ControllerSettingsFileCheck& startupSettingsFileCheck();

// The operator's notice of a problem found (empty without one): that the settings file could
// not be read or is not a file, where it was kept and that every setting is at its default.
LocalizedText settingsFileNotice(const ControllerSettingsFileCheck& check);
// The same for the log, with the path and the reason.
QString settingsFileLogLine(const ControllerSettingsFileCheck& check);

}  // namespace tavrin
