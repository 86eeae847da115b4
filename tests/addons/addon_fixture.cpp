/*
 * Builds the inputs and surroundings that the add-on tests work on. zipArchive() lays out ZIP
 * records by hand from ZipEntry and ZipOptions, so headers can be made to disagree with the data,
 * while packageEntries() supplies a consistent set of entries with a manifest from manifestFor().
 * SigningAuthority creates its root in the constructor, and sign() has issue() make a fresh signer
 * before it appends a signature. Installation copies that root into its own tree, so the authority
 * must be ready first. Child programs go through run(), and setup failures show in ready() or
 * placed().
 */
#include "addon_fixture.h"

#include "addons/addon_registry.h"
#include "common/tavrin_test.h"
#include "shared/installation_layout.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include <zlib.h>

namespace addontest {
namespace {

// ZIP fields are little-endian, so the low byte goes first. Bits above the sixteenth are dropped:
// 0x12345 is written as 45 23.
void put16(QByteArray& out, quint32 value) {
    out.append(char(value & 0xff));
    out.append(char((value >> 8) & 0xff));
}

void put32(QByteArray& out, quint32 value) {
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

}  // namespace

QByteArray nativeElf() {
    QFile file("/bin/true");
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Patches the ELF header in place: class at offset 4, byte order at 5, type at 16 and machine at
// 18. Both 16-bit fields are written low byte first whatever byteOrder says, so machine 183
// becomes B7 00.
QByteArray elfWith(int elfClass, int byteOrder, int type, int machine) {
    QByteArray bytes = nativeElf();
    bytes[4] = char(elfClass);
    bytes[5] = char(byteOrder);
    bytes[16] = char(type & 0xff);
    bytes[17] = char(type >> 8);
    bytes[18] = char(machine & 0xff);
    bytes[19] = char(machine >> 8);
    return bytes;
}

QByteArray deflateRaw(const QByteArray& data) {
    z_stream stream{};
    // Negative window bits leave out the zlib header and checksum, because ZIP method 8 holds a
    // bare deflate stream.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() gives the worst-case size for the settings above, so it must follow
    // deflateInit2(); with that much room a single Z_FINISH call completes the stream.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))), Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

QByteArray zipArchive(const QList<ZipEntry>& entries, const ZipOptions& options) {
    QByteArray archive;
    QByteArray directory;
    for (const ZipEntry& entry : entries) {
        // An explicit method is written as given, but only 8 compresses: method 12 labels the
        // plain data as 12, even with deflate set.
        const quint16 method = entry.method != 0xffff ? entry.method : (entry.deflate ? 8 : 0);
        // The test is isNull(), not isEmpty(), so an empty but non-null rawData still counts as an
        // override and stores zero bytes.
        const QByteArray stored = !entry.rawData.isNull() ? entry.rawData
                                  : method == 8           ? deflateRaw(entry.data)
                                                          : entry.data;
        // ZIP defines the checksum over the uncompressed contents, so it comes from data even when
        // rawData replaces the stored bytes.
        const quint32 crc =
            entry.crc >= 0
                ? quint32(entry.crc)
                : quint32(crc32(0, reinterpret_cast<const Bytef*>(entry.data.constData()),
                                uInt(entry.data.size())));
        const QByteArray localName = entry.localName.isNull() ? entry.name : entry.localName;
        // Must be taken before the local header is appended. The shift changes only what the
        // directory claims, not where the header lies.
        const quint32 offset = quint32(archive.size() + options.localOffsetShift);
        archive += QByteArray("PK\x03\x04", 4);
        put16(archive, 20);
        put16(archive, entry.flags);
        put16(archive, method);
        put32(archive, 0);  // time and date
        put32(archive, crc);
        // The local header gets the sizes of the actual buffers; the size overrides reach only the
        // central directory, which makes the two disagree.
        put32(archive, quint32(stored.size()));
        put32(archive, quint32(entry.data.size()));
        put16(archive, quint32(localName.size()));
        put16(archive, 0);
        archive += localName;
        archive += stored;

        directory += QByteArray("PK\x01\x02", 4);
        // The high byte 3 names Unix as the host system, so the upper 16 bits of the external
        // attributes are read as a Unix mode; the low byte 20 means version 2.0.
        put16(directory, 0x0314);  // made by Unix
        put16(directory, 20);
        put16(directory, entry.flags);
        put16(directory, method);
        put32(directory, 0);
        put32(directory, crc);
        put32(directory, quint32(entry.compressedSize >= 0 ? entry.compressedSize : stored.size()));
        put32(directory,
              quint32(entry.uncompressedSize >= 0 ? entry.uncompressedSize : entry.data.size()));
        put16(directory, quint32(entry.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);  // disk
        put16(directory, 0);  // internal attributes
        put32(directory, entry.externalAttributes);
        put32(directory, offset);
        directory += entry.name;
    }
    // Added before the size is taken, so the end record counts these bytes as directory although
    // no entry describes them.
    directory += options.betweenDirectoryAndEnd;
    const quint32 directoryOffset = quint32(archive.size());
    archive += directory;
    // With two entries and declaredEntries 5, both counts below say 5; with -1 they say 2.
    const int count = options.declaredEntries >= 0 ? options.declaredEntries : int(entries.size());
    archive += QByteArray("PK\x05\x06", 4);
    put16(archive, quint32(options.disk));
    put16(archive, 0);
    put16(archive, quint32(count));
    put16(archive, quint32(count));
    put32(archive, quint32(directory.size()));
    put32(archive, directoryOffset);
    // Only the comment is counted here, which leaves the trailing bytes outside the end record.
    put16(archive, quint32(options.comment.size()));
    archive += options.comment;
    archive += options.trailing;
    return archive;
}

QJsonObject manifestFor(const QString& id, const QString& version,
                        const QMap<QString, QByteArray>& agreements) {
    QJsonArray declared;
    // QMap iterates in key order, so the agreements are listed by path, not in the order they were
    // inserted.
    for (auto it = agreements.cbegin(); it != agreements.cend(); ++it) {
        declared.append(QJsonObject{
            {"path", it.key()},
            {"sha256",
             QString::fromLatin1(
                 QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex())}});
    }
    return QJsonObject{{"formatVersion", 2},
                       {"platform", "linux-x64"},
                       {"id", id},
                       {"version", version},
                       {"contract", tavrin::addons::contract(id)},
                       {"agreements", declared}};
}

QList<ZipEntry> packageEntries(const QString& id, const QString& version,
                               const QByteArray& executable) {
    // The same bytes feed the manifest's hash and the archive entry; changing just one of them
    // makes the package inconsistent.
    const QByteArray licence = "You may use this add-on with Tavrin.\n";
    const QJsonObject manifest = manifestFor(id, version, {{"licenses/LICENSE.txt", licence}});
    ZipEntry manifestEntry{"manifest.json", QJsonDocument(manifest).toJson()};
    ZipEntry readme{"README.md", "# Add-on\n"};
    ZipEntry agreement{"licenses/LICENSE.txt", licence};
    ZipEntry binary{"payload/" + tavrin::addons::entryPath(id).toUtf8(), executable};
    return {manifestEntry, readme, agreement, binary};
}

bool writeFile(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(contents) == contents.size();
}

// Sets no group or other bits, so the mode ends up as 0700 whatever the umask gave the new file.
bool writeExecutable(const QString& path, const QByteArray& contents) {
    return writeFile(path, contents)
           && QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                              | QFileDevice::ExeOwner | QFileDevice::ReadUser
                                              | QFileDevice::WriteUser | QFileDevice::ExeUser);
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

PlacedRootCertificate::PlacedRootCertificate()
    : path_(tavrin::codesignRootCertificate(QCoreApplication::applicationDirPath())) {
    // An existing file is left alone, and placed_ then stays false so that the destructor does not
    // delete it. The content is just a PEM opening line: enough for an existence check, not for
    // parsing.
    placed_ = !QFile::exists(path_) && writeFile(path_, "-----BEGIN CERTIFICATE-----\n");
}

PlacedRootCertificate::~PlacedRootCertificate() {
    if (placed_)
        QFile::remove(path_);
}

// A failed start, a crash or more than two minutes gives -1 and leaves output untouched. Error
// messages are merged into output, which is how openssl's complaints reach the callers.
int run(const QString& program, const QStringList& arguments, QByteArray* output,
        const QString& workingDirectory) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    process.start(program, arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    if (output)
        *output = process.readAll();
    return process.exitCode();
}

SigningAuthority::SigningAuthority(const QString& directory) : directory_(directory) {
    QDir().mkpath(directory_);
    // The key is left unencrypted so that later openssl calls need no passphrase, and the CA
    // extensions allow this certificate to sign the ones from issue().
    ready_ = run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             directory_ + "/root.key", "-out", directory_ + "/root.pem", "-days",
                             "30", "-subj", "/O=Test Maker/CN=Test Root", "-addext",
                             "basicConstraints=critical,CA:TRUE", "-addext",
                             "keyUsage=critical,keyCertSign,cRLSign"})
             == 0;
}

QString SigningAuthority::rootCertificate() const {
    return directory_ + "/root.pem";
}

bool SigningAuthority::issue(const QString& team, QString* certificate, QString* key,
                             QString* failure) {
    // Each call takes a new number, so earlier signers keep their files: the first is signer1 with
    // certificate serial 1001.
    const QString base = directory_ + "/signer" + QString::number(++serial_);
    QString subject =
        "/O=Test Maker/CN="
        + (signerName_.isEmpty() ? "Test Signer " + QString::number(serial_) : signerName_);
    if (!team.isEmpty())
        subject += "/OU=" + team;
    QByteArray log;
    // Makes a request, writes the extensions, then signs with the root. Each step needs the files
    // of the one before, and log holds the output of the last openssl run.
    const bool made =
        run("openssl",
            {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out",
             base + ".csr", "-subj", subject},
            &log)
            == 0
        && writeFile(base + ".ext",
                     "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                         + (extendedKeyUsage_.isEmpty()
                                ? QByteArray()
                                : "extendedKeyUsage=" + extendedKeyUsage_.toUtf8() + "\n"))
        && run("openssl",
               {"x509", "-req", "-in", base + ".csr", "-CA", rootCertificate(), "-CAkey",
                directory_ + "/root.key", "-set_serial", QString::number(serial_ + 1000), "-days",
                "30", "-extfile", base + ".ext", "-out", base + ".pem"},
               &log)
               == 0;
    // Both paths are assigned even on failure, so the return value alone tells whether the
    // certificate was made.
    if (!made && failure)
        *failure = QString::fromUtf8(log);
    *certificate = base + ".pem";
    *key = base + ".key";
    return made;
}

QByteArray SigningAuthority::sign(const QByteArray& binary, const QString& team, QString* failure) {
    QString certificate, key;
    if (!issue(team, &certificate, &key, failure))
        return QByteArray();
    // Drops ".pem", so the input and signature files sit beside the certificate under the same
    // signer number.
    const QString base = certificate.chopped(4);
    QByteArray log;
    // The CMS signature is detached, so the DER file does not contain the binary; -binary keeps
    // openssl from converting line endings.
    const bool made =
        writeFile(base + ".bin", binary)
        && run("openssl",
               {"cms", "-sign", "-binary", "-md", "sha256", "-in", base + ".bin", "-signer",
                certificate, "-inkey", key, "-outform", "DER", "-out", base + ".sig"},
               &log)
               == 0;
    QFile signature(base + ".sig");
    if (!made || !signature.open(QIODevice::ReadOnly)) {
        if (failure)
            *failure = QString::fromUtf8(log);
        return QByteArray();
    }
    const QByteArray der = signature.readAll();
    // The layout is binary, DER signature, four length bytes with the lowest first, then a 12-byte
    // marker, so a reader can work back from the end. A 1500-byte signature gives DC 05 00 00.
    QByteArray signedBinary = binary + der;
    for (int shift = 0; shift < 32; shift += 8)
        signedBinary.append(char((der.size() >> shift) & 0xff));
    signedBinary += "TAVRINSIGv1\n";
    return signedBinary;
}

Installation::Installation(const QString& name, const SigningAuthority& maker)
    : root_(QDir::cleanPath(tavrin::test::scratchDirectory() + "/" + name)) {
    const auto copyExecutable = [](const QString& from, const QString& to) {
        QFile source(from);
        return source.open(QIODevice::ReadOnly) && writeFile(to, source.readAll())
               && QFile::setPermissions(
                   to, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    QDir().mkpath(root_);
    // canonicalFilePath() returns an empty string for a path that does not exist, so the folder is
    // created first. The log path written into the script below depends on this value.
    root_ = QFileInfo(root_).canonicalFilePath();
    const QString build = tavrin::test::buildRoot();
    // Stops at the first failure, leaving ready_ false. The manager script has its log path in
    // single quotes, so root_ must not contain one. QFile::copy() does not overwrite, so a name
    // whose tree already holds the certificate also fails.
    ready_ = writeFile(bin() + "/tavrin", "controller")
             && copyExecutable(build + "/tests/addons_probe", bin() + "/addons_probe")
             && writeFile(bin() + "/tavrin-addon-manager",
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                              + managerLog().toUtf8() + "'\n")
             && QFile::setPermissions(bin() + "/tavrin-addon-manager", QFileDevice::ReadOwner
                                                                           | QFileDevice::WriteOwner
                                                                           | QFileDevice::ExeOwner)
             && copyExecutable(build + "/libexec/tavrin/tavrin-codesign",
                               root_ + "/libexec/tavrin/tavrin-codesign")
             && QDir().mkpath(root_ + "/share/tavrin")
             && QFile::copy(maker.rootCertificate(), root_ + "/share/tavrin/codesign-root.pem");
}

QString Installation::bin() const {
    return root_ + "/bin";
}

QString Installation::managerLog() const {
    return root_ + "/manager-started.txt";
}

// The probe runs from this bin/, so its application directory is this installation. When run()
// returns -1, output becomes empty.
int Installation::probe(const QStringList& arguments, QString* output) const {
    QByteArray bytes;
    const int code = run(bin() + "/addons_probe", arguments, &bytes);
    if (output)
        *output = QString::fromUtf8(bytes).trimmed();
    return code;
}

}  // namespace addontest
