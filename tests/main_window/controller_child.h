#pragma once

// The controller child helper (tests/main_controller_child) as the process tests drive it on
// the test's X server: its "key=value" lines as they come, and xdotool.

#include "common/xdotool.h"

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

class ControllerChild {
public:
    // `program` defaults to the main controller child helper.
    ControllerChild(const QStringList& arguments, const QProcessEnvironment& environment,
                    const QString& program = QString());
    ~ControllerChild();
    ControllerChild(const ControllerChild&) = delete;
    ControllerChild& operator=(const ControllerChild&) = delete;

    void read();
    bool waitFor(const QString& key);
    // For keys the helper prints again each time the thing happens.
    bool waitForValue(const QString& key, const QString& value);
    // For a state the helper reports as it changes: `value`, unchanged for `quietMs`.
    bool waitForSettled(const QString& key, const QString& value, int quietMs);
    // Waits until `done` holds for what was printed so far.
    bool waitUntil(const std::function<bool()>& done);
    // Waits for the end and takes what was printed last.
    bool finish();
    // A line to the child's standard input.
    void command(const QString& line);
    // Keys to the controller window whose id the child printed under `windowFinding`, as the
    // operator types them.
    bool keys(const QStringList& names, const QString& windowFinding = QStringLiteral("window"));
    // A click on the control whose centre the child printed under `key`.
    bool click(const QString& key);

    QProcess process;
    QMap<QString, QString> findings;
    // Every line, in order.
    QList<std::pair<QString, QString>> history;
    QHash<QString, QElapsedTimer> reported;
};

// The system's environment for a child on the test's X server. libxkbcommon-x11 hands strndup
// strings that are not terminated within the length, which the sanitizer's strict string check
// reports; that check stays on for everything else.
QProcessEnvironment x11ChildEnvironment();

using tavrin::test::xdotool;

// Ctrl+F in the controller window of the process `pid`, typed by `keys`, then the path typed
// into the file dialog and Return: the item's "ITEM added" line as `waitForMessage` finds it in
// the log once the dialog has gone, empty when none came.
QString addThroughFileDialog(
    qint64 pid, const QString& path, const std::function<bool(const QStringList&)>& keys,
    const std::function<QString(const QRegularExpression&)>& waitForMessage);

// Why the tests that show windows on the test's X server and play to its sound server cannot
// run here; empty when they can.
QString missingDisplayOrSoundServer();
