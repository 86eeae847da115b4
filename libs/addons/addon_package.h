#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class QIODevice;

// Reading of add-on package files (".tavrinaddon"): a ZIP archive with a manifest, a README,
// licence documents and the add-on's files. The package is held in memory and validated
// completely; payload files are checked as they inflate and kept compressed.

namespace tavrin::addons {

struct File {
    // Payload files: the path below "payload/"; licence documents: the full archive path.
    QString path;
    // Licence documents: their text. Payload files: empty; their bytes stay compressed in the
    // package until extractPayload streams them out, so that an archive which inflates to
    // hundreds of MiB costs no memory for them.
    QByteArray contents;
    QString sha256;   // lower-case hex of the file's bytes
    qint64 size = 0;  // of the file's bytes
    QByteArray head;  // payload files: the first bytes (up to 4 KiB), for file type tests

    // Payload files: the entry's place in the package, whose bytes are shared, not copied.
    QByteArray archive;
    qint64 offset = 0;
    qint64 compressedSize = 0;
    bool deflated = false;
    quint32 crc32 = 0;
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

// Writes the bytes of a payload file of a read package to `output` as they inflate, checking
// them once more against its size, CRC-32 and SHA-256. False when they differ or a write fails;
// `output` may then hold part of the bytes.
bool extractPayload(const File& file, QIODevice* output);

}  // namespace tavrin::addons
