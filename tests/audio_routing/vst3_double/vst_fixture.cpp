/*
 * Signs the built add-on double once per installation and sets a test process up to use its own
 * copy of it. The signed file and the root certificate lie below the installation root, where
 * later runs reuse them, and a lock file keeps parallel tests from signing at the same time.
 * enablePlugins then points settings and add-on path into the test's folder before it asks for the
 * service.
 */
#include "vst_fixture.h"

#include "../../addons/addon_fixture.h"
#include "addons/binary_verification.h"
#include "audio_routing/vst_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

namespace vsttest {
namespace {

QString installationRoot() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/..");
}

}  // namespace

QString signedDouble(QString* failure) {
    const QString root = installationRoot();
    QLockFile lock(root + "/signing.lock");
    // Lets a waiting test take over a lock older than 120 s.
    lock.setStaleLockTime(120000);
    if (!lock.lock())
        return {};
    const QString pem = root + "/share/tavrin/codesign-root.pem";
    const QString target = root + "/signed/tavrin-vst3-addon";
    const QFileInfo built(VST3_TEST_ADDON);
    // Both files are needed, as the signature is only of use with its root certificate. Equal
    // times count as up to date.
    if (QFileInfo::exists(pem) && QFileInfo(target).exists()
        && QFileInfo(target).lastModified() >= built.lastModified())
        return target;
    addontest::SigningAuthority authority(root + "/ca");
    if (!authority.ready()) {
        *failure = "the test CA could not be made";
        return {};
    }
    QFile source(VST3_TEST_ADDON);
    if (!source.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = authority.sign(source.readAll(), "TEST", failure);
    if (bytes.isEmpty() || !addontest::writeFile(target, bytes))
        return {};
    QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // QFile::copy does not overwrite, so the old certificate has to go first.
    QFile::remove(pem);
    if (!QDir().mkpath(root + "/share/tavrin") || !QFile::copy(authority.rootCertificate(), pem))
        return {};
    return target;
}

bool enablePlugins(const QString& folder, QString* failure) {
    const QString addon = signedDouble(failure);
    if (addon.isEmpty())
        return false;
    tavrin::addons::setSigningToolLimits(60000, 60000);
    // Set before instance() is first called below, as is the add-on path.
    qApp->setProperty("tavrin.settingsFile", folder + "/user.ini");
    const QString installed = folder + "/addon/tavrin-vst3-addon";
    if (!QDir().mkpath(folder + "/addon") || !QFile::copy(addon, installed)) {
        *failure = "the double could not be installed";
        return false;
    }
    qputenv("TAVRIN_VST3_ADDON_FILE", QFile::encodeName(installed));
    if (!tavrin::VstService::instance()->available()
        || !tavrin::VstService::instance()->setEnabled(true)) {
        *failure = "plug-ins could not be switched on";
        return false;
    }
    return true;
}

}  // namespace vsttest
