// Imports arbitrary bytes as a settings export file into a private settings file. A refused
// import must leave that file byte for byte as it was; an accepted one must leave a file whose
// snapshot passes validation again, equals the imported settings over the defaults, and still
// holds the key of another component.

#include <QByteArray>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

#include "midi/midi_control_settings.h"
#include "settings/controller_settings_snapshot.h"
#include "settings/controller_settings_transfer.h"
#include "switchers/roland_switcher_profiles.h"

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

// The snapshot an accepted import must leave: its settings over the defaults, in the forms a
// snapshot gives them.
QJsonObject expectedSnapshot(const QByteArray& bytes) {
    const QJsonObject imported =
        QJsonDocument::fromJson(bytes).object().value(QStringLiteral("settings")).toObject();
    QJsonObject expected = tavrin::controllerSettings::defaults();
    for (auto it = imported.begin(); it != imported.end(); ++it) {
        if (it.key() == QLatin1String("player/fadeToBackground"))
            continue;
        QJsonValue value = it.value();
        if (it.key() == QLatin1String("midi/control"))
            value = tavrin::midiControl::normalized(value.toObject());
        else if (it.key() == QLatin1String("switcher/roland/profiles"))
            value = tavrin::publicRolandProfilesJson(value.toObject());
        expected.insert(it.key(), value);
    }
    return expected;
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
    const QJsonObject snapshot = tavrin::controllerSettingsSnapshot(reread);
    if (!tavrin::controllerSettings::valid(snapshot) || !reread.contains(kForeignKey)
        || snapshot
               != expectedSnapshot(
                   QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))))
        std::abort();
    return 0;
}
