#pragma once

// The built controller `tavrin` as the process tests start it: its environment on the test's
// display, its log records and the moments the tests wait for.

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

inline constexpr int kStartTimeoutMs = 120000;

QString builtController();

// The log folder of the controllers the test starts with its own environment.
QString defaultLogs();

// The log records of one controller process, oldest first, and their messages.
QList<QJsonObject> logRecords(qint64 pid, const QString& logs = defaultLogs());
QStringList logMessages(qint64 pid, const QString& logs = defaultLogs());
bool hasMessage(qint64 pid, const QString& text);
bool hasMessageStarting(qint64 pid, const QString& prefix);

// Snapshot records of `phase` ("kind" values in order).
QStringList snapshotKinds(qint64 pid, const QString& phase, const QString& logs = defaultLogs());
// The controller has come up whole: its window and every component.
bool controllerReady(qint64 pid, const QString& logs = defaultLogs());

// Starts `program` on `platform` (and `display`), with the test's environment changed by
// `extra` (a null value removes a variable).
void startController(QProcess& process, const QString& program, const QStringList& arguments,
                     const QString& platform, const QString& display = QString(),
                     const QMap<QString, QString>& extra = {});

// Waits until `condition` holds; fails at once, with what the process printed, when it ends
// before.
bool waitFor(QProcess& process, const std::function<bool()>& condition);

// The process ends by itself with `status`, without a sanitizer's report.
void expectCleanExit(QProcess& process, int status);
