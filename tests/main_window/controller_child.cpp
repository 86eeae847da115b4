#include "controller_child.h"

#include "common/tavrin_test.h"

#include <QDebug>

#include <algorithm>

namespace {

constexpr int kTimeoutMs = 120000;

}  // namespace

ControllerChild::ControllerChild(const QStringList& arguments,
                                 const QProcessEnvironment& environment) {
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(tavrin::test::buildRoot() + "/tests/main_controller_child", arguments);
}

ControllerChild::~ControllerChild() {
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
    }
}

void ControllerChild::read() {
    while (process.canReadLine()) {
        const QByteArray line = process.readLine().trimmed();
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QString key = QString::fromUtf8(line.left(equals));
        findings.insert(key, QString::fromUtf8(line.mid(equals + 1)));
        reported[key].start();
    }
}

bool ControllerChild::waitFor(const QString& key) {
    QElapsedTimer waited;
    waited.start();
    while (!findings.contains(key) && waited.elapsed() < kTimeoutMs
           && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        read();
    }
    read();
    return findings.contains(key);
}

bool ControllerChild::waitForValue(const QString& key, const QString& value) {
    QElapsedTimer waited;
    waited.start();
    while (findings.value(key) != value && waited.elapsed() < kTimeoutMs
           && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(100);
        read();
    }
    read();
    return findings.value(key) == value;
}

bool ControllerChild::waitForSettled(const QString& key, const QString& value, int quietMs) {
    QElapsedTimer waited;
    waited.start();
    const auto settled = [&] {
        read();
        const qint64 quiet = reported.contains(key)
                                 ? std::min(reported[key].elapsed(), waited.elapsed())
                                 : waited.elapsed();
        return findings.value(key) == value && quiet >= quietMs;
    };
    while (!settled() && waited.elapsed() < kTimeoutMs && process.state() != QProcess::NotRunning)
        process.waitForReadyRead(50);
    return settled();
}

bool ControllerChild::finish() {
    const bool ended = process.waitForFinished(kTimeoutMs);
    read();
    return ended;
}

QProcessEnvironment x11ChildEnvironment() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "xcb");
    QString sanitizer = environment.value("ASAN_OPTIONS");
    sanitizer.replace("strict_string_checks=1", "strict_string_checks=0");
    environment.insert("ASAN_OPTIONS", sanitizer);
    return environment;
}

bool xdotool(const QStringList& arguments) {
    QProcess tool;
    tool.start("xdotool", arguments);
    if (!tool.waitForFinished(30000) || tool.exitCode() != 0) {
        qWarning() << "xdotool" << arguments << tool.readAllStandardError();
        return false;
    }
    return true;
}
