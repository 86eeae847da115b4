/*
 * Carries one install, uninstall or manual uninstall from its job file into the installation, or
 * puts the old files back. applyJob checks where the job file lies, calls applyJobImpl and then
 * settles the error report and leftovers; applyJobImpl waits for processes, takes manager.lock,
 * checks, backs up, changes and tidies, in that order. The stage in the job file is the pivot: it
 * reads "applying" from just before the first change until the job is deleted or restoreJob sets
 * it to "prepared". restoreJob needs just the job and its backups, so it serves both rollback and
 * recovery after a crash.
 */
#include "addons/job_transaction.h"

#include "addons/addon_internal.h"
#include "addons/addon_package.h"
#include "addons/addon_registry.h"
#include "addons/binary_verification.h"
#include "addons/process_wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLockFile>
#include <QMap>

#include <algorithm>
#include <atomic>

namespace tavrin::addons {
namespace {

std::atomic<int> lockWaitMs{30000};
// Qt permission bits, one hex digit each for owner, user, group and other, with read 4, write 2
// and execute 1. 0x7055 is therefore rwx for the owner and r-x for group and others; 0x6044 below
// is rw- and r--.
constexpr QFileDevice::Permissions kExecutablePermissions{0x7055};
constexpr QFileDevice::Permissions kDataPermissions{0x6044};

// Told the name of each step as it is passed, so an observer can act between two changes on disk;
// null means no calls.
std::atomic<TransactionStepObserver> stepObserver{nullptr};

void step(const char* name) {
    if (const TransactionStepObserver observer = stepObserver.load())
        observer(name);
}

// Returns false in every case, so a caller can report and leave in one statement.
bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

int result(QString* error, const QString& text, int code) {
    if (error)
        *error = text;
    return code;
}

QByteArray indented(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

QString key(const char* name) {
    return QString::fromLatin1(name);
}

QString stagedPackagePath(const QString& root, const QString& id) {
    return stateDirectory(root) + QLatin1Char('/') + id + QStringLiteral(".tavrinaddon");
}

QString errorFilePath(const QString& root, const QString& id) {
    return stateDirectory(root) + QLatin1Char('/') + id + QStringLiteral(".error.txt");
}

bool fileMatches(const QString& path, const QString& digest) {
    return fileSha256(path) == digest;
}

QString backupDirectory(const QString& root, const QString& id) {
    return stateDirectory(root) + QLatin1Char('/') + id + QStringLiteral(".backup");
}

// Called only while no job of the add-on is at "applying", so every numbered file in the folder
// is spare, also those a crash before the write-ahead step left beyond `count`.
void clearBackups(const QString& root, const QString& id, int count) {
    const QString directory = backupDirectory(root, id);
    // Through a link the deletions below would hit files in some other folder.
    if (QFileInfo(directory).isSymLink())
        return;
    for (int i = 0; i < count; ++i)
        QFile::remove(directory + QLatin1Char('/') + QString::number(i));
    const QStringList left = QDir(directory).entryList(QDir::Files | QDir::Hidden);
    for (const QString& name : left) {
        bool number = false;
        // Backups are named by plain index, so "12" is removed while a name such as "12.txt"
        // stays.
        name.toUInt(&number);
        if (number)
            QFile::remove(directory + QLatin1Char('/') + name);
    }
    // Succeeds only on an empty folder; a file that is not a backup keeps the folder in place.
    QDir().rmdir(directory);
}

bool executablePayload(const QString& id, const File& file) {
    // The header test catches binaries the names miss, such as "libx.so.1". The literal is split
    // because a hex escape takes in every hex digit after it, and the E of ELF would become part
    // of the number.
    return file.path == entryPath(id) || file.path.endsWith(QLatin1String(".so"))
           || file.head.startsWith(
               "\x7f"
               "ELF");
}

// The path and sha256 pairs under "files" are what a later job compares the installed files with
// and what restoreJob checks backups against. Agreements and notices are stored whole, as Base64,
// since JSON text cannot hold arbitrary bytes.
QJsonObject installedRecord(const QString& root, const Package& package,
                            const QJsonObject& consent) {
    QJsonArray files;
    for (const File& file : package.files)
        files.append(QJsonObject{{key("path"), file.path}, {key("sha256"), file.sha256}});
    QJsonArray agreements;
    for (const File& file : package.agreements)
        agreements.append(
            QJsonObject{{key("path"), file.path},
                        {key("sha256"), file.sha256},
                        {key("contentsBase64"), QString::fromLatin1(file.contents.toBase64())}});
    QJsonArray notices;
    for (const File& file : package.notices)
        notices.append(
            QJsonObject{{key("path"), file.path},
                        {key("contentsBase64"), QString::fromLatin1(file.contents.toBase64())}});
    return QJsonObject{{key("root"), root},
                       {key("manifest"), package.manifest},
                       {key("sha256"), package.sha256},
                       {key("files"), files},
                       {key("readme"), QString::fromUtf8(package.readme)},
                       {key("agreements"), agreements},
                       {key("notices"), notices},
                       {key("consent"), consent}};
}

// Undoes a job at "applying": deletes the new files, writes the backups back, then restores the
// record and resets the stage. It can be repeated after an interruption, because files already
// gone are skipped, backups are only read, and the stage changes last.
bool restoreJob(const QString& root, const QString& id, QJsonObject* job, QString* error) {
    const QJsonArray newFiles = job->value(key("newFiles")).toArray();
    const QJsonArray backups = job->value(key("backups")).toArray();
    const QJsonObject oldRecord = job->value(key("oldRecord")).toObject();
    const QJsonObject permissions = job->value(key("oldPermissions")).toObject();
    // Digest each old file must have, by path. A backup whose path has no digest here is refused.
    QMap<QString, QString> expected;
    for (const QJsonValue& value : oldRecord.value(key("files")).toArray()) {
        const QJsonObject file = value.toObject();
        expected.insert(file.value(key("path")).toString(), file.value(key("sha256")).toString());
    }
    // A manual uninstall has no installed record, so its digests come from the list in the job,
    // and a job that holds an old record as well is contradictory.
    if (job->value(key("operation")).toString() == QLatin1String("manual-uninstall")) {
        const QJsonArray manual = job->value(key("manualFiles")).toArray();
        if (!oldRecord.isEmpty() || !validManualFiles(id, manual, error))
            return false;
        for (const QJsonValue& value : manual) {
            const QJsonObject file = value.toObject();
            expected.insert(file.value(key("path")).toString(),
                            file.value(key("sha256")).toString());
        }
    }
    const QString backupFolder = backupDirectory(root, id);
    if (QFileInfo(backupFolder).isSymLink())
        return fail(error, QStringLiteral("Recovery directory uses a link."));

    const QString installation = installationDirectory(root);
    // New files go before the backups come back: a path found in both lists would otherwise lose
    // its restored contents.
    for (const QJsonValue& value : newFiles) {
        const QString path = value.toString();
        if (!ownedPath(id, path) || !safeDestination(root, path, error))
            return false;
        const QString destination = installation + QLatin1Char('/') + path;
        // exists() follows links and is false for a dangling one, so links are asked for
        // separately; remove() deletes the link itself.
        if ((QFileInfo::exists(destination) || QFileInfo(destination).isSymLink())
            && !QFile::remove(destination))
            return fail(error,
                        QStringLiteral("Could not remove a partial add-on file: %1").arg(path));
        step("restore-removed");
    }
    // The position in the list is the name of the backup file: backups[2] was saved as "2".
    for (int i = 0; i < backups.size(); ++i) {
        const QString path = backups.at(i).toString();
        if (!ownedPath(id, path) || !safeDestination(root, path, error))
            return false;
        QFile backup(backupFolder + QLatin1Char('/') + QString::number(i));
        if (!backup.open(QIODevice::ReadOnly))
            return fail(error, QStringLiteral("Could not restore add-on file: %1").arg(path));
        const QByteArray contents = backup.readAll();
        const QString destination = installation + QLatin1Char('/') + path;
        const QString digest = expected.value(path);
        // The digest is checked before anything is written, so a cut-off or altered backup never
        // reaches the installation.
        if (digest.isEmpty() || hash(contents) != digest
            || !writeBytes(destination, contents, nullptr))
            return fail(error, QStringLiteral("Recovery file is invalid: %1").arg(path));
        if (permissions.contains(path)
            && !QFile::setPermissions(destination,
                                      QFileDevice::Permissions(permissions.value(path).toInt())))
            return fail(error, QStringLiteral("Could not restore add-on permissions."));
        step("restored");
    }
    const QString record = recordPath(root, id);
    // No old record means nothing managed was installed before, so a record written by the failed
    // job has to go.
    if (oldRecord.isEmpty()) {
        if (QFileInfo::exists(record) && !QFile::remove(record))
            return fail(error, QStringLiteral("Could not restore installed information."));
    } else if (!writeBytes(record, indented(oldRecord), error)) {
        return false;
    }
    // Last step of the recovery. Until this is on disk the job still reads "applying" and the next
    // attempt restores again, which is why callers clear the backups only after this function
    // succeeds.
    job->insert(key("stage"), QStringLiteral("prepared"));
    return writeBytes(jobPath(root, id), indented(*job), error);
}

struct OldFile {
    QFileDevice::Permissions permissions;
    QByteArray contents;
};

}  // namespace

void setTransactionStepObserver(TransactionStepObserver observer) {
    stepObserver = observer;
}

void setManagerLockWaitMs(int milliseconds) {
    lockWaitMs = milliseconds;
}

// Returns the codes of applyJob. Sets *vanished when the job file disappeared while waiting, so
// that the caller can tell this from a job applied here; both return 0.
int applyJobImpl(const QString& jobFile, qint64 parentProcessId, QString* error, bool* vanished) {
    QJsonObject job;
    if (!readJson(jobFile, &job))
        return result(error, QStringLiteral("Invalid operation file."), 1);
    const QString root = job.value(key("root")).toString();
    const QString id = job.value(key("id")).toString();
    const QString operation = job.value(key("operation")).toString();
    // The job must name the very path it was read from and a root already in canonical form, so a
    // copied or moved job file is refused.
    if (!ids().contains(id) || root.isEmpty() || root != QFileInfo(root).canonicalFilePath()
        || jobPath(root, id) != jobFile
        || (operation != QLatin1String("install") && operation != QLatin1String("uninstall")
            && operation != QLatin1String("manual-uninstall")))
        return result(error, QStringLiteral("Invalid operation target."), 1);

    if (!waitForAddonProcesses(root, parentProcessId, false, error))
        return 1;
    QLockFile lock(stateDirectory(root) + QStringLiteral("/manager.lock"));
    // Code 2 keeps the job for a later attempt. The lock is held until this function returns.
    if (!lock.tryLock(lockWaitMs.load()))
        return result(error, QStringLiteral("Another add-on operation is active."), 2);
    // Another manager may have finished the job during the waits above, so the file is looked for
    // and read again under the lock. If root, id or operation differ from the first reading, the
    // checks made on them no longer count.
    if (!QFileInfo::exists(jobFile)) {
        if (vanished)
            *vanished = true;
        return 0;
    }
    QJsonObject fresh;
    if (!readJson(jobFile, &fresh) || fresh.value(key("root")).toString() != root
        || fresh.value(key("id")).toString() != id
        || fresh.value(key("operation")).toString() != operation)
        return result(error, QStringLiteral("The queued operation changed."), 2);
    job = fresh;

    // An earlier run stopped between write-ahead and finish. Its changes are undone first, so that
    // the checks below see the old installation; if that fails, the job and its backups stay for
    // another attempt.
    if (job.value(key("stage")).toString() == QLatin1String("applying")) {
        if (!restoreJob(root, id, &job, error))
            return 2;
        // The recovered job is applied afresh with backups of its own.
        clearBackups(root, id, int(job.value(key("backups")).toArray().size()));
    }

    // Checks: nothing has changed yet.
    const QJsonObject record = installed(root, id);
    if (operation == QLatin1String("uninstall") && record.isEmpty())
        return result(error, QStringLiteral("No managed installation was found."), 1);
    QJsonArray oldFiles = record.value(key("files")).toArray();
    // Files without an installed record: the job itself lists them with their digests. If a record
    // exists, the ordinary uninstall is the one that applies.
    if (operation == QLatin1String("manual-uninstall")) {
        oldFiles = job.value(key("manualFiles")).toArray();
        if (!record.isEmpty() || QFileInfo::exists(recordPath(root, id)))
            return 1;
        if (!validManualFiles(id, oldFiles, error))
            return 1;
    }

    Package package;
    const bool install = operation == QLatin1String("install");
    if (install) {
        // Only the staged copy in the state directory is ever installed.
        const QString staged = stagedPackagePath(root, id);
        // The staged file is read anew and must still have the digest, id and consent stored in
        // the job.
        if (job.value(key("package")).toString() != staged || !readPackage(staged, &package)
            || job.value(key("sha256")).toString() != package.sha256
            || package.manifest.value(key("id")).toString() != id
            || !validConsent(package, job.value(key("consent")).toObject()))
            return result(error, QStringLiteral("The staged package changed or is invalid."), 1);
        // A comparison result of 0 is refused too, so installing the same version again does not
        // pass.
        if (!record.isEmpty()
            && compareVersions(
                   record.value(key("manifest")).toObject().value(key("version")).toString(),
                   package.manifest.value(key("version")).toString())
                   >= 0)
            return result(error,
                          QStringLiteral("The installed version is already current or newer."), 1);
    }

    const QString installation = installationDirectory(root);
    // Old files by path, with contents and permissions held in memory until the backups are
    // written. The map is sorted by path, which fixes the numbering of the backups.
    QMap<QString, OldFile> kept;
    for (const QJsonValue& value : std::as_const(oldFiles)) {
        const QJsonObject file = value.toObject();
        const QString path = file.value(key("path")).toString();
        const QString destination = installation + QLatin1Char('/') + path;
        // A file that no longer has its listed digest stops the job here, before it could be
        // deleted or replaced.
        if (!ownedPath(id, path) || !safeDestination(root, path, nullptr)
            || !fileMatches(destination, file.value(key("sha256")).toString()))
            return result(error, QStringLiteral("An installed file changed: %1").arg(path), 1);
        QFile old(destination);
        if (!old.open(QIODevice::ReadOnly))
            return result(error, QStringLiteral("Could not back up %1.").arg(path), 1);
        kept.insert(path, OldFile{old.permissions(), old.readAll()});
    }
    for (const File& file : std::as_const(package.files)) {
        if (!safeDestination(root, file.path, error))
            return 1;
        const QString destination = installation + QLatin1Char('/') + file.path;
        // A target that exists may be overwritten only if it is one of the old files, since those
        // are backed up; anything else is left alone and the job fails.
        if ((QFileInfo::exists(destination) || QFileInfo(destination).isSymLink())
            && !kept.contains(file.path))
            return result(error, QStringLiteral("An unmanaged file appeared: %1").arg(file.path),
                          1);
    }

    // Back up and write ahead.
    const QString backupFolder = backupDirectory(root, id);
    if (QFileInfo(backupFolder).isSymLink())
        return result(error, QStringLiteral("Recovery directory uses a link."), 1);
    if (!QDir().mkpath(backupFolder))
        return result(error, QStringLiteral("Could not prepare recovery files."), 1);
    // Count 0 leaves the work to the directory scan, which removes numbered files from an
    // interrupted run. It may remove the folder as well, hence the second mkpath.
    clearBackups(root, id, 0);
    if (!QDir().mkpath(backupFolder))
        return result(error, QStringLiteral("Could not prepare recovery files."), 1);
    QJsonArray backups;
    QJsonObject permissions;
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        // The size before the append is the index: the first path is saved as "0", the second as
        // "1". A path joins the list only once its backup is written.
        if (!writeBytes(backupFolder + QLatin1Char('/') + QString::number(backups.size()),
                        it.value().contents, error)) {
            clearBackups(root, id, int(backups.size()));
            return 1;
        }
        backups.append(it.key());
        permissions.insert(it.key(), int(it.value().permissions.toInt()));
    }
    step("backed-up");
    QJsonArray newFiles;
    for (const File& file : std::as_const(package.files))
        newFiles.append(file.path);
    // Everything restoreJob reads must be in the job before the first change. A crash before this
    // write leaves the installation untouched and the stage not yet "applying"; a crash after it
    // leads to recovery.
    job.insert(key("oldPermissions"), permissions);
    job.insert(key("stage"), QStringLiteral("applying"));
    job.insert(key("oldRecord"), record);
    job.insert(key("backups"), backups);
    job.insert(key("newFiles"), newFiles);
    if (!writeBytes(jobFile, indented(job), error)) {
        clearBackups(root, id, int(backups.size()));
        return 1;
    }
    step("write-ahead");

    // Change; from here every failure rolls back.
    const auto rollBack = [&]() {
        // restoreJob gets no error pointer, so the text of the failure that led here survives.
        // After a successful restore the result is 1 and applyJob drops the job; otherwise 2 keeps
        // job and backups.
        if (restoreJob(root, id, &job, nullptr)) {
            clearBackups(root, id, int(backups.size()));
            return 1;
        }
        return result(error, QStringLiteral("Recovery is required before starting Tavrin."), 2);
    };
    // Old files that the new package no longer has disappear here too. For both kinds of uninstall
    // the package is empty and this loop is the whole change to the files.
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        if (!QFile::remove(installation + QLatin1Char('/') + it.key()))
            return rollBack();
        step("removed");
    }
    for (const File& file : std::as_const(package.files)) {
        if (!writePayloadFile(installation + QLatin1Char('/') + file.path, file, error))
            return rollBack();
        step("written");
    }
    for (const File& file : std::as_const(package.files)) {
        const QString destination = installation + QLatin1Char('/') + file.path;
        const bool executable = executablePayload(id, file);
        if (!QFile::setPermissions(destination,
                                   executable ? kExecutablePermissions : kDataPermissions))
            return rollBack();
        // Checked at its final place and before the record is written, so a binary that fails is
        // rolled back and never recorded as installed.
        if (executable && !verifyInstalledBinary(destination, error))
            return rollBack();
    }
    step("permissions");
    if (install) {
        if (!writeBytes(
                recordPath(root, id),
                indented(installedRecord(root, package, job.value(key("consent")).toObject())),
                error))
            return rollBack();
    } else if (operation == QLatin1String("uninstall")) {
        if (!QFile::remove(recordPath(root, id)))
            return rollBack();
    }
    step("record");

    // Finish.
    const QString top = entryPath(id).section(QLatin1Char('/'), 0, 0) + QLatin1Char('/');
    QStringList folders;
    for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
        for (QString folder = it.key().section(QLatin1Char('/'), 0, -2); folder.startsWith(top);
             folder = folder.section(QLatin1Char('/'), 0, -2)) {
            if (!folders.contains(folder))
                folders.append(folder);
        }
    }
    // Longest first puts a folder ahead of its parents, so "a/b/c" is gone before "a/b" is tried.
    // rmdir fails on a folder that still has contents, and that result is ignored on purpose of
    // keeping folders in use.
    std::stable_sort(folders.begin(), folders.end(),
                     [](const QString& a, const QString& b) { return a.size() > b.size(); });
    for (const QString& folder : std::as_const(folders))
        QDir(installation).rmdir(folder);
    step("pruned");
    // Deleting the job completes the transaction. The backups go afterwards: in the other order a
    // crash in between would leave a job at "applying" with nothing to restore from.
    QFile::remove(jobFile);
    if (install)
        QFile::remove(stagedPackagePath(root, id));
    step("job-removed");
    clearBackups(root, id, int(backups.size()));
    return 0;
}

int applyJob(const QString& jobFileGiven, qint64 parentProcessId, QString* error) {
    const QString jobFile = QFileInfo(jobFileGiven).absoluteFilePath();
    QJsonObject job;
    const bool readable = readJson(jobFile, &job);
    // A job already gone counts as done. One that exists but cannot be read goes on to
    // applyJobImpl, which fails with 1, and the file is left in place.
    if (!readable && !QFileInfo::exists(jobFile))
        return 0;

    const QString root = job.value(key("root")).toString();
    const QString id = job.value(key("id")).toString();
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QFileInfo file(jobFile);
    const QString folder = file.absolutePath();
    if (readable) {
        const QFileInfo folderInfo(folder);
        const QFileInfo parent(folderInfo.absolutePath());
        const QFileInfo storage(parent.absolutePath());
        const QString invalid = QStringLiteral("Invalid add-on manager state directory.");
        // The expected place is storage name, "addon-manager", root key, then the id with
        // ".job.json". Each part is compared and the last three must not be links, so a job file
        // lying elsewhere cannot choose the state directory.
        if (canonicalRoot.isEmpty() || !ids().contains(id)
            || file.fileName() != id + QStringLiteral(".job.json")
            || folderInfo.fileName() != rootKey(canonicalRoot) || folderInfo.isSymLink()
            || parent.isSymLink() || parent.fileName() != QLatin1String("addon-manager")
            || storage.fileName() != currentProductStorageName() || file.isSymLink())
            return result(error, invalid, 1);
        // Shared state that outlives this call, so each return from here on clears it.
        stateOverride() = folder;
    }

    bool vanished = false;
    const int code = applyJobImpl(jobFile, parentProcessId, error, &vanished);
    // Another manager dealt with the job, so an error report it may have left must not be removed
    // as it would be for code 0.
    if (vanished) {
        stateOverride().clear();
        return code;
    }
    if (readable && ids().contains(id) && root == canonicalRoot && jobPath(root, id) == jobFile) {
        if (code == 1) {
            QJsonObject now;
            readJson(jobFile, &now);
            // Failure before recovery could run, for example a timeout while waiting for
            // processes. The job and its backups are still needed, so nothing is cleaned up.
            if (now.value(key("stage")).toString() == QLatin1String("applying")) {
                stateOverride().clear();
                return 1;
            }
            // Written even without a text: finishPendingOperations takes the mere presence of a
            // readable report as a failure.
            writeBytes(errorFilePath(root, id), error ? error->toUtf8() : QByteArray(), nullptr);
            clearBackups(root, id, int(now.value(key("backups")).toArray().size()));
            QFile::remove(jobFile);
            // A job names its staged copy; nothing else in the file system is removed for it.
            if (now.value(key("package")).toString() == stagedPackagePath(root, id))
                QFile::remove(stagedPackagePath(root, id));
        } else if (code == 0) {
            QFile::remove(errorFilePath(root, id));
        }
    }
    stateOverride().clear();
    return code;
}

}  // namespace tavrin::addons
