#include "controller_program.h"

#include "common/tavrin_test.h"
#include "log_records.h"
#include "shared/product_identity.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QTest>

#include <algorithm>

QString builtController() {
    return tavrin::test::buildRoot() + "/bin/tavrin";
}

QString defaultLogs() {
    return qEnvironmentVariable("XDG_DATA_HOME") + "/"
           + QString::fromLatin1(tavrin::kDevelopmentProfile) + "/logs";
}

QList<QJsonObject> logRecords(qint64 pid, const QString& logs) {
    return readLogRecords(logs, pid);
}

QStringList logMessages(qint64 pid, const QString& logs) {
    return logRecordMessages(logRecords(pid, logs));
}

bool hasMessage(qint64 pid, const QString& text) {
    return logMessages(pid).contains(text);
}

bool hasMessageStarting(qint64 pid, const QString& prefix) {
    const QStringList messages = logMessages(pid);
    return std::any_of(messages.begin(), messages.end(),
                       [&](const QString& m) { return m.startsWith(prefix); });
}

QStringList snapshotKinds(qint64 pid, const QString& phase, const QString& logs) {
    QStringList kinds;
    for (const QJsonObject& record : logRecords(pid, logs)) {
        if (record.value("source").toString() != "STARTUP")
            continue;
        const QJsonObject snapshot =
            QJsonDocument::fromJson(record.value("message").toString().toUtf8()).object();
        if (snapshot.value("phase").toString() == phase)
            kinds.append(snapshot.value("kind").toString());
    }
    return kinds;
}

bool controllerReady(qint64 pid, const QString& logs) {
    return snapshotKinds(pid, "controller-ready", logs).contains("settings-read-complete");
}

void startController(QProcess& process, const QString& program, const QStringList& arguments,
                     const QString& platform, const QString& display,
                     const QMap<QString, QString>& extra) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.value().isNull())
            environment.remove(it.key());
        else
            environment.insert(it.key(), it.value());
    }
    environment.insert("QT_QPA_PLATFORM", platform);
    if (!display.isEmpty())
        environment.insert("DISPLAY", display);
    // libxkbcommon-x11 hands strndup strings that are not terminated within the length, which
    // the strict string check reports; that check stays on for everything else.
    QString sanitizer = environment.value("ASAN_OPTIONS");
    sanitizer.replace("strict_string_checks=1", "strict_string_checks=0");
    environment.insert("ASAN_OPTIONS", sanitizer);
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
}

bool waitFor(QProcess& process, const std::function<bool()>& condition) {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < kStartTimeoutMs) {
        if (condition())
            return true;
        if (process.state() == QProcess::NotRunning) {
            qWarning().noquote() << "The controller ended:" << process.exitCode()
                                 << process.readAllStandardError().left(4000);
            return condition();
        }
        QTest::qWait(50);
    }
    return false;
}

void expectCleanExit(QProcess& process, int status) {
    QVERIFY2(process.waitForFinished(kStartTimeoutMs), "the controller did not end");
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(!errors.contains("AddressSanitizer") && !errors.contains("runtime error")
                 && !errors.contains("terminate called"),
             errors.constData());
    QCOMPARE(process.exitCode(), status);
}
