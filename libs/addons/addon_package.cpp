/*
 * Reads an add-on package, a ZIP held in memory, and accepts it only if its structure and contents
 * follow a narrow set of rules. readArchive walks the ZIP directory, inflates each entry once to
 * check its size and checksum, and keeps text documents whole but other files only as a digest, a
 * head and their place in the archive. readPackageData then checks the manifest, sorts the files
 * into payload, agreements and notices, and fills the Package. extractPayload later inflates a
 * payload file a second time from the same bytes and checks it again while writing.
 */
#include "addons/addon_package.h"

#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "addons/binary_verification.h"
#include "platform/files/regular_file.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMap>
#include <QSet>

#include <zlib.h>

#include <functional>

namespace tavrin::addons {
namespace {

constexpr qint64 kMaxPackageBytes = 314572800;       // 300 MiB, also the limit of one entry's data
constexpr qint64 kMaxUncompressedBytes = 419430400;  // 400 MiB per entry and in total
// Size of the end record without its comment, and so of the smallest possible ZIP.
constexpr qint64 kEndRecordBytes = 22;
// The comment length is a 16-bit field, which bounds how far back the end record can start.
constexpr qint64 kMaxCommentBytes = 65535;
constexpr qint64 kCentralHeaderBytes = 46;
constexpr qint64 kLocalHeaderBytes = 30;
constexpr quint32 kEndSignature = 0x06054b50;
constexpr quint32 kCentralSignature = 0x02014b50;
constexpr quint32 kLocalSignature = 0x04034b50;
constexpr int kMaxEntries = 1000;
constexpr int kMaxAgreements = 16;
// Licence documents, the manifest and the README are read into memory; real ones are a few KiB.
constexpr qint64 kMaxDocumentBytes = 1048576;
// How much of each payload file is kept for the type test.
constexpr qint64 kHeadBytes = 4096;
constexpr qint64 kChunkBytes = 262144;

// Reads a little-endian number, the byte order of ZIP: 16 00 gives 22. There is no bounds check;
// the caller must know that the bytes lie inside `data`.
quint16 read16(const QByteArray& data, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    return quint16(p[0] | (p[1] << 8));
}

// Each byte is widened before the shift, because a top byte of 0x80 or more would overflow an int.
// Callers store sizes and offsets as qint64, so sums of them do not wrap at 32 bits.
quint32 read32(const QByteArray& data, qint64 at) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.constData() + at);
    return quint32(p[0]) | (quint32(p[1]) << 8) | (quint32(p[2]) << 16) | (quint32(p[3]) << 24);
}

bool fail(QString* error, const QString& text) {
    if (error)
        *error = text;
    return false;
}

// fromUtf8 puts a replacement character where bytes are invalid, so such input does not come back
// the same.
bool validUtf8(const QByteArray& bytes) {
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// Mismatch stands for a wrong CRC or, in a stored entry, a wrong size. A deflated entry of the
// wrong length ends as InflateFailed.
enum class Streamed { Complete, InflateFailed, Mismatch, SinkFailed };

using Sink = std::function<bool(const char* bytes, qint64 size)>;

// Hands an entry's bytes to `sink` in chunks as they inflate, never holding the whole entry. A
// deflated entry must end exactly at the expected size having used all its input (more output is
// noticed at the first byte too many); the bytes must have the CRC-32 of the directory.
Streamed streamEntry(const char* input, qint64 inputSize, bool deflated, qint64 expectedSize,
                     quint32 crc, const Sink& sink) {
    uLong actualCrc = crc32_z(0, nullptr, 0);
    if (!deflated) {
        // Stored bytes are the contents themselves, so both sizes must agree. An empty entry skips
        // the loop and needs a CRC of 0.
        if (inputSize != expectedSize)
            return Streamed::Mismatch;
        for (qint64 at = 0; at < inputSize; at += kChunkBytes) {
            const qint64 size = qMin(kChunkBytes, inputSize - at);
            actualCrc =
                crc32_z(actualCrc, reinterpret_cast<const Bytef*>(input + at), size_t(size));
            if (!sink(input + at, size))
                return Streamed::SinkFailed;
        }
        return actualCrc == crc ? Streamed::Complete : Streamed::Mismatch;
    }

    z_stream stream{};
    // Negative window bits select raw deflate; ZIP entries carry no zlib header or trailer.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        return Streamed::InflateFailed;
    // One byte more than expected leaves room for surplus output to show, and keeps the buffer
    // from being empty for an expected size of 0. An entry of 1,000,000 bytes uses the full chunk
    // of 262,144.
    QByteArray chunk(qMin(kChunkBytes, expectedSize + 1), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input));
    // Fits in 32 bits because readArchive refuses compressed sizes above kMaxPackageBytes before
    // it calls this.
    stream.avail_in = uInt(inputSize);
    qint64 total = 0;
    int status = Z_OK;
    Streamed result = Streamed::InflateFailed;
    while (true) {
        stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
        stream.avail_out = uInt(chunk.size());
        const uInt inputBefore = stream.avail_in;
        status = inflate(&stream, Z_NO_FLUSH);
        const qint64 produced = chunk.size() - qint64(stream.avail_out);
        // Z_BUF_ERROR says only that this call could not go on; the progress test at the end of
        // the loop decides whether that is final.
        if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
            break;
        total += produced;
        // Stops before the sink sees the surplus chunk, so output stays within the declared size
        // however far the data would expand. Earlier chunks have been delivered by then.
        if (total > expectedSize)
            break;
        actualCrc =
            crc32_z(actualCrc, reinterpret_cast<const Bytef*>(chunk.constData()), size_t(produced));
        if (produced > 0 && !sink(chunk.constData(), produced)) {
            result = Streamed::SinkFailed;
            break;
        }
        if (status == Z_STREAM_END) {
            // Input left over after the end of the stream keeps the result at InflateFailed.
            if (total == expectedSize && stream.avail_in == 0)
                result = actualCrc == crc ? Streamed::Complete : Streamed::Mismatch;
            break;
        }
        // No progress: the input ended before the stream did.
        if (produced == 0 && stream.avail_in == inputBefore)
            break;
    }
    // The loop is left by break, never by return, so that zlib's state is freed on each way out.
    inflateEnd(&stream);
    return result;
}

// The rule for a text that can be shown to the user: not empty, at most 1 MiB, no NUL and valid
// UTF-8.
bool displayableDocument(const QByteArray& contents) {
    return !contents.isEmpty() && contents.size() <= kMaxDocumentBytes && !contents.contains('\0')
           && validUtf8(contents);
}

struct Entry {
    bool folder = false;
};

// Entries the content stage reads as text; every other file is only streamed.
bool heldInMemory(const QString& path) {
    return path == QLatin1String("manifest.json") || path == QLatin1String("README.md")
           || path.startsWith(QLatin1String("licenses/"));
}

QString tooLargeDocument(const QString& path) {
    if (path == QLatin1String("manifest.json") || path == QLatin1String("README.md"))
        return QStringLiteral("The package's %1 is larger than 1 MiB.").arg(path);
    // The same text readPackageData gives for a licence document that fails its format test.
    return QStringLiteral("License documents must be UTF-8 text: %1").arg(path);
}

// The archive stage: every entry checked and the files taken out. Paths keep their stored case.
bool readArchive(const QByteArray& data, QMap<QString, File>* files, QMap<QString, Entry>* entries,
                 QString* error) {
    const qint64 size = data.size();
    if (size < kEndRecordBytes)
        return fail(error, QStringLiteral("The ZIP is incomplete."));

    qint64 end = -1;
    // The end record is searched from the back, as only its comment may follow it. The comment
    // length must reach exactly to the end of the data, so a stray signature rarely fits: in 1000
    // bytes with a comment of 10, the record is at 968, and 1000 - 968 - 22 = 10.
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
    // The archive must be a single disk, and the directory must end where the end record starts,
    // for example offset 900 and size 68 for a record at 968. ZIP64 archives fail here, since
    // their extra records lie between the two.
    if (read16(data, end + 4) != 0 || read16(data, end + 6) != 0 || read16(data, end + 8) != total
        || total > kMaxEntries || directoryOffset + directorySize != end)
        return fail(error, unsupported);

    const QString unsafeEntry = QStringLiteral("Unsupported or unsafe ZIP entry.");
    // Folded keys make "A.txt" and "a.txt" duplicates; on a file system that ignores case one
    // would overwrite the other.
    QHash<QString, bool> seen;  // case-folded path -> folder entry
    qint64 totalUncompressed = 0;
    qint64 at = directoryOffset;
    for (int index = 0; index < total; ++index) {
        // The bounds test comes first, so the fixed header fields read below lie inside the data.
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
        // Refuses encrypted entries (flag bit 0), methods other than stored (0) and deflate (8),
        // and Unix symbolic links, whose file type 0xA is in the top four bits of the attributes.
        // The limits are applied to the declared sizes before inflating; streamEntry then holds
        // the data to them.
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
        // Without its slash a folder gets the same key as a file of that name, so "a" and "a/" are
        // reported as duplicates.
        const QString path = folder ? name.left(name.size() - 1) : name;
        if (!validPath(path))
            return fail(error, QStringLiteral("Unsafe ZIP path: %1").arg(name));
        const QString folded = path.toCaseFolded();
        if (seen.contains(folded))
            return fail(error, QStringLiteral("Duplicate ZIP path: %1").arg(name));
        seen.insert(folded, folder);

        const QString invalidLocal = QStringLiteral("Invalid local ZIP entry.");
        // The tests run in this order so that each read stays inside the data. Only method and
        // name are compared with the directory; sizes and CRC come from the directory alone,
        // because a ZIP writer may leave them at zero in the local header.
        if (localOffset + kLocalHeaderBytes > at || read32(data, localOffset) != kLocalSignature
            || read16(data, localOffset + 8) != method
            || read16(data, localOffset + 26) != nameLength
            || localOffset + kLocalHeaderBytes + nameLength > size
            || data.mid(localOffset + kLocalHeaderBytes, nameLength) != nameBytes)
            return fail(error, invalidLocal);
        // The extra field's length is taken from the local header, as it may differ from the one
        // in the directory.
        const qint64 dataStart =
            localOffset + kLocalHeaderBytes + nameLength + read16(data, localOffset + 28);
        // Keeps the entry's data in front of its directory record, which also keeps streamEntry
        // inside the buffer.
        if (dataStart + compressedSize > at)
            return fail(error, QStringLiteral("Overlapping ZIP entry."));

        // A document is refused by its declared size before anything is inflated; the size is
        // checked against the inflated bytes below.
        if (!folder && heldInMemory(path) && uncompressedSize > kMaxDocumentBytes)
            return fail(error, tooLargeDocument(path));
        File file;
        file.path = path;
        file.size = uncompressedSize;
        QCryptographicHash digest(QCryptographicHash::Sha256);
        const bool inMemory = !folder && heldInMemory(path);
        if (inMemory)
            file.contents.reserve(uncompressedSize);
        const Streamed streamed = streamEntry(
            data.constData() + dataStart, compressedSize, method == 8, uncompressedSize, crc,
            [&](const char* bytes, qint64 count) {
                if (inMemory) {
                    file.contents.append(bytes, count);
                } else {
                    digest.addData(QByteArrayView(bytes, count));
                    // Chunks can be larger or smaller than the head, so it is filled up to 4096
                    // bytes and no further: a first chunk of 262,144 bytes gives all of it, and
                    // later ones add nothing.
                    if (file.head.size() < kHeadBytes)
                        file.head.append(bytes, qMin(count, kHeadBytes - file.head.size()));
                }
                return true;
            });
        if (streamed == Streamed::InflateFailed)
            return fail(error, QStringLiteral("Could not decompress ZIP entry."));
        if (streamed != Streamed::Complete || (folder && uncompressedSize != 0))
            return fail(error, QStringLiteral("ZIP entry checksum or size mismatch."));
        if (folder) {
            entries->insert(path, Entry{true});
        } else {
            entries->insert(path, Entry{false});
            if (inMemory) {
                file.sha256 = hash(file.contents);
            } else {
                file.sha256 = QString::fromLatin1(digest.result().toHex());
                // QByteArray shares its data, so this is a reference and not a copy per file. It
                // keeps the whole package in memory for as long as one such File lives, which
                // extractPayload depends on.
                file.archive = data;
                file.offset = dataStart;
                file.compressedSize = compressedSize;
                file.deflated = method == 8;
                file.crc32 = crc;
            }
            files->insert(path, std::move(file));
        }
        totalUncompressed += uncompressedSize;
        at = next;
    }
    // The entries must use up the directory exactly; a remainder would be data that the entry
    // count hides.
    if (at != end)
        return fail(error, QStringLiteral("Unexpected ZIP directory data."));

    // Each parent of a path must be a folder entry or have no entry at all. If "payload/x" is a
    // file, "payload/x/y" is refused, since both could not be written to disk.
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

// Expects an already folded path. For a top folder "Foo" it accepts "payload/foo" and
// "payload/foo/bin" but not "payload/foobar".
bool allowedFolder(const QString& folded, const QString& top) {
    const QString payloadTop = QStringLiteral("payload/") + top.toCaseFolded();
    return folded == QLatin1String("licenses") || folded.startsWith(QLatin1String("licenses/"))
           || folded == QLatin1String("payload") || folded == payloadTop
           || folded.startsWith(payloadTop + QLatin1Char('/'));
}

}  // namespace

// The package is built in a local result and moved out at the end, so a failure leaves the
// caller's object unchanged.
bool readPackageData(const QByteArray& data, Package* package, QString* error) {
    if (!package)
        return fail(error, QStringLiteral("No package destination."));
    QMap<QString, File> files;
    QMap<QString, Entry> entries;
    if (!readArchive(data, &files, &entries, error))
        return false;

    const QString manifestName = QStringLiteral("manifest.json");
    const QString readmeName = QStringLiteral("README.md");
    if (!files.contains(manifestName) || !files.contains(readmeName))
        return fail(error, QStringLiteral("The package needs a manifest and README."));
    // take() removes both files from the map, so the loop over `files` below meets only licences
    // and payload.
    const QByteArray manifestBytes = files.take(manifestName).contents;
    const QByteArray readme = files.take(readmeName).contents;

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(manifestBytes, &parseError);
    // QJsonDocument keeps just one value of a repeated key, so duplicates have to be looked for in
    // the raw bytes.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()
        || !hasUniqueJsonKeys(manifestBytes))
        return fail(error, QStringLiteral("Invalid manifest.json."));
    const QJsonObject manifest = document.object();
    // A missing or non-numeric formatVersion reads as -1 and fails. A missing platform would read
    // as an empty string, which is why its presence is tested separately.
    if (manifest.value(QLatin1String("formatVersion")).toInt(-1) != 2
        || !manifest.contains(QLatin1String("platform"))
        || manifest.value(QLatin1String("platform")).toString() != platformId())
        return fail(error, QStringLiteral("This package is not for this computer's OS and CPU."));

    const QString id = manifest.value(QLatin1String("id")).toString();
    const bool hasRuntimeStatus = manifest.contains(QLatin1String("runtimeStatus"));
    // The count refuses unknown keys: formatVersion, platform, id, version, contract and
    // agreements make six, and the optional runtimeStatus is the seventh. Where runtimeStatus is
    // allowed, it must be 1.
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
            if (!displayableDocument(it.value().contents)
                || !(path.endsWith(QLatin1String(".txt"), Qt::CaseInsensitive)
                     || path.endsWith(QLatin1String(".md"), Qt::CaseInsensitive)))
                return fail(error,
                            QStringLiteral("License documents must be UTF-8 text: %1").arg(path));
            documents.insert(path, it.value());
            continue;
        }
        // Unlike the folder test above, this one minds letter case, because the path is used as
        // stored from here on.
        if (!path.startsWith(payloadPrefix))
            return fail(error, QStringLiteral("Unexpected package file: %1").arg(path));
        File file = it.value();
        // Drops the "payload/" prefix, so "payload/Foo/x" becomes "Foo/x", the form in which
        // queueInstall appends it to the installation directory.
        file.path = path.mid(int(qstrlen("payload/")));
        // The type tests read the ELF header, which lies well inside the head.
        if (!validatePlatformPayload(file.path, file.head, error))
            return false;
        result.files.append(std::move(file));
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
        // The declared set is folded but the lookup below is exact, so a declaration must spell
        // the path as the archive does.
        if (!value.isObject() || declaration.size() != 2 || !pathValue.isString()
            || !shaValue.isString() || !path.startsWith(QLatin1String("licenses/"))
            || !validPath(path) || declared.contains(path.toCaseFolded())
            || !validSha(shaValue.toString()))
            return fail(error, QStringLiteral("Invalid agreement declaration."));
        declared.insert(path.toCaseFolded());
        const auto document = documents.constFind(path);
        // Ties the manifest to the text in the archive: an agreement edited after its digest was
        // declared is refused.
        if (document == documents.cend() || document->sha256 != shaValue.toString())
            return fail(
                error, QStringLiteral("An agreement document is missing or changed: %1").arg(path));
        result.agreements.append(*document);
    }
    // Licence documents the manifest does not declare are no error; they are passed on as notices,
    // apart from the agreements.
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
    // Digest of the whole archive, not of its contents. queueInstall compares it with the expected
    // one and writes it into the job.
    result.sha256 = hash(data);
    result.readme = readme;
    *package = std::move(result);
    return true;
}

// The size limit is applied before reading, so an oversized file does not fill memory.
bool readPackage(const QString& path, Package* package, QString* error) {
    if (!package)
        return fail(error, QStringLiteral("No package destination."));
    QFile file;
    if (!platform::openRegularFile(path, &file) || file.size() > kMaxPackageBytes)
        return fail(error, QStringLiteral("The add-on package is missing or too large."));
    // One byte more than the size asked for shows a file that changed while it was read.
    const qint64 size = file.size();
    const QByteArray data = file.read(size + 1);
    if (data.size() != size)
        return fail(error, QStringLiteral("The add-on package is missing or too large."));
    return readPackageData(data, package, error);
}

// Bytes reach `output` before the CRC and digest are known. On false the caller must discard what
// was written, as writePayloadFile does by not committing.
bool extractPayload(const File& file, QIODevice* output) {
    if (!output || file.offset < 0 || file.compressedSize < 0
        || file.offset + file.compressedSize > file.archive.size())
        return false;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    const Streamed streamed =
        streamEntry(file.archive.constData() + file.offset, file.compressedSize, file.deflated,
                    file.size, file.crc32, [&](const char* bytes, qint64 count) {
                        digest.addData(QByteArrayView(bytes, count));
                        // A short write makes the sink fail, which ends the inflating at once.
                        return output->write(bytes, count) == count;
                    });
    return streamed == Streamed::Complete
           && QString::fromLatin1(digest.result().toHex()) == file.sha256;
}

}  // namespace tavrin::addons
