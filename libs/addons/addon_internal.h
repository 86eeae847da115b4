#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

// Helpers shared inside the add-on library; not for its callers.

namespace tavrin::addons {

// The calling thread's state directory override; empty when none.
QString& stateOverride();

QString jobPath(const QString& applicationDirectory, const QString& id);
QString recordPath(const QString& applicationDirectory, const QString& id);

// True, with `object` set, when the file parses as a JSON object.
bool readJson(const QString& path, QJsonObject* object);

// Lower-case hex SHA-256 of the bytes.
QString hash(const QByteArray& bytes);

// Exactly 64 lower-case hexadecimal digits.
bool validSha(const QString& text);

// Three decimal numbers without leading zeros joined by dots.
bool validVersion(const QString& text);

// A relative, harmless archive or destination path.
bool validPath(const QString& path);

}  // namespace tavrin::addons

namespace tavrin::addons {

struct File;
struct Package;

// The package reader on bytes already in memory (the file reader and the fuzzer use it).
bool readPackageData(const QByteArray& data, Package* package, QString* error);

// Native x86-64 ELF executable or shared object.
bool nativeBinary(const QByteArray& contents);

}  // namespace tavrin::addons

class QJsonArray;

namespace tavrin::addons {

// The receipt's "agreements" array for a package: path and digest of each agreement document.
QJsonArray agreementDigests(const Package& package);

// True when the receipt was made for exactly this package and its agreement documents.
bool validConsent(const Package& package, const QJsonObject& receipt);

}  // namespace tavrin::addons

class QJsonArray;

namespace tavrin::addons {

// waitForAddonProcesses with its own limit in milliseconds.
bool waitForAddonProcesses(const QString& applicationDirectory, qint64 processId, bool managers,
                           qint64 limitMs, QString* error);

// Atomic write through a save file in the target's folder.
bool writeBytes(const QString& path, const QByteArray& bytes, QString* error);

// writeBytes of a payload file of a read package, its bytes streamed as they inflate.
bool writePayloadFile(const QString& path, const File& file, QString* error);

// Lower-case hex SHA-256 of a file's contents, read as a stream; empty when unreadable.
QString fileSha256(const QString& path);

// Relative paths a manual uninstall of the add-on may remove.
QStringList manualPaths(const QString& id);

bool validManualFiles(const QString& id, const QJsonArray& files, QString* error);

// True when the relative path may be written or removed below the add-on installation
// directory: a valid path reached without symbolic links.
bool safeDestination(const QString& applicationDirectory, const QString& relativePath,
                     QString* error);

// True when the relative path lies in the add-on's own top folder.
bool ownedPath(const QString& id, const QString& relativePath);

// Starts the add-on manager for one job file, detached.
bool launch(const QString& applicationDirectory, const QString& jobFile, QString* error);

// The job application with the flag that tells that the job file had vanished under the lock.
int applyJobImpl(const QString& jobFile, qint64 parentProcessId, QString* error, bool* vanished);

// Called after each step of a job application that changes files; tests stop the process
// there to prove that every step can be recovered from.
using TransactionStepObserver = void (*)(const char* step);
void setTransactionStepObserver(TransactionStepObserver observer);

// How long a job application waits for another operation's lock before it refuses (30 s; tests
// shorten it).
void setManagerLockWaitMs(int milliseconds);

}  // namespace tavrin::addons
