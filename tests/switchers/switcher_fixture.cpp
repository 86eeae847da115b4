/*
 * Prepares a signed add-on for the tests and talks to it through environment variables and two
 * files in the scratch directory. installAtemAddon() reuses or makes the signed copy, places it
 * and exports the paths. After that setControls() is the way in to the add-on, and calls() and
 * callThreads() read its log back.
 */
#include "switcher_fixture.h"

#include "../addons/addon_fixture.h"
#include "common/tavrin_test.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <cstdio>

namespace switchertest {

namespace {

QString installationRoot() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/..");
}

QString controlFile() {
    return tavrin::test::scratchDirectory() + "/atem-control.txt";
}

QString logFile() {
    return tavrin::test::scratchDirectory() + "/atem-calls.txt";
}

// A file that cannot be opened reads as empty, so calls() returns an empty list while there is no
// log.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The units of this executable share the signed copy, so the lock keeps them from signing at the
// same time.
QString signedAddon(QString* failure) {
    const QString root = installationRoot();
    QLockFile lock(root + "/signing.lock");
    lock.setStaleLockTime(120000);
    if (!lock.lock())
        return QString();
    const QString pem = root + "/share/tavrin/codesign-root.pem";
    const QString signedCopy = root + "/signed/tavrin-atem-addon.so";
    // The signed copy is reused while it is no older than the built add-on. A rebuild makes the
    // add-on newer and leads to a new signing.
    if (QFileInfo::exists(pem) && QFileInfo::exists(signedCopy)
        && QFileInfo(signedCopy).lastModified() >= QFileInfo(ATEM_TEST_ADDON).lastModified())
        return signedCopy;
    addontest::SigningAuthority authority(root + "/ca");
    if (!authority.ready()) {
        if (failure)
            *failure = "the test CA could not be made";
        return QString();
    }
    const QByteArray bytes = authority.sign(readAll(ATEM_TEST_ADDON), "TEST", failure);
    if (bytes.isEmpty() || !addontest::writeFile(signedCopy, bytes))
        return QString();
    // QFile::copy does not overwrite, so the old certificate has to go first. If the copy then
    // fails, the missing certificate makes the next run sign again.
    QFile::remove(pem);
    if (!QDir().mkpath(root + "/share/tavrin") || !QFile::copy(authority.rootCertificate(), pem))
        return QString();
    return signedCopy;
}

}  // namespace

bool installAtemAddon(QString* failure) {
    const QString source = signedAddon(failure);
    if (source.isEmpty())
        return false;
    const QString folder = tavrin::test::scratchDirectory() + "/switcher-addons";
    QDir().mkpath(folder);
    // The copy fails if the target exists, so this function can succeed only once per scratch
    // directory.
    if (!QFile::copy(source, folder + "/tavrin-atem-addon.so"))
        return false;
    qputenv("TAVRIN_SWITCHER_ADDON_DIR", folder.toUtf8());
    qputenv("TAVRIN_TEST_ATEM_CONTROL", controlFile().toUtf8());
    qputenv("TAVRIN_TEST_ATEM_LOG", logFile().toUtf8());
    setControls({});
    clearCalls();
    return true;
}

// Only the folder variable changes; the control and log paths stay as they were.
void leaveAtemAddonOut() {
    const QString folder = tavrin::test::scratchDirectory() + "/no-switcher-addons";
    QDir().mkpath(folder);
    qputenv("TAVRIN_SWITCHER_ADDON_DIR", folder.toUtf8());
}

void setControls(const QStringList& lines) {
    // Written whole and renamed, so the add-on never reads half a file.
    const QString temporary = controlFile() + ".new";
    addontest::writeFile(temporary, lines.join('\n').toUtf8() + '\n');
    // QFile::rename refuses an existing target, while the POSIX call replaces it in one step.
    std::rename(QFile::encodeName(temporary).constData(),
                QFile::encodeName(controlFile()).constData());
}

QStringList calls() {
    QStringList lines;
    // A log line "poll 1 5 @77" becomes "poll 1 5". The cut is made at the last " @", and what
    // follows it is the thread number that callThreads() reads.
    for (const QByteArray& line : readAll(logFile()).split('\n'))
        if (!line.isEmpty())
            lines << QString::fromUtf8(line.left(line.lastIndexOf(" @")));
    return lines;
}

QList<quintptr> callThreads() {
    QList<quintptr> threads;
    for (const QByteArray& line : readAll(logFile()).split('\n'))
        if (!line.isEmpty())
            threads << quintptr(line.mid(line.lastIndexOf(" @") + 2).toULongLong());
    return threads;
}

void clearCalls() {
    QFile::remove(logFile());
}

QString useSettingsFile(const QString& name) {
    const QString path = tavrin::test::scratchDirectory() + "/" + name;
    qputenv("TAVRIN_SWITCHER_SETTINGS_FILE", path.toUtf8());
    return path;
}

}  // namespace switchertest
