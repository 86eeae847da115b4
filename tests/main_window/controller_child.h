#pragma once

// The controller child helper (tests/main_controller_child) as the process tests drive it on
// the test's X server: its "key=value" lines as they come, and xdotool.

#include <QElapsedTimer>
#include <QHash>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

class ControllerChild {
public:
    ControllerChild(const QStringList& arguments, const QProcessEnvironment& environment);
    ~ControllerChild();
    ControllerChild(const ControllerChild&) = delete;
    ControllerChild& operator=(const ControllerChild&) = delete;

    void read();
    bool waitFor(const QString& key);
    // For keys the helper prints again each time the thing happens.
    bool waitForValue(const QString& key, const QString& value);
    // For a state the helper reports as it changes: `value`, unchanged for `quietMs`.
    bool waitForSettled(const QString& key, const QString& value, int quietMs);
    // Waits for the end and takes what was printed last.
    bool finish();

    QProcess process;
    QMap<QString, QString> findings;
    QHash<QString, QElapsedTimer> reported;
};

// The system's environment for a child on the test's X server. libxkbcommon-x11 hands strndup
// strings that are not terminated within the length, which the sanitizer's strict string check
// reports; that check stays on for everything else.
QProcessEnvironment x11ChildEnvironment();

bool xdotool(const QStringList& arguments);
