/*
 * Signs the test add-ons with a test CA, puts the signed loopback add-on where the program loads
 * it from, and gives tests its switches and call log. installAddon relies on signedAddon, which
 * signs both add-ons whenever one copy is out of date. controls() loads the add-on through
 * NetworkVideoAddon, so it returns null until a usable one is installed.
 */
#include "network_video_fixture.h"

#include "../addons/addon_fixture.h"
#include "network_video/network_video_addon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <memory>

namespace nvtest {

namespace {

QString installationRoot() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/..");
}

QString builtPath(const QString& name) {
    // Any name other than nvtest_addon_no_entry gives the full add-on.
    return name == "nvtest_addon_no_entry" ? QString(NVTEST_ADDON_NO_ENTRY) : QString(NVTEST_ADDON);
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Signs both add-ons again when either was rebuilt; the units of this executable share the
// result, so the lock keeps them from signing at the same time.
bool signAll(QString* failure) {
    const QString root = installationRoot();
    QLockFile lock(root + "/signing.lock");
    // In milliseconds, so two minutes: a lock younger than that is not taken over from a process
    // that is still signing.
    lock.setStaleLockTime(120000);
    if (!lock.lock())
        return false;
    const QString pem = root + "/share/tavrin/codesign-root.pem";
    // Checked with the lock held, so a process that waited for another one's signing finds the
    // copies up to date and returns. The certificate and both copies must exist, and no copy may
    // be older than its build.
    bool fresh = QFileInfo::exists(pem);
    for (const QString name : {"nvtest_addon", "nvtest_addon_no_entry"}) {
        const QFileInfo built(builtPath(name));
        const QFileInfo signedCopy(root + "/signed/" + name + ".so");
        fresh = fresh && signedCopy.exists() && signedCopy.lastModified() >= built.lastModified();
    }
    if (fresh)
        return true;
    addontest::SigningAuthority authority(root + "/ca");
    if (!authority.ready()) {
        if (failure)
            *failure = "the test CA could not be made";
        return false;
    }
    // Both are signed by the same authority, because the installation gets one root certificate
    // for the two of them.
    for (const QString name : {"nvtest_addon", "nvtest_addon_no_entry"}) {
        const QByteArray bytes = authority.sign(readAll(builtPath(name)), "TEST", failure);
        if (bytes.isEmpty() || !addontest::writeFile(root + "/signed/" + name + ".so", bytes))
            return false;
    }
    // QFile::copy does not overwrite, so the old certificate has to go first. On a first run it
    // appears only after both copies are written, so a run that failed halfway is not taken for
    // fresh.
    QFile::remove(pem);
    return QDir().mkpath(root + "/share/tavrin") && QFile::copy(authority.rootCertificate(), pem);
}

}  // namespace

QString signedAddon(const QString& name, QString* failure) {
    if (!signAll(failure))
        return QString();
    return installationRoot() + "/signed/" + name + ".so";
}

bool installAddon(QString* failure) {
    const QString source = signedAddon("nvtest_addon", failure);
    const QString target = tavrin::networkVideoAddonPath();
    if (source.isEmpty() || target.isEmpty())
        return false;
    // Needed for the same reason: the copy below fails if the target exists.
    QFile::remove(target);
    return QDir().mkpath(QFileInfo(target).absolutePath()) && QFile::copy(source, target);
}

// The instance is kept for as long as it is usable and tried again otherwise, so a call made
// before installation does no lasting harm. The cast holds only if api() returns the add-on's own
// pointer, since the base table is the first member of NvTestApi.
const NvTestApi* controls() {
    static std::unique_ptr<tavrin::NetworkVideoAddon> addon;
    if (!addon || !addon->usable())
        addon = std::make_unique<tavrin::NetworkVideoAddon>();
    return addon->usable() ? reinterpret_cast<const NvTestApi*>(addon->api()) : nullptr;
}

void resetSwitches() {
    const NvTestApi* api = controls();
    if (!api)
        return;
    // Setting hang to 0 also wakes a receive call that is blocked on it.
    for (const char* key : {"table", "create", "sender", "discovery", "receive", "hang"})
        api->control(key, 0);
    api->clear_log();
}

}  // namespace nvtest
