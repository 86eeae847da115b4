/*
 * Tests the package reader, readPackage(), and extractPayload(), which writes out one payload
 * file. Most cases take the fixture's good package, alter an entry, header field or manifest key,
 * write the archive to the scratch folder and compare the reader's message with the expected text,
 * "OK" standing for success. Other tests read archives made by the real zip tool, measure memory
 * while hundreds of MiB are inflated, and put folders, devices and FIFOs where a package should
 * be. The memory tests need Linux's /proc, and the zip and unzip programs must be installed.
 */
#include "addon_fixture.h"
#include "addons/addon_internal.h"
#include "addons/addon_package.h"
#include "addons/addon_registry.h"
#include "common/tavrin_test.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

using addontest::ZipEntry;
using addontest::ZipOptions;

class TestAddonPackage : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsAPackage();
    void readsWhatTheZipToolWrites_data();
    void readsWhatTheZipToolWrites();
    void refusesWhatTheZipToolWritesUnsafely_data();
    void refusesWhatTheZipToolWritesUnsafely();
    void refusals_data();
    void refusals();
    void runningTotalLimit();
    void largeEntriesCostNoMemory_data();
    void largeEntriesCostNoMemory();
    void fileLevelFailures();
    void onlyRegularFiles_data();
    void onlyRegularFiles();
    void fuzzSeedsAreValid();
};

namespace {

const QString kAtem = "tavrin-atem-addon";
// baseManifest() declares the digest of these bytes over the fixture's own licence entry, so they
// must equal that entry; if they drift apart, the accepted cases fail with a changed agreement.
const QByteArray kLicence = "You may use this add-on with Tavrin.\n";

QString sha(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

QString scratchFile(const QString& name) {
    return tavrin::test::scratchDirectory() + "/packages/" + name;
}

// Reads archive bytes as a package file; the error text, or "OK".
QString readBytes(const QByteArray& archive, tavrin::addons::Package* package = nullptr) {
    // The row's tag becomes the file name, so rows do not overwrite each other and a tag must not
    // contain a slash. In a test without rows the tag is null and the name is just ".tavrinaddon".
    const QString path = scratchFile(QString::fromLatin1(QTest::currentDataTag()) + ".tavrinaddon");
    if (!addontest::writeFile(path, archive))
        return "could not write the test file";
    tavrin::addons::Package local;
    QString error;
    return tavrin::addons::readPackage(path, package ? package : &local, &error) ? "OK" : error;
}

QList<ZipEntry> withEntry(QList<ZipEntry> entries, const ZipEntry& extra) {
    entries.append(extra);
    return entries;
}

// Relies on the order of packageEntries(): 0 is the manifest, 1 the README, 2 the licence and 3
// the add-on executable. Other tests use the same indexes, so a new order in the fixture would
// make them alter the wrong entry.
QList<ZipEntry> withManifest(const QByteArray& manifest, const QString& id = kAtem) {
    QList<ZipEntry> entries = addontest::packageEntries(id);
    entries[0].data = manifest;
    return entries;
}

QList<ZipEntry> withManifest(const QJsonObject& manifest, const QString& id = kAtem) {
    return withManifest(QJsonDocument(manifest).toJson(), id);
}

QJsonObject baseManifest(const QString& id = kAtem) {
    return addontest::manifestFor(id, "1.2.3", {{"licenses/LICENSE.txt", kLicence}});
}

// The bytes of a payload file, as the installation writes them.
QByteArray payloadBytes(const tavrin::addons::File& file) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    // The marker text makes a failed extraction show up in the comparison, where empty bytes could
    // pass for an empty file.
    return tavrin::addons::extractPayload(file, &buffer) ? buffer.data() : "<extract failed>";
}

// An entry of `size` bytes of `fill`, deflated a chunk at a time so that the test itself never
// holds the inflated bytes either.
ZipEntry deflatedFill(const QByteArray& name, qint64 size, char fill) {
    const QByteArray chunk(1 << 20, fill);
    z_stream stream{};
    // Negative window bits give raw deflate data without the zlib header and checksum, the form a
    // ZIP entry holds.
    deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    QByteArray out;
    QByteArray buffer(1 << 16, Qt::Uninitialized);
    uLong crc = crc32(0, nullptr, 0);
    // The loop ends at the break, after the pass that empties `left`. Testing for >= 0 lets a size
    // of 0 through for one pass too, which is needed to end the stream. 395 MiB takes 395 passes
    // of 1 MiB, and only the last uses Z_FINISH.
    for (qint64 left = size; left >= 0;) {
        const qint64 take = qMin<qint64>(left, chunk.size());
        crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(take));
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.constData()));
        stream.avail_in = uInt(take);
        left -= take;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int status = Z_OK;
        // A full output buffer means deflate may hold more, so it is called again; after Z_FINISH
        // it is called until it reports the end of the stream, or the entry would be cut short.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
            stream.avail_out = uInt(buffer.size());
            status = deflate(&stream, flush);
            out.append(buffer.constData(), buffer.size() - qsizetype(stream.avail_out));
        } while (stream.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
        if (flush == Z_FINISH)
            break;
    }
    deflateEnd(&stream);
    // The entry carries no inflated data, so its CRC and size, both of the inflated bytes, are set
    // by hand next to the deflated ones.
    ZipEntry entry{name, {}};
    entry.rawData = out;
    entry.crc = qint64(crc);
    entry.uncompressedSize = size;
    return entry;
}

// Peak resident memory in KiB since the last resetPeakMemory().
qint64 peakMemoryKiB() {
    // VmHWM is the kernel's high-water mark for resident memory. The line reads like "VmHWM: 12345
    // kB": the label's 6 characters are cut off, the rest is trimmed and the first word is the
    // number.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

bool resetPeakMemory() {
    // Writing 5 to clear_refs sets the peak back to the present resident size. QFile buffers the
    // byte; it reaches the kernel when the file closes on return, before the caller reads the
    // peak.
    QFile clear("/proc/self/clear_refs");
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A QIODevice that only hashes what is written to it.
class HashingSink : public QIODevice {
public:
    HashingSink() { open(QIODevice::WriteOnly); }
    QString sha256() const { return QString::fromLatin1(hash_.result().toHex()); }
    qint64 size = 0;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char* data, qint64 length) override {
        hash_.addData(QByteArrayView(data, length));
        size += length;
        return length;
    }

private:
    QCryptographicHash hash_{QCryptographicHash::Sha256};
};

}  // namespace

void TestAddonPackage::readsAPackage() {
    const QByteArray notice = "Third-party notice\n";
    const QByteArray second = "Second agreement\n";
    QJsonObject manifest = addontest::manifestFor(
        "tavrin-vst3-addon", "2.0.10",
        {{"licenses/LICENSE.txt", kLicence}, {"licenses/b/EULA.md", second}});
    // Declaration order, not path order, is the order of agreements.
    const QJsonArray declared = manifest["agreements"].toArray();
    manifest["agreements"] = QJsonArray{declared[1], declared[0]};
    const QByteArray elf = addontest::nativeElf();
    const QByteArray data = "plain data";
    const QList<ZipEntry> entries{
        {"payload/", {}},
        {"payload/audio-addons/", {}},
        {"payload/audio-addons/tavrin-vst3-addon/tavrin-vst3-addon", elf},
        {"payload/audio-addons/tavrin-vst3-addon/resources/data.bin", data, false},
        {"README.md", "# VST3\n"},
        {"licenses/b/EULA.md", second},
        {"licenses/LICENSE.txt", kLicence, false},
        {"licenses/NOTICE.txt", notice},
        {"manifest.json", QJsonDocument(manifest).toJson()},
    };
    const QByteArray archive = addontest::zipArchive(entries, {"a trailing archive comment"});
    tavrin::addons::Package package;
    QCOMPARE(readBytes(archive, &package), QString("OK"));
    QCOMPARE(package.manifest, manifest);
    QCOMPARE(package.sha256, sha(archive));
    QCOMPARE(package.readme, QByteArray("# VST3\n"));
    // Folder entries are not listed. Files come back sorted by path, without the payload/ prefix:
    // the archive has the executable first, but resources/data.bin sorts ahead of
    // tavrin-vst3-addon.
    QCOMPARE(package.files.size(), 2);
    QCOMPARE(package.files[0].path, QString("audio-addons/tavrin-vst3-addon/resources/data.bin"));
    QCOMPARE(payloadBytes(package.files[0]), data);
    QCOMPARE(package.files[0].sha256, sha(data));
    QCOMPARE(package.files[0].size, data.size());
    QCOMPARE(package.files[1].path, QString("audio-addons/tavrin-vst3-addon/tavrin-vst3-addon"));
    QCOMPARE(payloadBytes(package.files[1]), elf);
    QCOMPARE(package.files[1].head, elf.left(4096));
    QCOMPARE(package.agreements.size(), 2);
    QCOMPARE(package.agreements[0].path, QString("licenses/b/EULA.md"));
    QCOMPARE(package.agreements[1].path, QString("licenses/LICENSE.txt"));
    QCOMPARE(package.agreements[1].sha256, sha(kLicence));
    // NOTICE.txt lies under licenses/ but the manifest does not declare it, so it comes back as a
    // notice and not as an agreement.
    QCOMPARE(package.notices.size(), 1);
    QCOMPARE(package.notices[0].path, QString("licenses/NOTICE.txt"));
    QCOMPARE(package.notices[0].contents, notice);
}

void TestAddonPackage::readsWhatTheZipToolWrites_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("options");
    for (const QString& id : tavrin::addons::ids()) {
        QTest::newRow(qPrintable(id + " deflated")) << id << QStringList{"-r", "-X", "-9"};
        // Without -X, zip adds extra fields such as times and owner ids to the headers, which the
        // reader must step over. -0 stores the files without compression.
        QTest::newRow(qPrintable(id + " stored")) << id << QStringList{"-r", "-0"};
    }
    QTest::newRow("no folder entries") << kAtem << QStringList{"-r", "-D"};
}

void TestAddonPackage::readsWhatTheZipToolWrites() {
    QFETCH(QString, id);
    QFETCH(QStringList, options);
    const QString tree = scratchFile("tree-" + QString::fromLatin1(QTest::currentDataTag()));
    QDir(tree).removeRecursively();
    QVERIFY(addontest::writeFile(tree + "/licenses/LICENSE.txt", kLicence));
    QVERIFY(addontest::writeFile(tree + "/licenses/NOTICE.md", "notice\n"));
    QVERIFY(addontest::writeFile(tree + "/README.md", "# Add-on\n"));
    QVERIFY(addontest::writeFile(
        tree + "/manifest.json",
        QJsonDocument(addontest::manifestFor(id, "1.0.0", {{"licenses/LICENSE.txt", kLicence}}))
            .toJson()));
    const QString entry = tavrin::addons::entryPath(id);
    QVERIFY(addontest::writeFile(tree + "/payload/" + entry, addontest::nativeElf()));
    // The second file goes in the top folder of the entry path, for example
    // audio-addons/data/a.json for the VST3 add-on. "data" sorts ahead of the executable's name,
    // so the executable is expected at files[1].
    QVERIFY(addontest::writeFile(tree + "/payload/" + entry.section('/', 0, 0) + "/data/a.json",
                                 QByteArray(5000, '{')));
    const QString package = tree + ".tavrinaddon";
    // zip updates an archive that already exists, so entries of an earlier run would stay in it.
    QFile::remove(package);
    QCOMPARE(
        addontest::run(
            "zip",
            options + QStringList{package, "manifest.json", "README.md", "licenses", "payload"},
            nullptr, tree),
        0);
    QCOMPARE(addontest::run("unzip", {"-tq", package}), 0);

    tavrin::addons::Package read;
    QString error;
    QVERIFY2(tavrin::addons::readPackage(package, &read, &error), qPrintable(error));
    QCOMPARE(read.files.size(), 2);
    QCOMPARE(read.files[1].path, entry);
    QCOMPARE(read.agreements.size(), 1);
    QCOMPARE(read.notices.size(), 1);
}

void TestAddonPackage::refusesWhatTheZipToolWritesUnsafely_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("error");
    // --symlinks stores the link itself. The second row lacks it, so zip follows the link and
    // stores the target's contents, and encryption is what the reader must object to.
    QTest::newRow("symbolic link entry")
        << QStringList{"-r", "--symlinks"} << "Unsupported or unsafe ZIP entry.";
    QTest::newRow("encrypted entries")
        << QStringList{"-r", "-P", "secret"} << "Unsupported or unsafe ZIP entry.";
}

void TestAddonPackage::refusesWhatTheZipToolWritesUnsafely() {
    QFETCH(QStringList, options);
    QFETCH(QString, error);
    const QString tree = scratchFile("unsafe-" + QString::fromLatin1(QTest::currentDataTag()));
    QDir(tree).removeRecursively();
    QVERIFY(addontest::writeFile(tree + "/licenses/LICENSE.txt", kLicence));
    QVERIFY(addontest::writeFile(tree + "/README.md", "# Add-on\n"));
    QVERIFY(addontest::writeFile(tree + "/manifest.json", QJsonDocument(baseManifest()).toJson()));
    QVERIFY(addontest::writeFile(tree + "/payload/switcher-addons/tavrin-atem-addon.so",
                                 addontest::nativeElf()));
    // The link sits in a permitted folder under an ordinary name, so its type alone is the reason
    // for refusal.
    QVERIFY(QFile::link("/etc/passwd", tree + "/payload/switcher-addons/passwd"));
    const QString package = tree + ".tavrinaddon";
    QCOMPARE(
        addontest::run(
            "zip",
            options + QStringList{package, "manifest.json", "README.md", "licenses", "payload"},
            nullptr, tree),
        0);
    tavrin::addons::Package read;
    QString text;
    QVERIFY(!tavrin::addons::readPackage(package, &read, &text));
    QCOMPARE(text, error);
    QVERIFY(read.manifest.isEmpty());
}

// Adds rows to the current table, so refusals_data() must have added the columns first. The rows
// here are about the container: end record, directory, names, sizes and compressed data.
static void addHostileArchives() {
    const QList<ZipEntry> good = addontest::packageEntries(kAtem);
    auto add = [](const char* tag, const QByteArray& archive, const QString& error) {
        QTest::newRow(tag) << archive << error;
    };
    auto entry = [&](const QByteArray& name, const QByteArray& data = "x") {
        return addontest::zipArchive(withEntry(good, {name, data}));
    };
    auto changed = [&](int index, auto change, const ZipOptions& options = {}) {
        QList<ZipEntry> entries = good;
        change(entries[index]);
        return addontest::zipArchive(entries, options);
    };
    const QString unsafeEntry = "Unsupported or unsafe ZIP entry.";
    const QString structure = "Unsupported ZIP structure.";

    // Shows that the unchanged fixture is accepted, so the refusals below come from the change
    // each row makes.
    add("valid with a comment", addontest::zipArchive(good, {"comment"}), "OK");
    add("too short for an end record", QByteArray(21, '\0'), "The ZIP is incomplete.");
    add("no end record", QByteArray(4096, 'z'), structure);
    add("bytes after the end record", addontest::zipArchive(good, {"c", "!"}), structure);
    // The comment length is a 16-bit field, so an end record starts at most 22 + 65535 bytes
    // before the end of the file. With 65536 zeros behind it, this one is out of reach.
    add("end record further back than any comment",
        addontest::zipArchive(good) + QByteArray(65536, '\0'), structure);
    // The options are, in order, comment, bytes after the end record, bytes after the last central
    // header, declared entry count (-1 for the true one), disk number and an offset error of the
    // local header.
    add("multi-disk", addontest::zipArchive(good, {{}, {}, {}, -1, 1}), structure);
    add("zip64 entry count", addontest::zipArchive(good, {{}, {}, {}, 0xffff}), structure);
    // 46 bytes is the length of a fixed central header, so there is room for the extra entry that
    // the count promises, and it must fail for its content.
    add("more entries declared than present",
        addontest::zipArchive(good, {{}, {}, QByteArray(46, 'j'), 5}), "Invalid ZIP directory.");
    add("data after the last central header", addontest::zipArchive(good, {{}, {}, "junk"}),
        "Unexpected ZIP directory data.");

    add("path traversal", entry("payload/switcher-addons/../../../etc/cron.d/x"),
        "Unsafe ZIP path: payload/switcher-addons/../../../etc/cron.d/x");
    add("absolute path", entry("/etc/passwd"), "Unsafe ZIP path: /etc/passwd");
    add("backslash", entry("payload\\x"), "Unsafe ZIP path: payload\\x");
    add("colon", entry("licenses/a:b.txt"), "Unsafe ZIP path: licenses/a:b.txt");
    add("empty part", entry("licenses//a.txt"), "Unsafe ZIP path: licenses//a.txt");
    add("dot part", entry("licenses/./a.txt"), "Unsafe ZIP path: licenses/./a.txt");
    // Windows reserves names such as NUL and AUX in any case and with any extension, and drops a
    // trailing dot or space, so such names are refused on Linux as well.
    add("reserved device name with extension", entry("licenses/NUL.txt"),
        "Unsafe ZIP path: licenses/NUL.txt");
    add("reserved device name in other case", entry("licenses/aux"),
        "Unsafe ZIP path: licenses/aux");
    add("part ending in a dot", entry("licenses/a."), "Unsafe ZIP path: licenses/a.");
    add("part ending in a space", entry("licenses/a "), "Unsafe ZIP path: licenses/a ");
    add("control character", entry("licenses/a\tb.txt"), "Unsafe ZIP path: licenses/a\tb.txt");
    add("delete character", entry("licenses/a\x7f.txt"), "Unsafe ZIP path: licenses/a\x7f.txt");
    // The length, 15, is given because a plain C string would end at the NUL; the expected text
    // puts the NUL in as a QChar for the same reason.
    add("NUL in name", entry(QByteArray("licenses/a\0.txt", 15)),
        QString("Unsafe ZIP path: licenses/a") + QChar(0) + ".txt");
    add("invalid UTF-8 name", entry("licenses/\xff.txt"), "Invalid UTF-8 ZIP path.");
    // C0 AF is a two-byte form of 2F, the slash. A lenient decoder would turn it into a path
    // separator, so it must fail as UTF-8 before path rules are applied.
    add("overlong UTF-8 name", entry("licenses/\xc0\xaf.txt"), "Invalid UTF-8 ZIP path.");

    // The upper 16 bits hold the Unix mode: 0xA1FF is octal 120777, a symbolic link with mode 777.
    add("symbolic link entry", changed(3, [](ZipEntry& e) { e.externalAttributes = 0xA1FF0000; }),
        unsafeEntry);
    add("encrypted entry", changed(1, [](ZipEntry& e) { e.flags = 1; }), unsafeEntry);
    add("unknown method", changed(1, [](ZipEntry& e) { e.method = 12; }), unsafeEntry);
    add("zip64 sizes",
        changed(3,
                [](ZipEntry& e) {
                    e.compressedSize = 0xffffffff;
                    e.uncompressedSize = 0xffffffff;
                }),
        unsafeEntry);
    add("declared size over the limit",
        changed(3, [](ZipEntry& e) { e.uncompressedSize = 419430401; }), unsafeEntry);
    add("bad CRC", changed(2, [](ZipEntry& e) { e.crc = 0x12345678; }),
        "ZIP entry checksum or size mismatch.");
    add("stored sizes differ",
        changed(2,
                [](ZipEntry& e) {
                    e.deflate = false;
                    e.uncompressedSize = e.data.size() + 1;
                }),
        "ZIP entry checksum or size mismatch.");
    // The inflated length must match the declared one exactly; this row and the next miss it by
    // one byte either way.
    add("deflated entry inflates to more than declared",
        changed(2, [](ZipEntry& e) { e.uncompressedSize = e.data.size() - 1; }),
        "Could not decompress ZIP entry.");
    add("deflated entry inflates to less than declared",
        changed(2, [](ZipEntry& e) { e.uncompressedSize = e.data.size() + 1; }),
        "Could not decompress ZIP entry.");
    // 4096 bytes are declared but 64 MiB (64 << 20) would come out; the declared size, not the
    // data, sets how much may be inflated.
    add("deflate bomb under a small declared size",
        changed(2,
                [](ZipEntry& e) {
                    e.rawData = addontest::deflateRaw(QByteArray(64 << 20, '\0'));
                    e.uncompressedSize = 4096;
                }),
        "Could not decompress ZIP entry.");
    add("corrupt deflate data", changed(2, [](ZipEntry& e) { e.rawData = "\xff\xff\xff\xff"; }),
        "Could not decompress ZIP entry.");
    add("folder entry with contents", entry("licenses/", "x"),
        "ZIP entry checksum or size mismatch.");
    add("data running into the directory",
        changed(3, [](ZipEntry& e) { e.compressedSize = e.rawData.size() + 200000; }),
        "Overlapping ZIP entry.");
    add("local name differs", changed(1, [](ZipEntry& e) { e.localName = "README.mD"; }),
        "Invalid local ZIP entry.");
    add("local header misplaced", addontest::zipArchive(good, {{}, {}, {}, -1, 0, 1}),
        "Invalid local ZIP entry.");
    add(
        "local method differs",
        [&] {
            // A local header starts with a 4-byte signature, 2 bytes of version and 2 of flags, so
            // the method begins at offset 8. The central header keeps deflate, and the two no
            // longer agree.
            QByteArray archive = addontest::zipArchive(good);
            archive[8] = char(0);  // first local header's method: stored instead of deflate
            return archive;
        }(),
        "Invalid local ZIP entry.");

    // Paths are compared without regard to case or a final slash, and the message gives the later
    // entry's spelling.
    add("duplicate name", entry("README.md"), "Duplicate ZIP path: README.md");
    add("duplicate name in other case", entry("readme.MD"), "Duplicate ZIP path: readme.MD");
    add("folder and file of one path", entry("README.md/", ""), "Duplicate ZIP path: README.md/");
    add("file above other entries", entry("payload", "x"), "ZIP file and directory collide.");
    add("empty archive", addontest::zipArchive({}), "The package needs a manifest and README.");
}

static void addManifestRules() {
    auto add = [](const char* tag, const QList<ZipEntry>& entries, const QString& error) {
        QTest::newRow(tag) << addontest::zipArchive(entries) << error;
    };
    // An undefined value removes the key. The id chooses both the manifest and the other entries,
    // so that a rule for one add-on is tested on a package that otherwise fits it.
    auto with = [](const char* key, const QJsonValue& value, const QString& id = kAtem) {
        QJsonObject manifest = baseManifest(id);
        if (value.isUndefined())
            manifest.remove(key);
        else
            manifest[key] = value;
        return withManifest(manifest, id);
    };
    const QString foreign = "This package is not for this computer's OS and CPU.";
    const QString unsupported = "Unsupported add-on manifest.";
    const QString declaration = "Invalid agreement declaration.";

    add("not JSON", withManifest(QByteArray("{\"id\":")), "Invalid manifest.json.");
    add("array", withManifest(QByteArray("[]")), "Invalid manifest.json.");
    add("repeated key", withManifest(QByteArray(R"({"id":"a","\u0069d":"b"})")),
        "Invalid manifest.json.");
    add("format version 1", with("formatVersion", 1), foreign);
    add("format version as text", with("formatVersion", "2"), foreign);
    add("no platform", with("platform", QJsonValue::Undefined), foreign);
    add("macOS platform", with("platform", "macos-arm64"), foreign);
    add("unknown id", with("id", "tavrin-other-addon"), unsupported);
    add("leading zero in version", with("version", "1.02.3"), unsupported);
    add("two-part version", with("version", "1.2"), unsupported);
    // In many regular expressions `$` also matches ahead of a final line end, so the version check
    // must cover the entire text.
    add("version with a line end", with("version", "1.2.3\n"), unsupported);
    add("other contract", with("contract", "switcher-addon-abi-v2"), unsupported);
    add("extra key", with("homepage", "https://example.org"), unsupported);
    add("runtime status 1", with("runtimeStatus", 1), "OK");
    add("runtime status 2", with("runtimeStatus", 2), unsupported);
    add("runtime status of the VST3 add-on", with("runtimeStatus", 1, "tavrin-vst3-addon"),
        unsupported);
    add("agreements not an array", with("agreements", "licenses/LICENSE.txt"), unsupported);
    add("no agreements", with("agreements", QJsonArray()),
        "The package needs an agreement document.");

    QJsonArray seventeen;
    // The copies would fail as declared twice, too; the message about needing a document shows
    // that the count is checked first.
    for (int i = 0; i < 17; ++i)
        seventeen.append(baseManifest()["agreements"].toArray()[0]);
    add("seventeen agreements", with("agreements", seventeen),
        "The package needs an agreement document.");
    const QJsonObject agreement = baseManifest()["agreements"].toArray()[0].toObject();
    auto declare = [&](const QJsonArray& agreements) { return with("agreements", agreements); };
    QJsonObject third = agreement;
    third["title"] = "Licence";
    add("agreement with a third key", declare({third}), declaration);
    QJsonObject upper = agreement;
    upper["sha256"] = upper["sha256"].toString().toUpper();
    add("agreement digest in capitals", declare({upper}), declaration);
    QJsonObject outside = agreement;
    outside["path"] = "README.md";
    add("agreement outside licenses", declare({outside}), declaration);
    QJsonObject traversal = agreement;
    traversal["path"] = "licenses/../README.md";
    add("agreement path traversal", declare({traversal}), declaration);
    // Path and digest point to the same document; only the case differs, and that does not make it
    // a second agreement.
    QJsonObject otherCase = agreement;
    otherCase["path"] = "licenses/license.TXT";
    add("agreement declared twice", declare({agreement, otherCase}), declaration);
    add("agreement not an object", declare({"licenses/LICENSE.txt"}), declaration);

    // The manifest and the README are read whole, so they have a cap far above any real one.
    QByteArray padded = QJsonDocument(baseManifest()).toJson();
    // Spaces after the JSON value are allowed, so the padding brings the manifest to exactly
    // 1048576 bytes without changing its meaning; one more space in the next row passes the cap.
    padded += QByteArray(1048576 - padded.size(), ' ');
    add("manifest of 1 MiB", withManifest(padded), "OK");
    add("manifest over 1 MiB", withManifest(padded + ' '),
        "The package's manifest.json is larger than 1 MiB.");
    QList<ZipEntry> readme = addontest::packageEntries(kAtem);
    readme[1].data = QByteArray(1048576, '#');
    add("README of 1 MiB", readme, "OK");
    readme[1].data += '#';
    add("README over 1 MiB", readme, "The package's README.md is larger than 1 MiB.");

    QList<ZipEntry> edited = withManifest(baseManifest());
    // The manifest still declares the digest of the old text, so the entry counts as changed
    // although the archive itself is sound.
    edited[2].data = "You may not use this add-on.\n";
    add("agreement edited after the manifest", edited,
        "An agreement document is missing or changed: licenses/LICENSE.txt");
    QJsonObject absent = agreement;
    absent["path"] = "licenses/EULA.txt";
    add("agreement document absent", declare({agreement, absent}),
        "An agreement document is missing or changed: licenses/EULA.txt");
}

static void addLayoutRules() {
    const QList<ZipEntry> good = addontest::packageEntries(kAtem);
    auto add = [&](const char* tag, const ZipEntry& extra, const QString& error) {
        QTest::newRow(tag) << addontest::zipArchive(withEntry(good, extra)) << error;
    };
    const QString cpu = "The add-on binary does not support this computer's CPU.";
    const QString windows = "Windows add-on binaries cannot be installed on Linux.";
    add("licence folder", {"licenses/third-party/", {}}, "OK");
    add("payload top folder in capitals", {"payload/Switcher-Addons/", {}}, "OK");
    add("folder outside the layout", {"docs/", {}}, "Unexpected package directory: docs");
    // The path is reported in lower case, since folders of the layout are compared without case;
    // the ATEM add-on may use switcher-addons but not this one.
    add("folder of another add-on", {"Payload/Audio-Addons/", {}},
        "Unexpected package directory: payload/audio-addons");
    add("file at the top", {"CHANGES.txt", "x"}, "Unexpected package file: CHANGES.txt");
    add("file in another add-on's folder", {"payload/audio-addons/x.bin", "x"},
        "Unexpected package file: payload/audio-addons/x.bin");
    add("file directly in payload", {"payload/x.bin", "x"},
        "Unexpected package file: payload/x.bin");
    add("licence document not text", {"licenses/logo.png", "x"},
        "License documents must be UTF-8 text: licenses/logo.png");
    add("licence document in capitals", {"licenses/README.MD", "x"}, "OK");
    add("licence document with NUL", {"licenses/a.txt", QByteArray("a\0b", 3)},
        "License documents must be UTF-8 text: licenses/a.txt");
    // E9 is é in Latin-1; in UTF-8 it opens a three-byte sequence, which is missing its other two
    // bytes.
    add("licence document not UTF-8", {"licenses/a.txt", "caf\xe9"},
        "License documents must be UTF-8 text: licenses/a.txt");
    add("empty licence document", {"licenses/a.txt", ""},
        "License documents must be UTF-8 text: licenses/a.txt");
    add("licence document over 1 MiB", {"licenses/a.txt", QByteArray(1048577, 'a')},
        "License documents must be UTF-8 text: licenses/a.txt");
    add("licence document of 1 MiB", {"licenses/a.txt", QByteArray(1048576, 'a')}, "OK");
    add("Windows library", {"payload/switcher-addons/helper.DLL", "MZ"}, windows);
    add("Windows program", {"payload/switcher-addons/setup.exe", "MZ"}, windows);
    // The name .so demands a native library, while the same text as notes.txt in the next row is
    // plain data.
    add("text named as a library", {"payload/switcher-addons/notes.so", "text"}, cpu);
    add("text as data", {"payload/switcher-addons/notes.txt", "text"}, "OK");
    // elfWith() takes class, byte order, type and machine. Here 1 is 32-bit, 1 little-endian, 3 a
    // shared object and 62 x86-64. The next three rows each change one value of a native (2, 1, 3,
    // 62): machine 183 is 64-bit ARM, byte order 2 is big-endian and type 1 is an object file.
    add("32-bit ELF under another name",
        {"payload/switcher-addons/helper.bin", addontest::elfWith(1, 1, 3, 62)}, cpu);
    add("ARM library", {"payload/switcher-addons/helper.so", addontest::elfWith(2, 1, 3, 183)},
        cpu);
    add("big-endian ELF", {"payload/switcher-addons/helper.bin", addontest::elfWith(2, 2, 3, 62)},
        cpu);
    add("ELF object file", {"payload/switcher-addons/helper.o", addontest::elfWith(2, 1, 1, 62)},
        cpu);
    // Six bytes hold the magic number, class and byte order but not the type or machine. The
    // literal is split after \x7f because E is a hexadecimal digit and would be read as part of
    // the escape.
    add("truncated ELF",
        {"payload/switcher-addons/helper", QByteArray("\x7f"
                                                      "ELF\x02\x01",
                                                      6)},
        cpu);

    QList<ZipEntry> entries = good;
    // Unlike the layout's folders, the executable must have the exact name, as Linux file names
    // are case-sensitive.
    entries[3].name = "payload/switcher-addons/tavrin-atem-addon.SO";
    QTest::newRow("executable at another case")
        << addontest::zipArchive(entries) << "The add-on executable is missing.";
    entries = good;
    entries[3].data = addontest::elfWith(2, 1, 1, 62);
    QTest::newRow("object file at the entry path") << addontest::zipArchive(entries) << cpu;
    entries = good;
    entries[3].data = "#!/bin/sh\n";
    QTest::newRow("script at the entry path") << addontest::zipArchive(entries) << cpu;
}

// Every refusal of the reader, and the nearby cases it must accept ("OK").
void TestAddonPackage::refusals_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("error");
    addHostileArchives();
    addManifestRules();
    addLayoutRules();
}

void TestAddonPackage::refusals() {
    QFETCH(QByteArray, archive);
    QFETCH(QString, error);
    QCOMPARE(readBytes(archive), error);
}

void TestAddonPackage::runningTotalLimit() {
    // Each entry is under the per-entry limit; together they pass the 400 MiB total.
    QList<ZipEntry> entries = addontest::packageEntries(kAtem);
    const QByteArray zeros = addontest::deflateRaw(QByteArray(210 << 20, '\0'));
    ZipEntry first{"payload/switcher-addons/a.bin", QByteArray(210 << 20, '\0')};
    first.rawData = zeros;
    entries.append(first);
    ZipEntry second{"payload/switcher-addons/b.bin", {}};
    second.rawData = zeros;
    // Set by hand because this entry has no inflated data to measure; the sum, 210 + 210 = 420
    // MiB, is what goes over.
    second.uncompressedSize = 210 << 20;
    entries.append(second);
    QCOMPARE(readBytes(addontest::zipArchive(entries)),
             QString("Unsupported or unsafe ZIP entry."));
}

void TestAddonPackage::largeEntriesCostNoMemory_data() {
    QTest::addColumn<QByteArray>("archive");
    QTest::addColumn<QString>("error");
    QTest::addColumn<qint64>("payloadSize");  // of the big payload file; 0: none
    constexpr qint64 kBig = 395LL << 20;
    QTest::newRow("payload file inflating to 395 MiB") << addontest::zipArchive(
        withEntry(addontest::packageEntries(kAtem),
                  deflatedFill("payload/switcher-addons/data.bin", kBig, '\0')))
                                                       << "OK" << kBig;
    QList<ZipEntry> spaces = addontest::packageEntries(kAtem);
    // The cap must act before the entry is held in memory: 300 MiB of spaces would by themselves
    // exceed the 64 MiB that largeEntriesCostNoMemory() allows.
    spaces[0] = deflatedFill("manifest.json", 300LL << 20, ' ');
    QTest::newRow("manifest of 300 MiB of spaces")
        << addontest::zipArchive(spaces) << "The package's manifest.json is larger than 1 MiB."
        << qint64(0);
    QTest::newRow("folder entry inflating to 300 MiB") << addontest::zipArchive(
        withEntry(addontest::packageEntries(kAtem), deflatedFill("licenses/", 300LL << 20, ' ')))
                                                       << "ZIP entry checksum or size mismatch."
                                                       << qint64(0);
    QList<ZipEntry> licence = addontest::packageEntries(kAtem);
    licence.append(deflatedFill("licenses/NOTICE.txt", 300LL << 20, ' '));
    QTest::newRow("licence document of 300 MiB of spaces")
        << addontest::zipArchive(licence)
        << "License documents must be UTF-8 text: licenses/NOTICE.txt" << qint64(0);
}

// A small archive that inflates to hundreds of MiB is read, and its payload written out, with
// memory for a few chunks only.
void TestAddonPackage::largeEntriesCostNoMemory() {
    QFETCH(QByteArray, archive);
    QFETCH(QString, error);
    QFETCH(qint64, payloadSize);
    // The archive itself must be small, or holding it in memory could account for the growth
    // measured below.
    QVERIFY(archive.size() < (2 << 20));
    const QString path = scratchFile(QString::fromLatin1(QTest::currentDataTag()) + ".tavrinaddon");
    QVERIFY(addontest::writeFile(path, archive));
    archive.clear();
    // Counted in KiB, as peakMemoryKiB() does: 64 << 10 is 65536 KiB, or 64 MiB, well below the
    // 395 and 300 MiB that the entries inflate to.
    constexpr qint64 kAllowedKiB = 64 << 10;

    // The peak is reset and then read, so `before` is about the present use and the later
    // difference is the growth caused by readPackage(). The same order is repeated before
    // extraction.
    QVERIFY(resetPeakMemory());
    qint64 before = peakMemoryKiB();
    tavrin::addons::Package package;
    QString text;
    const bool read = tavrin::addons::readPackage(path, &package, &text);
    QVERIFY2(peakMemoryKiB() - before < kAllowedKiB,
             qPrintable(QString("reading took %1 KiB").arg(peakMemoryKiB() - before)));
    QCOMPARE(read ? QString("OK") : text, error);
    // A row with no payload size expects a refusal, and there is no file to extract.
    if (payloadSize == 0)
        return;

    const tavrin::addons::File& big = package.files.first();
    QCOMPARE(big.path, QString("switcher-addons/data.bin"));
    QCOMPARE(big.size, payloadSize);
    QVERIFY(resetPeakMemory());
    before = peakMemoryKiB();
    // A QBuffer would itself hold the 395 MiB and spoil the measurement.
    HashingSink sink;
    QVERIFY(tavrin::addons::extractPayload(big, &sink));
    QVERIFY2(peakMemoryKiB() - before < kAllowedKiB,
             qPrintable(QString("writing took %1 KiB").arg(peakMemoryKiB() - before)));
    QCOMPARE(sink.size, payloadSize);
    QCOMPARE(sink.sha256(), big.sha256);
}

void TestAddonPackage::fileLevelFailures() {
    QString error;
    tavrin::addons::Package package;
    QVERIFY(!tavrin::addons::readPackage(scratchFile("absent.tavrinaddon"), &package, &error));
    QCOMPARE(error, QString("The add-on package is missing or too large."));
    QVERIFY(!tavrin::addons::readPackage(tavrin::test::scratchDirectory(), &package, &error));
    QCOMPARE(error, QString("The add-on package is missing or too large."));

    const QString large = scratchFile("large.tavrinaddon");
    QVERIFY(addontest::writeFile(large, QByteArray()));
    QVERIFY(QFile::resize(large, 314572801));  // sparse, nothing is read
    QVERIFY(!tavrin::addons::readPackage(large, &package, &error));
    QCOMPARE(error, QString("The add-on package is missing or too large."));

    const QString good = scratchFile("good.tavrinaddon");
    QVERIFY(addontest::writeFile(good, addontest::zipArchive(addontest::packageEntries(kAtem))));
    QVERIFY(!tavrin::addons::readPackage(good, nullptr, &error));
    QCOMPARE(error, QString("No package destination."));
    QVERIFY(tavrin::addons::readPackage(good, &package));  // no error pointer needed
    error = "untouched";
    QVERIFY(tavrin::addons::readPackage(good, &package, &error));
    QCOMPARE(error, QString("untouched"));

    // A failed read leaves the caller's record as it was.
    const tavrin::addons::Package before = package;
    QVERIFY(!tavrin::addons::readPackage(large, &package, &error));
    QCOMPARE(package.sha256, before.sha256);
    QCOMPARE(package.files.size(), before.files.size());
}

void TestAddonPackage::onlyRegularFiles_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error");
    const QString refused = "The add-on package is missing or too large.";
    QTest::newRow("FIFO") << "fifo" << refused;
    QTest::newRow("link to a FIFO") << "link to fifo" << refused;
    QTest::newRow("character device") << "device" << refused;
    QTest::newRow("folder") << "folder" << refused;
    QTest::newRow("link to a package") << "link to package"
                                       << "OK";
}

// Something other than a regular file in a package's place is refused at once: a FIFO without
// a writer would otherwise hold the reader for ever.
void TestAddonPackage::onlyRegularFiles() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    const QString folder = scratchFile("special-" + QString(kind).replace(' ', '-'));
    QVERIFY(QDir().mkpath(folder));
    const QString fifo = folder + "/fifo.tavrinaddon";
    const QString good = folder + "/good.tavrinaddon";
    // Each kind has its own folder, because mkfifo() fails if the name is already there.
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    QVERIFY(addontest::writeFile(good, addontest::zipArchive(addontest::packageEntries(kAtem))));
    QString path = folder;
    if (kind == "fifo") {
        path = fifo;
    } else if (kind == "device") {
        path = "/dev/zero";
    } else if (kind != "folder") {
        path = folder + "/link.tavrinaddon";
        QVERIFY(QFile::link(kind == "link to fifo" ? fifo : good, path));
    }

    std::atomic<bool> done{false};
    QString text;
    bool read = false;
    // The read runs in a thread of its own, since opening a FIFO with no writer may block without
    // end and would stop the test program with it.
    std::thread reader([&] {
        tavrin::addons::Package package;
        read = tavrin::addons::readPackage(path, &package, &text);
        done = true;
    });
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 30000);
    if (!finished) {
        // Lets a reader stuck on the FIFO go, so that the test can end and report.
        const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    // The join must come ahead of QVERIFY2, which returns on failure: destroying a thread that is
    // still joinable ends the program. It also ensures that the thread has finished writing `read`
    // and `text`.
    reader.join();
    QVERIFY2(finished, "the reader blocked");
    QCOMPARE(read ? QString("OK") : text, error);
}

void TestAddonPackage::fuzzSeedsAreValid() {
    const QDir seeds(tavrin::test::sourceRoot() + "/tests/addons/fuzz/package-seeds");
    const QStringList names = seeds.entryList(QDir::Files);
    QVERIFY(!names.isEmpty());
    for (const QString& name : names) {
        tavrin::addons::Package package;
        QString error;
        QVERIFY2(tavrin::addons::readPackage(seeds.filePath(name), &package, &error),
                 qPrintable(name + ": " + error));
        // The seeds must also be sound for unzip, so that fuzzing starts from real ZIP files and
        // not from ones only this reader takes.
        QCOMPARE(addontest::run("unzip", {"-tq", seeds.filePath(name)}), 0);
    }
}

TAVRIN_TEST(TestAddonPackage)
#include "tst_addon_package.moc"
