#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

// Builders of test add-ons: native binaries, hand-made ZIP archives (to break every rule on
// purpose), well-formed packages, and a signing CA made with the openssl command.

namespace addontest {

// A native x86-64 ELF program (a copy of a system program).
QByteArray nativeElf();

// The same header words with another class, byte order, type or machine.
QByteArray elfWith(int elfClass, int byteOrder, int type, int machine);

struct ZipEntry {
    ZipEntry(QByteArray name = {}, QByteArray data = {}, bool deflate = true)
        : name(std::move(name)), data(std::move(data)), deflate(deflate) {}
    QByteArray name;
    QByteArray data;  // uncompressed contents
    bool deflate = true;
    quint16 flags = 0;
    quint16 method = 0xffff;  // 0xffff: stored or deflate as `deflate` says
    quint32 externalAttributes = 0;
    qint64 crc = -1;               // override when >= 0
    qint64 compressedSize = -1;    // override of the central header's value
    qint64 uncompressedSize = -1;  // override of the central header's value
    QByteArray localName;          // override of the local header's name
    QByteArray rawData;            // override of the stored bytes (used as they are)
};

struct ZipOptions {
    ZipOptions(QByteArray comment = {}, QByteArray trailing = {},
               QByteArray betweenDirectoryAndEnd = {}, int declaredEntries = -1, int disk = 0,
               qint64 localOffsetShift = 0)
        : comment(std::move(comment)),
          trailing(std::move(trailing)),
          betweenDirectoryAndEnd(std::move(betweenDirectoryAndEnd)),
          declaredEntries(declaredEntries),
          disk(disk),
          localOffsetShift(localOffsetShift) {}
    QByteArray comment;
    QByteArray trailing;                // bytes after the end record not counted as comment
    QByteArray betweenDirectoryAndEnd;  // bytes counted in the directory size
    int declaredEntries = -1;           // override of both entry counts
    int disk = 0;
    qint64 localOffsetShift = 0;  // added to every local header offset in the directory
};

QByteArray zipArchive(const QList<ZipEntry>& entries, const ZipOptions& options = {});

// Raw deflate of bytes.
QByteArray deflateRaw(const QByteArray& data);

// A valid manifest for the id; `agreements` maps licence paths to their contents.
QJsonObject manifestFor(const QString& id, const QString& version,
                        const QMap<QString, QByteArray>& agreements);

// The entries of a valid package of the id (manifest, README, one agreement, the executable).
QList<ZipEntry> packageEntries(const QString& id, const QString& version = "1.2.3",
                               const QByteArray& executable = nativeElf());

// Writes bytes to a file, creating its folder.
bool writeFile(const QString& path, const QByteArray& contents);
// The same, as a program only its owner may change.
bool writeExecutable(const QString& path, const QByteArray& contents);
// A file's bytes; empty when it cannot be read.
QByteArray readFile(const QString& path);

// A code-signing authority: a root and signing certificates made with the openssl command.
class SigningAuthority {
public:
    explicit SigningAuthority(const QString& directory);
    bool ready() const { return ready_; }
    QString rootCertificate() const;  // PEM path
    // Signs the bytes as the team (the signer certificate's OU; empty: no OU).
    QByteArray sign(const QByteArray& binary, const QString& team, QString* failure = nullptr);
    // Issues a signing certificate for the team under the root, as a distributor's signer
    // (PEM files; the key unencrypted); false with openssl's output in `failure`.
    bool issue(const QString& team, QString* certificate, QString* key, QString* failure = nullptr);
    // The extended key usage of later signer certificates ("codeSigning" unless set; empty:
    // none).
    void setExtendedKeyUsage(const QString& usage) { extendedKeyUsage_ = usage; }
    // The common name (the signing identifier) of later signer certificates ("Test Signer N"
    // unless set).
    void setSignerName(const QString& name) { signerName_ = name; }

private:
    QString directory_;
    QString extendedKeyUsage_ = "codeSigning";
    QString signerName_;
    bool ready_ = false;
    int serial_ = 0;
};

// An installation of its own: bin/ with a controller file, the probe program and a manager
// script that records how it was started; the signing tool and the maker's root certificate.
class Installation {
public:
    Installation(const QString& name, const SigningAuthority& maker);
    bool ready() const { return ready_; }
    QString root() const { return root_; }
    QString bin() const;         // the application directory
    QString managerLog() const;  // arguments of the last manager start, one a line
    // Runs the probe; its output (trimmed) in `output`, its exit code returned, -1 on a crash.
    int probe(const QStringList& arguments, QString* output = nullptr) const;

private:
    QString root_;
    bool ready_ = false;
};

// A stand-in for the maker's root certificate in the resources folder of the installation that
// the test programs of the build tree (its tests/ folder) belong to, for as long as it lives:
// pages that look for the file then offer what an installation with a root offers. The units
// that place it hold the CTest resource lock "tests_codesign_root".
class PlacedRootCertificate {
public:
    PlacedRootCertificate();
    ~PlacedRootCertificate();
    PlacedRootCertificate(const PlacedRootCertificate&) = delete;
    PlacedRootCertificate& operator=(const PlacedRootCertificate&) = delete;
    bool placed() const { return placed_; }

private:
    QString path_;
    bool placed_ = false;
};

// Runs a program; its exit code, or -1 when it did not run to the end.
int run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr,
        const QString& workingDirectory = QString());

}  // namespace addontest
