/*
 * Reads JSON-lines logs into one flat list of objects, from which the message texts can then be
 * taken.
 */
#include "log_records.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>

QList<QJsonObject> readLogRecords(const QString& directory, qint64 pid) {
    QStringList files;
    QDirIterator it(directory, {"tavrin-*.jsonl"}, QDir::Files);
    while (it.hasNext())
        files.append(it.next());
    // The directory iterator promises no order, so sorting the paths fixes the order of the
    // records.
    files.sort();
    QList<QJsonObject> records;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : file.readAll().split('\n')) {
            // The empty piece after a final newline, or a half-written line, gives an empty object
            // and is dropped below.
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            if (!record.isEmpty() && (pid < 0 || record.value("pid").toInteger() == pid))
                records.append(record);
        }
    }
    return records;
}

QStringList logRecordMessages(const QList<QJsonObject>& records) {
    QStringList messages;
    for (const QJsonObject& record : records)
        messages.append(record.value("message").toString());
    return messages;
}
