#include "addons/addon_package.h"

#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "addons/binary_verification.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>

#include <zlib.h>

namespace tavrin::addons {
namespace {

constexpr qint64 kMaxPackageBytes = 314572800;       // 300 MiB, also the limit of one entry's data
constexpr qint64 kMaxUncompressedBytes = 419430400;  // 400 MiB per entry and in total
constexpr qint64 kEndRecordBytes = 22;
constexpr qint64 kMaxCommentBytes = 65535;
constexpr qint64 kCentralHeaderBytes = 46;
constexpr qint64 kLocalHeaderBytes = 30;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kLocalSignature = 0x04034b50;
constexpr int kMaxEntries = 1000;
constexpr int kMaxAgreements = 16;
constexpr qint64 kMaxDocumentBytes = 1048576;

quint16 read16(const QByteArray& data, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    return quint16(p[0] | (p[1] << 8));
}

quint32 read32(const QByteArray& data, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

bool validUtf8(const QByteArray& bytes) {
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// The output grows towards the declared size as data arrives, so a small archive that merely
// declares a large entry costs no more memory than it really inflates to.
bool inflateEntry(const char* input, qint64 inputSize, qint64 expectedSize, QByteArray* output) {
    QByteArray result;
    char spare = 0;  // zlib wants an output pointer even for an empty entry
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return false;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    stream.avail_in = uInt(inputSize);
    int status = Z_OK;
    qint64 capacity = qMin<qint64>(expectedSize, qMax<qint64>(65536, inputSize * 4));
    while (true) {
        result.resize(capacity);
        const qint64 produced = qint64(stream.total_out);
        stream.next_out =
            reinterpret_cast<Bytef*>(capacity > 0 ? result.data() + produced : &spare);
        stream.avail_out = uInt(capacity - produced);
        status = inflate(&stream, Z_FINISH);
        if (status == Z_STREAM_END || capacity == expectedSize
            || (status != Z_OK && status != Z_BUF_ERROR) || stream.avail_out != 0)
            break;
        capacity = qMin(expectedSize, capacity * 2);
    }
    const bool complete =
        status == Z_STREAM_END && qint64(stream.total_out) == expectedSize && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!complete)
        return false;
    result.resize(expectedSize);
    *output = std::move(result);
    return true;
}

bool displayableDocument(const QByteArray& contents) {
    return !contents.isEmpty() && contents.size() <= kMaxDocumentBytes && !contents.contains('\0')
           && validUtf8(contents);
}

File makeFile(const QString& path, const QByteArray& contents) {
    return File{path, contents, hash(contents)};
}

struct Entry {
    bool folder = false;
};

// The archive stage: every entry checked and the files taken out. Paths keep their stored case.
bool readArchive(const QByteArray& data, QMap<QString, QByteArray>* files,
                 QMap<QString, Entry>* entries, QString* error) {
    const qint64 size = data.size();
    if (size < kEndRecordBytes)
        return fail(error, QStringLiteral("The ZIP is incomplete."));

    qint64 end = -1;
    const qint64 lowest = qMax<qint64>(0, size - kEndRecordBytes - kMaxCommentBytes);
    for (qint64 at = size - kEndRecordBytes; at >= lowest; --at) {
        if (read32(data, at) == kEndSignature
            && read16(data, at + 20) == size - at - kEndRecordBytes) {
            end = at;
            break;
        }
    }
    const QString unsupported = QStringLiteral("Unsupported ZIP structure.");
    if (end < 0)
        return fail(error, unsupported);
    const int total = read16(data, end + 10);
    const qint64 directorySize = read32(data, end + 12);
    const qint64 directoryOffset = read32(data, end + 16);
    if (read16(data, end + 4) != 0 || read16(data, end + 6) != 0 || read16(data, end + 8) != total
        || total > kMaxEntries || directoryOffset + directorySize != end)
        return fail(error, unsupported);

    const QString unsafeEntry = QStringLiteral("Unsupported or unsafe ZIP entry.");
    QHash<QString, bool> seen;  // case-folded path -> folder entry
    qint64 totalUncompressed = 0;
    qint64 at = directoryOffset;
    for (int index = 0; index < total; ++index) {
        if (at + kCentralHeaderBytes > end || read32(data, at) != kCentralSignature)
            return fail(error, QStringLiteral("Invalid ZIP directory."));
        const quint16 flags = read16(data, at + 8);
        const quint16 method = read16(data, at + 10);
        const quint32 crc = read32(data, at + 16);
        const qint64 compressedSize = read32(data, at + 20);
        const qint64 uncompressedSize = read32(data, at + 24);
        const qint64 nameLength = read16(data, at + 28);
        const qint64 extraLength = read16(data, at + 30);
        const qint64 commentLength = read16(data, at + 32);
        const quint32 attributes = read32(data, at + 38);
        const qint64 localOffset = read32(data, at + 42);
        const qint64 next = at + kCentralHeaderBytes + nameLength + extraLength + commentLength;
        if (next > end || (flags & 1) != 0 || (method != 0 && method != 8)
            || (attributes >> 28) == 0xA || compressedSize > kMaxPackageBytes
            || uncompressedSize > kMaxUncompressedBytes
            || totalUncompressed + uncompressedSize > kMaxUncompressedBytes)
            return fail(error, unsafeEntry);

        const QByteArray nameBytes = data.mid(at + kCentralHeaderBytes, nameLength);
        if (!validUtf8(nameBytes))
            return fail(error, QStringLiteral("Invalid UTF-8 ZIP path."));
        const QString name = QString::fromUtf8(nameBytes);
        const bool folder = name.endsWith(QLatin1Char('/'));
        const QString path = folder ? name.left(name.size() - 1) : name;
        if (!validPath(path))
            return fail(error, QStringLiteral("Unsafe ZIP path: %1").arg(name));
        const QString folded = path.toCaseFolded();
        if (seen.contains(folded))
            return fail(error, QStringLiteral("Duplicate ZIP path: %1").arg(name));
        seen.insert(folded, folder);

        const QString invalidLocal = QStringLiteral("Invalid local ZIP entry.");
        if (localOffset + kLocalHeaderBytes > at || read32(data, localOffset) != kLocalSignature
            || read16(data, localOffset + 8) != method
            || read16(data, localOffset + 26) != nameLength
            || localOffset + kLocalHeaderBytes + nameLength > size
            || data.mid(localOffset + kLocalHeaderBytes, nameLength) != nameBytes)
            return fail(error, invalidLocal);
        const qint64 dataStart =
            localOffset + kLocalHeaderBytes + nameLength + read16(data, localOffset + 28);
        if (dataStart + compressedSize > at)
            return fail(error, QStringLiteral("Overlapping ZIP entry."));

        QByteArray contents;
        if (method == 0) {
            contents = data.mid(dataStart, compressedSize);
        } else if (!inflateEntry(data.constData() + dataStart, compressedSize, uncompressedSize,
                                 &contents)) {
            return fail(error, QStringLiteral("Could not decompress ZIP entry."));
        }
        if (contents.size() != uncompressedSize
            || crc32_z(0, reinterpret_cast<const Bytef*>(contents.constData()),
                       size_t(contents.size()))
                   != crc
            || (folder && !contents.isEmpty()))
            return fail(error, QStringLiteral("ZIP entry checksum or size mismatch."));
        if (folder) {
            entries->insert(path, Entry{true});
        } else {
            entries->insert(path, Entry{false});
            files->insert(path, std::move(contents));
        }
        totalUncompressed += uncompressedSize;
        at = next;
    }
    if (at != end)
        return fail(error, QStringLiteral("Unexpected ZIP directory data."));

    for (auto it = seen.cbegin(); it != seen.cend(); ++it) {
        qsizetype slash = it.key().indexOf(QLatin1Char('/'));
        while (slash >= 0) {
            const auto ancestor = seen.constFind(it.key().left(slash));
            if (ancestor != seen.cend() && !ancestor.value())
                return fail(error, QStringLiteral("ZIP file and directory collide."));
            slash = it.key().indexOf(QLatin1Char('/'), slash + 1);
        }
    }
    return true;
}

bool allowedFolder(const QString& folded, const QString& top) {
    const QString payloadTop = QStringLiteral("payload/") + top.toCaseFolded();
    return folded == QLatin1String("licenses") || folded.startsWith(QLatin1String("licenses/"))
           || folded == QLatin1String("payload") || folded == payloadTop
           || folded.startsWith(payloadTop + QLatin1Char('/'));
}

}  // namespace

bool readPackageData(const QByteArray& data, Package* package, QString* error) {
    if (!package)
        return fail(error, QStringLiteral("No package destination."));
    QMap<QString, QByteArray> files;
    QMap<QString, Entry> entries;
    if (!readArchive(data, &files, &entries, error))
        return false;

    const QString manifestName = QStringLiteral("manifest.json");
    const QString readmeName = QStringLiteral("README.md");
    if (!files.contains(manifestName) || !files.contains(readmeName))
        return fail(error, QStringLiteral("The package needs a manifest and README."));
    const QByteArray manifestBytes = files.take(manifestName);
    const QByteArray readme = files.take(readmeName);

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifestBytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || !hasUniqueJsonKeys(manifestBytes))
        return fail(error, QStringLiteral("Invalid manifest.json."));
    const QJsonObject manifest = document.object();
    if (manifest.value(QLatin1String("formatVersion")).toInt(-1) != 2
        || !manifest.contains(QLatin1String("platform"))
        || manifest.value(QLatin1String("platform")).toString() != platformId())
        return fail(error, QStringLiteral("This package is not for this computer's OS and CPU."));

    const QString id = manifest.value(QLatin1String("id")).toString();
    const bool hasRuntimeStatus = manifest.contains(QLatin1String("runtimeStatus"));
    if (!ids().contains(id) || !validVersion(manifest.value(QLatin1String("version")).toString())
        || manifest.value(QLatin1String("contract")).toString() != contract(id)
        || (hasRuntimeStatus
            && (id == QLatin1String("tavrin-vst3-addon")
                || manifest.value(QLatin1String("runtimeStatus")).toInt(0) != 1))
        || manifest.size() != (hasRuntimeStatus ? 7 : 6)
        || !manifest.value(QLatin1String("agreements")).isArray())
        return fail(error, QStringLiteral("Unsupported add-on manifest."));

    const QString entry = entryPath(id);
    const QString top = entry.section(QLatin1Char('/'), 0, 0);
    for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
        if (!it.value().folder)
            continue;
        const QString folded = it.key().toCaseFolded();
        if (!allowedFolder(folded, top))
            return fail(error, QStringLiteral("Unexpected package directory: %1").arg(folded));
    }

    Package result;
    QMap<QString, File> documents;  // licence documents by archive path
    const QString payloadPrefix = QStringLiteral("payload/") + top + QLatin1Char('/');
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString& path = it.key();
        if (path.startsWith(QLatin1String("licenses/"))) {
            if (!displayableDocument(it.value())
                || !(path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive)
                     || path.endsWith(QLatin1String(".md"), Qt::CaseInsensitive)))
                return fail(error,
                            QStringLiteral("License documents must be UTF-8 text: %1").arg(path));
            documents.insert(path, makeFile(path, it.value()));
            continue;
        }
        if (!path.startsWith(payloadPrefix))
            return fail(error, QStringLiteral("Unexpected package file: %1").arg(path));
        const QString payloadPath = path.mid(int(qstrlen("payload/")));
        if (!validatePlatformPayload(payloadPath, it.value(), error))
            return false;
        result.files.append(makeFile(payloadPath, it.value()));
    }

    const QJsonArray declarations = manifest.value(QLatin1String("agreements")).toArray();
    if (declarations.isEmpty() || declarations.size() > kMaxAgreements)
        return fail(error, QStringLiteral("The package needs an agreement document."));
    QSet<QString> declared;
    for (const QJsonValue& value : declarations) {
        const QJsonObject declaration = value.toObject();
        const QJsonValue pathValue = declaration.value(QLatin1String("path"));
        const QJsonValue shaValue = declaration.value(QLatin1String("sha256"));
        const QString path = pathValue.toString();
        if (!value.isObject() || declaration.size() != 2 || !pathValue.isString()
            || !shaValue.isString() || !path.startsWith(QLatin1String("licenses/"))
            || !validPath(path) || declared.contains(path.toCaseFolded())
            || !validSha(shaValue.toString()))
            return fail(error, QStringLiteral("Invalid agreement declaration."));
        declared.insert(path.toCaseFolded());
        const auto document = documents.constFind(path);
        if (document == documents.cend() || document->sha256 != shaValue.toString())
            return fail(
                error, QStringLiteral("An agreement document is missing or changed: %1").arg(path));
        result.agreements.append(*document);
    }
    for (const File& document : std::as_const(documents)) {
        if (!declared.contains(document.path.toCaseFolded()))
            result.notices.append(document);
    }

    bool hasEntry = false;
    for (const File& file : std::as_const(result.files))
        hasEntry = hasEntry || file.path == entry;
    if (!hasEntry)
        return fail(error, QStringLiteral("The add-on executable is missing."));

    result.manifest = manifest;
    result.sha256 = hash(data);
    result.readme = readme;
    *package = std::move(result);
    return true;
}

bool readPackage(const QString& path, Package* package, QString* error) {
    if (!package)
        return fail(error, QStringLiteral("No package destination."));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxPackageBytes)
        return fail(error, QStringLiteral("The add-on package is missing or too large."));
    // One byte more than the size asked for shows a file that changed while it was read.
    const qint64 size = file.size();
    const QByteArray data = file.read(size + 1);
    if (data.size() != size)
        return fail(error, QStringLiteral("The add-on package is missing or too large."));
    return readPackageData(data, package, error);
}

}  // namespace tavrin::addons
