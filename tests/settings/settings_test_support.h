#pragma once

// Helpers for the settings pages' tests: a private settings file per test, and a run of one
// test function as an unprivileged user against a settings file it cannot write (the tests run
// as root, for whom no file is read-only).

#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>

#include <memory>

#include <sys/stat.h>

namespace settingstest {

inline constexpr char kChildVariable[] = "TAVRIN_SETTINGS_TEST_FILE";

// Points the controller at `path` for the rest of the test.
inline void useSettingsFile(const QString& path) {
    qApp->setProperty("tavrin.settingsFile", path);
}

inline QString freshSettingsFile(const QString& name) {
    const QString path = tavrin::test::scratchDirectory() + "/" + name + ".ini";
    QFile::remove(path);
    useSettingsFile(path);
    return path;
}

// English texts for the whole test. In the unprivileged child storing the choice fails while
// the language is still installed, so the answer is not checked there.
inline std::unique_ptr<tavrin::UiLanguageManager> englishTexts() {
    auto manager = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
    const bool installed = manager->setLanguage(tavrin::UiLanguage::English);
    if (!installed && qEnvironmentVariableIsEmpty(kChildVariable))
        qWarning("the English catalogue could not be installed");
    return manager;
}

// True in the unprivileged child; it then uses the file the parent made.
inline bool inUnwritableChild() {
    const QString path = qEnvironmentVariable(kChildVariable);
    if (path.isEmpty())
        return false;
    useSettingsFile(path);
    return true;
}

// Writes `values` to a root-owned 0644 file in a world-readable folder, then runs
// `function` of `unit` as uid 65534. Answers the child's exit code; its output goes to `log`.
inline int runUnwritable(const char* unit, const char* function,
                         const QList<QPair<QString, QVariant>>& values, QString* log) {
    const QString folder = QDir::tempPath() + "/tavrin-settings-ro-"
                           + QString::number(QCoreApplication::applicationPid()) + "-" + function;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    const QString path = folder + "/user.ini";
    {
        QSettings settings(path, QSettings::IniFormat);
        for (const auto& [key, value] : values)
            settings.setValue(key, value);
        settings.setValue("fileDialog/lastMediaDirectory", "/srv/media");
        settings.sync();
    }
    ::chmod(QFile::encodeName(path).constData(), 0644);
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildVariable, path);
    environment.insert("TMPDIR", "/tmp");
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("setpriv", {"--reuid", "65534", "--regid", "65534", "--clear-groups",
                            QCoreApplication::applicationFilePath(), "--unit", unit, function});
    child.waitForFinished(120000);
    if (log)
        *log = QString::fromLocal8Bit(child.readAll());
    const int code = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    QDir(folder).removeRecursively();
    return code;
}

}  // namespace settingstest
