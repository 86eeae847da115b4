#include "vst_fixture.h"

#include "../../addons/addon_fixture.h"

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
    lock.setStaleLockTime(120000);
    if (!lock.lock())
        return {};
    const QString pem = root + "/share/tavrin/codesign-root.pem";
    const QString target = root + "/signed/tavrin-vst3-addon";
    const QFileInfo built(VST3_TEST_ADDON);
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
    QFile::remove(pem);
    if (!QDir().mkpath(root + "/share/tavrin") || !QFile::copy(authority.rootCertificate(), pem))
        return {};
    return target;
}

}  // namespace vsttest
