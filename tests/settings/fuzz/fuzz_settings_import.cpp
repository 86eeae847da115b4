// Imports arbitrary bytes as a settings export file into a private settings file. A refused
// import must leave that file byte for byte as it was; an accepted one must leave a file whose
// snapshot passes validation again, still holding the key of another component.

#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

#include "settings/controller_settings_snapshot.h"
#include "settings/controller_settings_transfer.h"

namespace {

const QString kForeignKey = QStringLiteral("fileDialog/lastMediaDirectory");

struct Workspace {
    QTemporaryDir directory;
    QString settingsPath;
    QString importPath;

    Workspace() {
        if (!directory.isValid())
            std::abort();
        settingsPath = directory.filePath(QStringLiteral("user.ini"));
        importPath = directory.filePath(QStringLiteral("import.json"));
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(kForeignKey, QStringLiteral("/media/show"));
        settings.setValue(QStringLiteral("time/fontSize"), 20);
        settings.setValue(QStringLiteral("switcher/roland/profiles"),
                          QVariantMap{{QStringLiteral("vr120hd"),
                                       QVariantMap{{QStringLiteral("password"), "abcd"}}}});
        settings.sync();
        if (settings.status() != QSettings::NoError)
            std::abort();
    }
};

// The shortcut rules ask the platform for its standard keys, which needs a GUI application.
void ensureApplication() {
    if (QCoreApplication::instance())
        return;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "fuzz_settings_import";
    static char* argv[] = {name, nullptr};
    static QGuiApplication application(argc, argv);
}

Workspace& workspace() {
    ensureApplication();
    static Workspace instance;
    return instance;
}

QByteArray contentsOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        std::abort();
    return file.readAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Workspace& w = workspace();
    {
        QFile input(w.importPath);
        if (!input.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || input.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
            std::abort();
    }
    const QByteArray before = contentsOf(w.settingsPath);
    bool imported = false;
    {
        QSettings settings(w.settingsPath, QSettings::IniFormat);
        imported = tavrin::importControllerSettings(settings, w.importPath);
    }
    if (!imported) {
        if (contentsOf(w.settingsPath) != before)
            std::abort();
        return 0;
    }
    const QSettings reread(w.settingsPath, QSettings::IniFormat);
    if (!tavrin::controllerSettings::valid(tavrin::controllerSettingsSnapshot(reread))
        || !reread.contains(kForeignKey))
        std::abort();
    return 0;
}
