/*
 * Builds a shell script and steers it through small files beside it: out holds the text to print,
 * code the exit status, hold keeps runs waiting while it exists, and runs gains a line per counted
 * run. The script reads these files while it runs, so a test can change the answer without
 * rewriting it, even for a run that is still held.
 */
#include "lister_stub.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace audiorouting_test {

ListerStub::ListerStub() {
    writeScript({});
    setOutput(listing({}, {}));
}

void ListerStub::writeScript(const QByteArray& preamble) {
    const QByteArray dir = dir_.path().toUtf8();
    QFile script(dir_.filePath(QStringLiteral("tavrin-audio-devices")));
    script.open(QIODevice::WriteOnly | QIODevice::Truncate);
    // Any other argument list ends with code 2 before the run is counted. The preamble comes after
    // the counting line, so a run that is still sleeping already shows in runs().
    script.write("#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = --list ] || exit 2\necho run >> '" + dir
                 + "/runs'\n" + preamble + "while [ -e '" + dir
                 + "/hold' ]; do sleep 0.02; done\ncat '" + dir + "/out'\nexit $(cat '" + dir
                 + "/code')\n");
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void ListerStub::setOutput(const QByteArray& line, int exitCode) {
    QFile out(dir_.filePath(QStringLiteral("out")));
    out.open(QIODevice::WriteOnly | QIODevice::Truncate);
    out.write(line + '\n');
    QFile code(dir_.filePath(QStringLiteral("code")));
    code.open(QIODevice::WriteOnly | QIODevice::Truncate);
    code.write(QByteArray::number(exitCode));
}

void ListerStub::hold() {
    QFile(dir_.filePath(QStringLiteral("hold"))).open(QIODevice::WriteOnly);
}

void ListerStub::release() {
    QFile::remove(dir_.filePath(QStringLiteral("hold")));
}

void ListerStub::sleepFirst(int seconds) {
    writeScript("sleep " + QByteArray::number(seconds) + "\n");
}

int ListerStub::runs() const {
    QFile file(dir_.filePath(QStringLiteral("runs")));
    // The script creates this file on its first counted run, so until then the count is zero.
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return file.readAll().count('\n');
}

QByteArray listing(const QStringList& idsAndNames, const QString& defaultId) {
    QJsonArray devices;
    // The bound i + 1 drops an unpaired last entry: three strings give one device.
    for (int i = 0; i + 1 < idsAndNames.size(); i += 2)
        devices.append(QJsonObject{{QStringLiteral("id"), idsAndNames[i]},
                                   {QStringLiteral("name"), idsAndNames[i + 1]}});
    return QJsonDocument(QJsonObject{{QStringLiteral("devices"), devices},
                                     {QStringLiteral("default"), defaultId}})
        .toJson(QJsonDocument::Compact);
}

}  // namespace audiorouting_test
