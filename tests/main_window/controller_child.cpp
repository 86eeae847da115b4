#include "controller_child.h"

#include "common/tavrin_test.h"
#include "x11_windows.h"

#include <QDebug>

#include <algorithm>

namespace {

constexpr int kTimeoutMs = 120000;

}  // namespace

ControllerChild::ControllerChild(const QStringList& arguments,
                                 const QProcessEnvironment& environment, const QString& program) {
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(
        program.isEmpty() ? tavrin::test::buildRoot() + "/tests/main_controller_child" : program,
        arguments);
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
        const QString value = QString::fromUtf8(line.mid(equals + 1));
        findings.insert(key, value);
        history.append({key, value});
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

bool ControllerChild::waitUntil(const std::function<bool()>& done) {
    QElapsedTimer waited;
    waited.start();
    read();
    while (!done() && waited.elapsed() < kTimeoutMs && process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(50);
        read();
    }
    return done();
}

void ControllerChild::command(const QString& line) {
    process.write(line.toUtf8() + '\n');
    process.waitForBytesWritten(10000);
}

bool ControllerChild::keys(const QStringList& names, const QString& windowFinding) {
    // Without a window manager, the focus that returns to the window as a modal dialog closes
    // can reach the application while the dialog still blocks it, and the window then has the X
    // focus without being active; the shortcuts answer only in the active window. The focus goes
    // to it afresh, as a window manager would give it, and the keys wait for the window to see
    // itself active and stay so past the focus changes this brings.
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    if (!x.refocus(findings.value(windowFinding).toUInt()))
        return false;
    if (!waitForSettled("active", "true", 1000)) {
        qWarning() << "the controller window did not become active";
        return false;
    }
    for (const QString& name : names) {
        if (!xdotool({"key", "--clearmodifiers", name}))
            return false;
    }
    return true;
}

bool ControllerChild::click(const QString& key) {
    const QStringList at = findings.value(key).split(',');
    return at.size() == 2 && xdotool({"mousemove", "--sync", at[0], at[1]})
           && xdotool({"click", "1"});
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

QString addThroughFileDialog(
    qint64 pid, const QString& path, const std::function<bool(const QStringList&)>& keys,
    const std::function<QString(const QRegularExpression&)>& waitForMessage) {
    X11Windows x(qEnvironmentVariable("DISPLAY"));
    const auto dialogs = [&] { return x.windowsTitled("Add Files to Playlist", pid); };
    if (!keys({"ctrl+f"}) || !QTest::qWaitFor([&] { return !dialogs().isEmpty(); }, 30000))
        return QString();
    const QString dialog = QString::number(dialogs().first());
    if (!xdotool({"windowfocus", "--sync", dialog}) || !xdotool({"type", "--delay", "5", path})
        || !xdotool({"key", "Return"}))
        return QString();
    const QString added = waitForMessage(
        QRegularExpression("^ITEM added \\d+ \"" + QRegularExpression::escape(path) + "\""));
    if (added.isEmpty() || !QTest::qWaitFor([&] { return dialogs().isEmpty(); }, 30000))
        return QString();
    return added;
}

QString missingDisplayOrSoundServer() {
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return "DISPLAY is not set; scripts/test starts Xvfb for these tests";
    if (qEnvironmentVariableIsEmpty("TAVRIN_TEST_PULSE_SINK"))
        return "TAVRIN_TEST_PULSE_SINK is not set; scripts/test starts PulseAudio for these tests";
    return QString();
}
