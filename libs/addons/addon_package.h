#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// Reading of add-on package files (".tavrinaddon"): a ZIP archive with a manifest, a README,
// licence documents and the add-on's files, validated completely in memory.

namespace tavrin::addons {

struct File {
    // Payload files: the path below "payload/"; licence documents: the full archive path.
    QString path;
    QByteArray contents;
    QString sha256;  // lower-case hex of `contents`
};

struct Package {
    QJsonObject manifest;
    QString sha256;     // of the whole package file
    QList<File> files;  // payload files in ascending archive path order
    QByteArray readme;
    QList<File> agreements;  // in declaration order
    QList<File> notices;     // the other licence documents, ascending path order
};

// Reads and validates the package file. On failure `package` is unchanged and `error` (when
// given) holds a fixed English sentence for the operator.
bool readPackage(const QString& path, Package* package, QString* error = nullptr);

}  // namespace tavrin::addons
