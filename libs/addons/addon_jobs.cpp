/*
 * Turns a request to install or remove an add-on into a JSON job file and starts the add-on
 * manager on it. Both queue functions keep the same order: resolve the root, refuse if a job file
 * for the add-on exists, compare the installation record with the files on disk, write the job,
 * launch the manager and clear the old error text. The checks come before the first write, so a
 * refused request leaves the disk as it was. The job file is both the message to the manager and
 * the mark that an operation is waiting, so a failed launch has to remove it again.
 */
#include "addons/addon_jobs.h"

#include "addons/addon_internal.h"
#include "addons/addon_package.h"
#include "addons/addon_registry.h"
#include "platform/files/regular_file.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QSet>

namespace tavrin::addons {
namespace {

// Returns false so that a failed check can set its text and leave in one statement. With a null
// `error` the text is dropped.
bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

QString errorPath(const QString& applicationDirectory, const QString& id) {
    return stateDirectory(applicationDirectory) + QLatin1Char('/') + id
           + QStringLiteral(".error.txt");
}

QByteArray jobText(const QJsonObject& job) {
    return QJsonDocument(job).toJson(QJsonDocument::Indented);
}

}  // namespace

// QSaveFile writes to a temporary file and renames it on commit, so a reader finds either the old
// contents or the complete new ones. It does not create folders, hence the mkpath first.
bool writeBytes(const QString& path, const QByteArray& bytes, QString* error) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(error, QStringLiteral("Could not create the destination directory."));
    QSaveFile file(path);
    // The chain stops at the first failure. A short write never reaches commit(), and the
    // temporary file is then discarded with `file`, leaving an existing target untouched.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return fail(error, QStringLiteral("Could not write %1.").arg(path));
    return true;
}

// Like writeBytes, but the contents are inflated straight into the file. extractPayload knows only
// after the last byte whether the checksums hold, so wrong bytes may already be in the temporary
// file; leaving out commit() throws them away.
bool writePayloadFile(const QString& path, const File& payload, QString* error) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(error, QStringLiteral("Could not create the destination directory."));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !extractPayload(payload, &file) || !file.commit())
        return fail(error, QStringLiteral("Could not write %1.").arg(path));
    return true;
}

// Gives the digest as lowercase hex, or an empty string when the file cannot be opened or read.
// Callers have to treat the empty string as a failure, as queueUninstall does by passing the
// result to validSha.
QString fileSha256(const QString& path) {
    QFile file;
    if (!platform::openRegularFile(path, &file))
        return QString();
    QCryptographicHash digest(QCryptographicHash::Sha256);
    if (!digest.addData(&file))
        return QString();
    return QString::fromLatin1(digest.result().toHex());
}

// A hand-placed add-on is known by its entry file alone, since no record lists its other files. An
// id without an entry path gives an empty list, and validManualFiles then refuses whatever it is
// given.
QStringList manualPaths(const QString& id) {
    const QString entry = entryPath(id);
    return entry.isEmpty() ? QStringList() : QStringList{entry};
}

bool validManualFiles(const QString& id, const QJsonArray& files, QString* error) {
    if (files.isEmpty())
        return fail(error, QStringLiteral("No manual add-on files were selected."));
    const QStringList allowed = manualPaths(id);
    QSet<QString> seen;
    for (const QJsonValue& value : files) {
        const QJsonObject file = value.toObject();
        const QJsonValue path = file.value(QLatin1String("path"));
        const QJsonValue sha = file.value(QLatin1String("sha256"));
        // toObject() and toString() give empty values for a wrong type, so reading before these
        // tests does no harm. The count of two refuses extra keys, and `seen` refuses a path
        // listed twice.
        if (!value.isObject() || file.size() != 2 || !path.isString() || !sha.isString()
            || !allowed.contains(path.toString()) || seen.contains(path.toString())
            || !validSha(sha.toString()))
            return fail(error, QStringLiteral("Invalid manual add-on file list."));
        seen.insert(path.toString());
    }
    // While manualPaths allows a single path, a list that got through the loop already holds it.
    // The test matters as soon as more paths are allowed, because the entry file must stay
    // mandatory.
    if (!seen.contains(entryPath(id)))
        return fail(error, QStringLiteral("The manually installed add-on is missing."));
    return true;
}

// Checks that a write to `relativePath` below the installation directory would land there and not
// behind a link. Parts that do not exist yet pass, so it can be asked before the folders are made.
bool safeDestination(const QString& applicationDirectory, const QString& relativePath,
                     QString* error) {
    if (!validPath(relativePath))
        return fail(error, QStringLiteral("Invalid destination path."));
    const QString root = QFileInfo(applicationDirectory).canonicalFilePath();
    if (root.isEmpty() || !QFileInfo(applicationExecutable(root)).isFile())
        return fail(error, QStringLiteral("The Tavrin installation was not found."));
    // The installation directory is <data>/<storage word>/addons/<root key>. Links at or above
    // <data> are the user's own layout (a linked home or ~/.local) and are resolved; from the
    // storage word down, a folder must be itself, or a write could be sent elsewhere.
    const QString installation = installationDirectory(root);
    // Three levels up from the installation: /home/u/.local/share/word/addons/key becomes
    // /home/u/.local/share.
    const QString data = QDir::cleanPath(installation + QStringLiteral("/../../.."));
    const QString canonicalData = QFileInfo(data).canonicalFilePath();
    // Appending "/" and a part to "/" would give "//part".
    QString path = data == QLatin1String("/") ? QString() : data;
    // If <data> does not exist, canonicalData is empty, but then nothing below it exists either
    // and `resolved` is not compared with anything.
    QString resolved = canonicalData == QLatin1String("/") ? QString() : canonicalData;
    // Extends both paths by one part, so it must be called once per part and in order; the second
    // loop goes on where the first one stopped.
    const auto linked = [&](const QString& part) {
        path += QLatin1Char('/') + part;
        resolved += QLatin1Char('/') + part;
        const QFileInfo info(path);
        // isSymLink() catches a dangling link, for which exists() is false because it follows the
        // link. exists() guards the comparison, as canonicalFilePath() is empty for a missing
        // file.
        return info.isSymLink() || (info.exists() && info.canonicalFilePath() != resolved);
    };
    // The list is built once, before linked() lengthens `path`. With `path` at
    // /home/u/.local/share it holds "word", "addons" and "key".
    for (const QString& part : installation.mid(path.size() + 1).split(QLatin1Char('/'))) {
        if (linked(part))
            return fail(error, QStringLiteral("The add-on directory uses a link."));
    }
    for (const QString& part : relativePath.split(QLatin1Char('/'))) {
        if (linked(part))
            return fail(error, QStringLiteral("A destination uses a link: %1").arg(path));
    }
    return true;
}

// Tells whether a path belongs to the add-on, meaning that it lies below the first folder of its
// entry path.
bool ownedPath(const QString& id, const QString& relativePath) {
    const QString entry = entryPath(id);
    if (entry.isEmpty() || !validPath(relativePath))
        return false;
    // The slash belongs to the comparison: for an entry "Foo/bin/x" the prefix is "Foo/", so
    // "foo/readme" matches and "Foobar/x" does not.
    const QString top = entry.section(QLatin1Char('/'), 0, 0) + QLatin1Char('/');
    return relativePath.startsWith(top, Qt::CaseInsensitive);
}

// Starts the manager detached, so it can outlive this process, whose id it receives. True means
// only that it was started; how the job ends is not known here.
bool launch(const QString& applicationDirectory, const QString& jobFile, QString* error) {
    const QString manager = managerExecutable(applicationDirectory);
    if (!QFileInfo::exists(manager))
        return fail(error, QStringLiteral("The add-on manager executable is missing."));
    const QStringList arguments{QStringLiteral("--apply"), jobFile, QStringLiteral("--parent-pid"),
                                QString::number(QCoreApplication::applicationPid())};
    if (!QProcess::startDetached(manager, arguments, applicationDirectory))
        return fail(error, QStringLiteral("Could not start the add-on manager."));
    return true;
}

bool queueInstall(const QString& applicationDirectory, const QString& packagePath,
                  const QString& expectedId, const QString& expectedVersion,
                  const QString& expectedSha256, const QJsonObject& consent, QString* error) {
    const QString root = QFileInfo(applicationDirectory).canonicalFilePath();
    Package package;
    if (!readPackage(packagePath, &package, error))
        return false;
    const QString id = package.manifest.value(QLatin1String("id")).toString();
    const QString version = package.manifest.value(QLatin1String("version")).toString();
    if ((!expectedId.isEmpty() && expectedId != id)
        || (!expectedVersion.isEmpty() && expectedVersion != version)
        || (!expectedSha256.isEmpty() && expectedSha256 != package.sha256))
        return fail(error, QStringLiteral("The package does not match the catalog."));
    if (!validConsent(package, consent))
        return fail(error,
                    QStringLiteral("Agreement to this package is required before installation."));
    const QString job = jobPath(root, id);
    // Must come before the staging below: the staged name depends on the id alone, so a second
    // request would replace the package of the job still waiting.
    if (QFileInfo::exists(job))
        return fail(error, QStringLiteral("An operation is already waiting for this add-on."));

    const QJsonObject record = installed(root, id);
    // Refuses the same version as well as an older one. An empty record means a first install and
    // skips the comparison.
    if (!record.isEmpty()
        && compareVersions(record.value(QLatin1String("manifest"))
                               .toObject()
                               .value(QLatin1String("version"))
                               .toString(),
                           version)
               >= 0)
        return fail(error, QStringLiteral("The installed version is already current or newer."));
    // Without a record the set stays empty, and a file already at a destination then counts as
    // unmanaged. Paths are case-folded so that a file recorded with other letter case is still
    // recognised.
    const QJsonArray recordFiles = record.value(QLatin1String("files")).toArray();
    QSet<QString> managed;
    for (const QJsonValue& file : recordFiles)
        managed.insert(file.toObject().value(QLatin1String("path")).toString().toCaseFolded());

    const QString installation = installationDirectory(root);
    for (const File& file : std::as_const(package.files)) {
        if (!safeDestination(root, file.path, error))
            return false;
        if (QFileInfo::exists(installation + QLatin1Char('/') + file.path)
            && !managed.contains(file.path.toCaseFolded()))
            return fail(error,
                        QStringLiteral("An unmanaged file already exists: %1").arg(file.path));
    }
    // Files of the present installation must still be as recorded, so an update does not overwrite
    // local changes. A path is opened only after it proved to be the add-on's own and free of
    // links; a deleted file gives an empty digest, which differs from a recorded one.
    for (const QJsonValue& value : recordFiles) {
        const QJsonObject file = value.toObject();
        const QString path = file.value(QLatin1String("path")).toString();
        if (!ownedPath(id, path) || !safeDestination(root, path, nullptr)
            || fileSha256(installation + QLatin1Char('/') + path)
                   != file.value(QLatin1String("sha256")).toString())
            return fail(error, QStringLiteral("An installed file was changed: %1").arg(path));
    }

    if (!QDir().mkpath(stateDirectory(root)))
        return fail(error, QStringLiteral("Could not create manager data."));
    const QString staged =
        stateDirectory(root) + QLatin1Char('/') + id + QStringLiteral(".tavrinaddon");
    // QFile::copy does not overwrite, so a package left from an earlier run has to go first.
    QFile::remove(staged);
    if (!QFile::copy(packagePath, staged))
        return fail(error, QStringLiteral("Could not stage the package."));

    // The digest is that of the bytes readPackage checked, not of the copy. If the file at
    // packagePath changed between the two, the staged copy does not match the job.
    const QJsonObject jobObject{
        {QStringLiteral("root"), root},
        {QStringLiteral("id"), id},
        {QStringLiteral("operation"), QStringLiteral("install")},
        {QStringLiteral("package"), staged},
        {QStringLiteral("sha256"), package.sha256},
        {QStringLiteral("consent"), consent},
    };
    // The job has to be on disk before the launch, since the manager is handed only its path. A
    // job file left after a failure would make later requests for this add-on fail as already
    // waiting.
    if (!writeBytes(job, jobText(jobObject), error) || !launch(applicationDirectory, job, error)) {
        QFile::remove(job);
        QFile::remove(staged);
        return false;
    }
    // Cleared only once the new job is under way, so a request that fails keeps the earlier error
    // text.
    QFile::remove(errorPath(root, id));
    return true;
}

// Queues one of two jobs. With a record the job needs only the id; without one it lists the
// hand-placed files and the digest each has now, which ties the job to the contents seen at this
// moment.
bool queueUninstall(const QString& applicationDirectory, const QString& id, QString* error) {
    const QString root = QFileInfo(applicationDirectory).canonicalFilePath();
    if (root.isEmpty() || !ids().contains(id))
        return fail(error, QStringLiteral("Invalid add-on target."));
    const QString job = jobPath(root, id);
    if (QFileInfo::exists(job))
        return fail(error, QStringLiteral("An operation is already waiting for this add-on."));

    const QJsonObject record = installed(root, id);
    QJsonObject jobObject{
        {QStringLiteral("root"), root},
        {QStringLiteral("id"), id},
        {QStringLiteral("operation"),
         record.isEmpty() ? QStringLiteral("manual-uninstall") : QStringLiteral("uninstall")},
    };
    if (record.isEmpty()) {
        // A record file that yields no record must not lead to the manual route, which knows only
        // the entry file and would pass over the other managed files.
        if (QFileInfo::exists(recordPath(root, id)))
            return fail(error, QStringLiteral("The add-on management record is invalid."));
        QJsonArray files;
        const QString installation = installationDirectory(root);
        for (const QString& path : manualPaths(id)) {
            if (!safeDestination(root, path, error))
                return false;
            const QFileInfo info(installation + QLatin1Char('/') + path);
            // A missing file is no error here. If none is found the list stays empty, and
            // validManualFiles below refuses it.
            if (!info.exists())
                continue;
            if (!info.isFile())
                return fail(error, QStringLiteral("An add-on path is not a file: %1").arg(path));
            const QString digest = fileSha256(info.filePath());
            if (!validSha(digest))
                return fail(error, QStringLiteral("Could not inspect add-on file: %1").arg(path));
            files.append(
                QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("sha256"), digest}});
        }
        if (!validManualFiles(id, files, error))
            return false;
        jobObject.insert(QStringLiteral("manualFiles"), files);
    }
    if (!writeBytes(job, jobText(jobObject), error) || !launch(applicationDirectory, job, error)) {
        QFile::remove(job);
        return false;
    }
    QFile::remove(errorPath(root, id));
    return true;
}

}  // namespace tavrin::addons
