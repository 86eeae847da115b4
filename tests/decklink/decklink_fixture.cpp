#include "decklink_fixture.h"

#include "../addons/addon_fixture.h"
#include "outputs/decklink_addon.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>

#include <memory>

namespace dltest {

namespace {

QString installationRoot() {
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/..");
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Signs the add-on again when it was rebuilt; the units of this executable share the result.
bool signAddon(QString* failure) {
    const QString root = installationRoot();
    QLockFile lock(root + "/signing.lock");
    lock.setStaleLockTime(120000);
    if (!lock.lock())
        return false;
    const QString pem = root + "/share/tavrin/codesign-root.pem";
    const QFileInfo built(QStringLiteral(DLTEST_ADDON));
    const QFileInfo signedCopy(root + "/signed/dltest_addon.so");
    if (QFileInfo::exists(pem) && signedCopy.exists()
        && signedCopy.lastModified() >= built.lastModified())
        return true;
    addontest::SigningAuthority authority(root + "/ca");
    if (!authority.ready()) {
        if (failure)
            *failure = "the test CA could not be made";
        return false;
    }
    const QByteArray bytes = authority.sign(readAll(built.filePath()), "TEST", failure);
    if (bytes.isEmpty() || !addontest::writeFile(signedCopy.filePath(), bytes))
        return false;
    QFile::remove(pem);
    return QDir().mkpath(root + "/share/tavrin") && QFile::copy(authority.rootCertificate(), pem);
}

}  // namespace

QString signedAddon(const QString& name, QString* failure) {
    if (!signAddon(failure))
        return QString();
    const QString root = installationRoot();
    const QString path = root + "/signed/" + name;
    if (name != "dltest_addon.so") {
        QFile::remove(path);
        if (!QFile::copy(root + "/signed/dltest_addon.so", path))
            return QString();
    }
    return path;
}

bool useAddon(QString* failure) {
    const QString path = signedAddon(QStringLiteral("dltest_addon.so"), failure);
    if (path.isEmpty())
        return false;
    qputenv("TAVRIN_DECKLINK_ADDON_FILE", path.toUtf8());
    qputenv("TAVRIN_DECKLINK_ALLOW_TEST_ADDON", "1");
    return true;
}

const DlTestApi* controls() {
    static std::unique_ptr<tavrin::decklink::Addon> addon;
    if (!addon || !addon->usable())
        addon = std::make_unique<tavrin::decklink::Addon>();
    return addon->usable() ? reinterpret_cast<const DlTestApi*>(addon->api()) : nullptr;
}

void resetSwitches() {
    const DlTestApi* api = controls();
    if (!api)
        return;
    for (const char* key :
         {"table", "open", "channels", "open_output", "send_video", "preroll", "read", "no_signal",
          "audio_only", "clock_back", "bad_uyvy", "hold_listing"})
        api->control(key, 0);
    api->clear_log();
    api->set_dump_dir(nullptr);
}

int logCount(const QString& prefix) {
    const DlTestApi* api = controls();
    if (!api)
        return -1;
    int count = 0;
    for (const QString& line : QString::fromUtf8(api->call_log()).split('\n'))
        count += line.startsWith(prefix) ? 1 : 0;
    return count;
}

}  // namespace dltest
