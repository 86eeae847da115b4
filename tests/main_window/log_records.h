#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The records of the controller's JSON-lines log files in `directory`, oldest first; with a
// `pid` of 0 or more only the records of that process.
QList<QJsonObject> readLogRecords(const QString& directory, qint64 pid = -1);

// The message of each record, in order.
QStringList logRecordMessages(const QList<QJsonObject>& records);
