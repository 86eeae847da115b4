/*
 * Drives export, import and replacement of the controller's settings against real INI files in a
 * scratch directory. Before each test or data row, init() points the application at a new settings
 * file; the tests seed it with storeControllerSetting() and then work on it through QSettings
 * objects opened on the same path. Three groups of keys matter throughout: transferable ones,
 * which a replacement owns and resets when they are absent; foreign ones, which it must leave
 * alone; and a retired one, which it drops. Roland passwords are a case apart, since they stay in
 * the file but are left out of snapshots and exports. Refused or failed operations are checked by
 * comparing the file before and after.
 */
#include "common/tavrin_test.h"
#include "frame/controller_settings_location.h"
#include "settings/controller_settings_snapshot.h"
#include "settings/controller_settings_transfer.h"
#include "switchers/roland_switcher_profiles.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

namespace cs = tavrin::controllerSettings;

namespace {

// Malformed text ends the run through qFatal, because a typo in a test literal would otherwise
// pass as an empty object. Only syntax is checked: a valid document whose root is an array also
// gives an empty object.
QJsonObject json(const QByteArray& text) {
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(text, &error).object();
    if (error.error != QJsonParseError::NoError)
        qFatal("test JSON: %s", qPrintable(error.errorString()));
    return object;
}

// A file that cannot be opened gives the same empty array as an empty file, so a test that relies
// on equal contents should first know that the file holds something.
QByteArray contentsOf(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

QByteArray digestOf(const QString& path) {
    return QCryptographicHash::hash(contentsOf(path), QCryptographicHash::Sha256).toHex();
}

// Does not create folders: the parent of the path must exist. A short write counts as failure.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
           && file.write(bytes) == bytes.size();
}

// Only joins the path; neither the file nor a folder inside the name is created here.
QString scratch(const QString& name) {
    return tavrin::test::scratchDirectory() + QLatin1Char('/') + name;
}

// Hashing turns any camera id into 64 hex digits, so a slash or other special character in the id
// cannot split the settings key into further groups. For "avfoundation:cam" the key is the
// 18-character prefix plus 64 digits, 82 characters in all.
QString mappingKey(const char* cameraId) {
    return QStringLiteral("audio/uvcMappings/")
           + QString::fromLatin1(
               QCryptographicHash::hash(cameraId, QCryptographicHash::Sha256).toHex());
}

// Both arguments are pasted in as raw JSON, not as values, so a row can produce a wrong type:
// version "\"1\"" yields "version":"1", a string, while "1.0" yields a number.
QByteArray exportFile(const QByteArray& settingsMember, const QByteArray& version = "1") {
    return R"({"format":"tavrin-settings","version":)" + version + R"(,"settings":)"
           + settingsMember + "}";
}

// The profile of a VR-120HD as the switcher settings store it, password included.
QVariantMap storedProfiles(const QString& password) {
    tavrin::RolandModelSettings vr120;
    vr120.host = QStringLiteral("192.168.0.20");
    vr120.password = password;
    vr120.sourceNumber = 7;
    vr120 = tavrin::normalizeRolandSettings(tavrin::RolandSwitcherModel::Vr120Hd, vr120);
    return QVariantMap{
        {QStringLiteral("vr120hd"), tavrin::rolandSettingsJson(vr120, true).toVariantMap()}};
}

// Walks the nested maps by hand. A missing file, profile or password ends as an empty string
// rather than an error, so compare with the expected text.
QString storedPassword(const QString& path) {
    const QSettings settings(path, QSettings::IniFormat);
    return settings.value("switcher/roland/profiles")
        .toMap()
        .value("vr120hd")
        .toMap()
        .value("password")
        .toString();
}

// The save every structured page makes: a fresh snapshot with one key changed, replaced.
bool saveThroughSnapshot(const QString& key, const QJsonValue& value) {
    // The snapshot has no password in it, so a password can outlive this save only if
    // replaceControllerSettings() carries it over from the stored profile. The key is one flat
    // member name such as "midi/control", not a path into nested objects.
    QSettings settings(tavrin::controllerSettingsFilePath(), QSettings::IniFormat);
    QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    snapshot.insert(key, value);
    return tavrin::replaceControllerSettings(settings, snapshot);
}

// How importRefusals() obtains the path to import. Bytes writes the row's content to a file; the
// other kinds ignore that column and name something that is not a regular, readable settings file.
enum class Source { Bytes, Fifo, Device, Proc, Folder, Missing };

}  // namespace

// Qt Test runs the private slots in the order of declaration and pairs a slot with its _data()
// slot by name, so renaming one means renaming the other. Tests share no settings file, only the
// scratch directory and the counter.
class TestControllerSettingsTransfer : public QObject {
    Q_OBJECT

private:
    // Settings file of the running test, replaced by init().
    QString m_path;
    // Raised by init() and never reset, so it makes file names unique across tests and data rows:
    // the first run uses settings-1, the second settings-2.
    int m_files = 0;

private Q_SLOTS:
    void init();
    void roundTripKeepsPasswordsAndForeignKeys();
    void importRefusals_data();
    void importRefusals();
    void replacementOwnsOnlyTransferableKeys();
    void testPatternListAbsentOrEmpty();
    void missingFileIsCreatedPrivate();
    void foreignValuesSurvive_data();
    void foreignValuesSurvive();
    void failedWriteRollsBack();
    void exportRefusals();
};

void TestControllerSettingsTransfer::init() {
    // A settings file of its own for every test, created as the controller creates it.
    m_path = scratch(QStringLiteral("settings-%1/user.ini").arg(++m_files));
    // Must come before anything is stored: storeControllerSetting() takes no path, and the
    // comparison below proves that the redirect took effect before a test writes.
    qApp->setProperty("tavrin.settingsFile", m_path);
    QVERIFY(tavrin::ensurePrivateSettingsFile(m_path));
    QCOMPARE(tavrin::controllerSettingsFilePath(), m_path);
}

// Stores one value of each kind, exports, changes the file and imports again. The result must
// equal the snapshot taken at export, while the password and the foreign key, which the export
// does not carry, come through untouched.
void TestControllerSettingsTransfer::roundTripKeepsPasswordsAndForeignKeys() {
    QVERIFY(tavrin::storeControllerSetting("time/fontSize", 20));
    QVERIFY(tavrin::storeControllerSetting("fileDialog/lastMediaDirectory", "/media/show"));
    QVERIFY(tavrin::storeControllerSetting("switcher/roland/profiles", storedProfiles("abcd")));
    QVERIFY(tavrin::storeControllerSetting("switcher/roland/model", "vr120hd"));
    QVERIFY(tavrin::storeControllerSetting(mappingKey("avfoundation:cam"), "coreaudio-input:m"));
    QVERIFY(saveThroughSnapshot("shortcuts/bindings", json(R"({"OffAir":["F12"]})")));
    QVERIFY(saveThroughSnapshot("midi/control",
                                json(R"({"enabled":true,"device":"coremidi:-1404","bindings":{
                              "SetMasterVolume":{"type":"cc","channel":1,"number":7}}})")));
    // Neither save carried the password, and neither erased it.
    QCOMPARE(storedPassword(m_path), QStringLiteral("abcd"));

    const QString exported = scratch(QStringLiteral("export-%1.json").arg(m_files));
    QJsonObject snapshot;
    {
        QSettings settings(m_path, QSettings::IniFormat);
        // Taken from the same object as the export, so it can serve as the reference both for the
        // exported text and for the state after the import.
        snapshot = tavrin::controllerSettingsSnapshot(settings);
        QVERIFY(tavrin::exportControllerSettings(settings, exported));
    }
    // Far more entries than the test stored, since the snapshot also reports keys that stand at
    // their default. The number has to be adjusted when a transferable key is added or removed.
    QCOMPARE(snapshot.size(), 90);
    QCOMPARE(snapshot.value("time/fontSize"), QJsonValue(20));
    QCOMPARE(snapshot.value("shortcuts/bindings").toObject(), json(R"({"OffAir":["F12"]})"));
    const QByteArray text = contentsOf(exported);
    // Searches the raw text, so the word must not turn up anywhere, not even as a member with an
    // empty value.
    QCOMPARE(text.count("password"), 0);
    QVERIFY(text.contains("\n    \"format\": \"tavrin-settings\""));
    const QJsonObject root = QJsonDocument::fromJson(text).object();
    QCOMPARE(root.value("format"), QJsonValue("tavrin-settings"));
    QCOMPARE(root.value("version"), QJsonValue(1));
    QCOMPARE(root.value("settings").toObject(), snapshot);
    // The file as other tools read it.
    const QString jq = QStandardPaths::findExecutable(QStringLiteral("jq"));
    // Optional: without jq on the search path this check is skipped. With -e, jq exits with 0 only
    // if the last result is neither false nor null, so the exit code carries the answer.
    if (!jq.isEmpty()) {
        QProcess check;
        check.start(jq, {"-e", R"(.format=="tavrin-settings" and .version==1)", exported});
        QVERIFY(check.waitForFinished(30000));
        QCOMPARE(check.exitStatus(), QProcess::NormalExit);
        QCOMPARE(check.exitCode(), 0);
    }

    // Changed in between, then restored from the file.
    QVERIFY(tavrin::storeControllerSetting("time/fontSize", 30));
    // A retired key the import has to remove, although the exported file says nothing about it.
    QVERIFY(tavrin::storeControllerSetting("player/fadeToBackground", true));
    {
        QSettings settings(m_path, QSettings::IniFormat);
        QVERIFY(tavrin::importControllerSettings(settings, exported));
    }
    const QSettings reread(m_path, QSettings::IniFormat);
    QCOMPARE(tavrin::controllerSettingsSnapshot(reread), snapshot);
    // The file held no password, so this one was kept from the stored profile during the import.
    QCOMPARE(storedPassword(m_path), QStringLiteral("abcd"));
    QCOMPARE(reread.value("fileDialog/lastMediaDirectory").toString(),
             QStringLiteral("/media/show"));
    QVERIFY(!reread.contains("player/fadeToBackground"));
}

void TestControllerSettingsTransfer::importRefusals_data() {
    QTest::addColumn<int>("source");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("accepted");
    // Shortens the rows whose input is plain file content; the rows for special files are added
    // directly at the end.
    const auto bytes = [](const char* name, const QByteArray& content, bool accepted) {
        QTest::newRow(name) << int(Source::Bytes) << content << accepted;
    };
    const QByteArray small = R"({"time/fontSize":24})";
    bytes("version 1", exportFile(small), true);
    // JSON has a single number type, so 1.0 equals 1 and is accepted, unlike the string "1".
    bytes("version 1.0", exportFile(small, "1.0"), true);
    bytes("version 2", exportFile(small, "2"), false);
    bytes("version as text", exportFile(small, "\"1\""), false);
    bytes("no settings", R"({"format":"tavrin-settings","version":1})", false);
    bytes("settings not an object", R"({"format":"tavrin-settings","version":1,"settings":[]})",
          false);
    bytes("other format", R"({"format":"tavrin-playlist","version":1,"settings":{}})", false);
    bytes("root not an object", "[1]", false);
    bytes("malformed", R"({"format":"tavrin-settings",)", false);
    bytes("empty file", "", false);
    // Import is all or nothing: the valid font size beside the bad key must not be applied either.
    // The unchanged digest in importRefusals() shows that it was not.
    bytes("one unknown key", exportFile(R"({"time/fontSize":24,"ui/theme":"dark"})"), false);
    bytes("one value refused", exportFile(R"({"time/fontSize":24,"ui/language":"de"})"), false);

    QByteArray padded = exportFile(small);
    // JSON allows white space after the root, so padding changes the size and not the meaning. The
    // document is 72 bytes long, which leaves 4194232 spaces up to 4194304 bytes. The limit itself
    // is accepted, and one more space is refused.
    padded.append(QByteArray(tavrin::kMaximumSettingsImportBytes - padded.size(), ' '));
    bytes("exactly 4 MiB", padded, true);
    padded.append(' ');
    bytes("one byte more", padded, false);

    QTest::newRow("FIFO") << int(Source::Fifo) << QByteArray() << false;
    // Reading this device never reaches an end, so an import that read until end of file would not
    // return.
    QTest::newRow("/dev/zero") << int(Source::Device) << QByteArray() << false;
    // Files under /proc commonly report a size of 0 although they have content, so a size check
    // alone would not stop them.
    QTest::newRow("/proc file") << int(Source::Proc) << QByteArray() << false;
    QTest::newRow("folder") << int(Source::Folder) << QByteArray() << false;
    QTest::newRow("missing") << int(Source::Missing) << QByteArray() << false;
}

// Seeds a size, a password and a colour, imports the row's source and checks one of two outcomes:
// the file is byte for byte the same, or it holds just what the import brought.
void TestControllerSettingsTransfer::importRefusals() {
    QFETCH(int, source);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, accepted);
    QVERIFY(tavrin::storeControllerSetting("time/fontSize", 20));
    QVERIFY(tavrin::storeControllerSetting("switcher/roland/profiles", storedProfiles("abcd")));
    QVERIFY(tavrin::storeControllerSetting("player/backgroundColor", "#102030"));

    QString path = scratch(QStringLiteral("import-%1").arg(m_files));
    switch (Source(source)) {
        case Source::Bytes:
            QVERIFY(writeFile(path, bytes));
            break;
        case Source::Fifo:
            // No writer ever opens it: a reader that waited for one would hang here.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            break;
        case Source::Device:
            path = QStringLiteral("/dev/zero");
            break;
        case Source::Proc:
            path = QStringLiteral("/proc/self/status");
            break;
        case Source::Folder:
            path = tavrin::test::scratchDirectory();
            break;
        case Source::Missing:
            path += QStringLiteral(".missing");
            break;
    }
    // Taken after the seeding and before the import; taken earlier it would differ in every
    // refused row.
    const QByteArray before = digestOf(m_path);
    QSettings settings(m_path, QSettings::IniFormat);
    QCOMPARE(tavrin::importControllerSettings(settings, path), accepted);
    if (!accepted) {
        QCOMPARE(digestOf(m_path), before);
        return;
    }
    const QSettings reread(m_path, QSettings::IniFormat);
    // The stored 20 gave way to the 24 that each accepted row carries.
    QCOMPARE(reread.value("time/fontSize").toInt(), 24);
    // Everything else went back to its default, the password excepted: no profile came in.
    QVERIFY(!reread.contains("player/backgroundColor"));
    QVERIFY(!reread.contains("switcher/roland/profiles"));
}

// One long sequence on a single QSettings object. Each step starts from the file the previous one
// left, so steps cannot be moved or removed on their own.
void TestControllerSettingsTransfer::replacementOwnsOnlyTransferableKeys() {
    QVERIFY(tavrin::storeControllerSetting("fileDialog/lastMediaDirectory", "/media/show"));
    QVERIFY(tavrin::storeControllerSetting("networkVideo/localOutputHostId", "host-1"));
    QVERIFY(tavrin::storeControllerSetting("player/fadeToBackground", true));
    QVERIFY(tavrin::storeControllerSetting("switcher/roland/profiles", storedProfiles("abcd")));
    QVERIFY(tavrin::storeControllerSetting(mappingKey("avfoundation:cam"), "coreaudio-input:m"));

    QSettings settings(m_path, QSettings::IniFormat);
    // A refused object changes nothing.
    const QByteArray before = digestOf(m_path);
    // 7 breaks the rule for the font size, whereas values such as 12, 14 and 24 pass elsewhere in
    // these tests.
    QVERIFY(!tavrin::replaceControllerSettings(settings, json(R"({"time/fontSize":7})")));
    QCOMPARE(digestOf(m_path), before);

    // A profile arriving without a password keeps the stored one; a new password wins.
    QJsonObject snapshot = tavrin::controllerSettingsSnapshot(settings);
    // Writes the snapshot back as it is. It contains the profile but no password, so the stored
    // "abcd" has to be merged in.
    QVERIFY(tavrin::replaceControllerSettings(settings, snapshot));
    QCOMPARE(storedPassword(m_path), QStringLiteral("abcd"));
    QJsonObject profiles = snapshot.value("switcher/roland/profiles").toObject();
    QJsonObject vr120 = profiles.value("vr120hd").toObject();
    // JSON objects are values in Qt, so the changed profile must be inserted back into profiles,
    // and profiles into the snapshot, or the edit would be lost.
    vr120.insert("password", "wxyz");
    profiles.insert("vr120hd", vr120);
    snapshot.insert("switcher/roland/profiles", profiles);
    QVERIFY(tavrin::replaceControllerSettings(settings, snapshot));
    QCOMPARE(storedPassword(m_path), QStringLiteral("wxyz"));
    // The stored "player/fadeToBackground" went with the first successful replacement.
    QVERIFY(!settings.contains("player/fadeToBackground"));

    // The retired key is taken out of the values, not refused and not written.
    QVERIFY(tavrin::replaceControllerSettings(
        settings, json(R"({"time/fontSize":14,"player/fadeToBackground":true})")));
    // An object need not be complete. Transferable keys it leaves out return to their default,
    // which is why the profile is gone two lines further on.
    QCOMPARE(settings.value("time/fontSize").toInt(), 14);
    QVERIFY(!settings.contains("player/fadeToBackground"));
    QVERIFY(!settings.contains("switcher/roland/profiles"));
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                                            | QFileDevice::ReadOther | QFileDevice::WriteOther
                                            | QFileDevice::ExeOwner | QFileDevice::ExeGroup
                                            | QFileDevice::ExeOther;
    // No bit for group or others may be set, nor execute for the owner. With the read and write
    // check that follows, this amounts to mode 0600 after several rewrites of the file.
    QCOMPARE(QFile::permissions(m_path) & others, QFileDevice::Permissions());
    QVERIFY(QFile::permissions(m_path).testFlags(QFileDevice::ReadOwner | QFileDevice::WriteOwner));

    QVERIFY(tavrin::storeControllerSetting("player/fadeToBackground", true));
    QVERIFY(tavrin::storeControllerSetting("switcher/roland/profiles", storedProfiles("wxyz")));
    // Brings changes made to the file outside this object into it before the reset.
    settings.sync();
    // Reset: every transferable key goes, the password with its profile; the rest stays.
    QVERIFY(tavrin::replaceControllerSettings(settings, QJsonObject()));
    // Sorted so that the comparison does not depend on the order in which QSettings lists its
    // keys. The camera mapping is missing from the expected list because mappings are transferable
    // and go with the reset.
    QStringList keys = settings.allKeys();
    keys.sort();
    QCOMPARE(keys,
             (QStringList{"fileDialog/lastMediaDirectory", "networkVideo/localOutputHostId"}));
    QVERIFY(!contentsOf(m_path).contains("wxyz"));
    // With no transferable key stored, the snapshot consists of the defaults alone.
    QCOMPARE(tavrin::controllerSettingsSnapshot(settings), cs::defaults());
}

// An empty list and no list are different settings: [] is stored as a present key and reads back
// as [], whereas null removes the key and reads back as null.
void TestControllerSettingsTransfer::testPatternListAbsentOrEmpty() {
    QSettings settings(m_path, QSettings::IniFormat);
    QVERIFY(tavrin::replaceControllerSettings(settings, json(R"({"testPatterns/entries":[]})")));
    QVERIFY(settings.contains("testPatterns/entries"));
    {
        const QSettings reread(m_path, QSettings::IniFormat);
        QCOMPARE(tavrin::controllerSettingsSnapshot(reread).value("testPatterns/entries"),
                 QJsonValue(QJsonArray()));
    }
    QVERIFY(tavrin::replaceControllerSettings(
        settings, json(R"({"testPatterns/entries":["/srv/one.png"]})")));
    // One entry is the delicate case: QSettings writes a string list of one element to an INI file
    // like a plain string, yet the snapshot must still give an array.
    QCOMPARE(tavrin::controllerSettingsSnapshot(settings).value("testPatterns/entries"),
             QJsonValue(QJsonArray{"/srv/one.png"}));
    QVERIFY(tavrin::replaceControllerSettings(settings, json(R"({"testPatterns/entries":null})")));
    QVERIFY(!settings.contains("testPatterns/entries"));
    QVERIFY(tavrin::controllerSettingsSnapshot(settings).value("testPatterns/entries").isNull());
}

void TestControllerSettingsTransfer::missingFileIsCreatedPrivate() {
    // Unlike the path from init(), this one has not been prepared: neither the folder nor the file
    // exists, so the replacement has to create both.
    const QString path = scratch(QStringLiteral("created-%1/user.ini").arg(m_files));
    QSettings settings(path, QSettings::IniFormat);
    QVERIFY(tavrin::replaceControllerSettings(
        settings, json(R"({"switcher/roland/profiles":{"vr120hd":{"password":"abcd"}}})")));
    // Qt reports the rights of the current user as separate User bits beside the Owner bits, so
    // both pairs are masked out. Whatever remains would be access for somebody else, or execute.
    QCOMPARE(QFile::permissions(path)
                 & ~(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                     | QFileDevice::WriteUser),
             QFileDevice::Permissions());
    QCOMPARE(storedPassword(path), QStringLiteral("abcd"));
}

// Each row is a value whose form in an INI file is easy to get wrong: special characters, types
// that come back as text, and lists that come back as something else.
void TestControllerSettingsTransfer::foreignValuesSurvive_data() {
    QTest::addColumn<QVariant>("value");
    QTest::newRow("text") << QVariant(QStringLiteral("/media/Straße, \"quoted\"; =x"));
    // QSettings marks typed values with a leading @, so this text looks like its own notation for
    // an invalid value and has to be escaped when written.
    QTest::newRow("text with @") << QVariant(QStringLiteral("@Invalid()"));
    // The length of 12 takes in the literal's closing null: two control bytes, eight letters, 0xff
    // and the null. The value thus covers a zero byte and one that is not valid UTF-8.
    QTest::newRow("bytes") << QVariant(QByteArray("\x01\x02geometry\xff", 12));
    // Comes back from an INI file as the text "42", so comparing variant types as well as content
    // would report a change.
    QTest::newRow("number") << QVariant(42);
    QTest::newRow("fraction") << QVariant(0.1);
    QTest::newRow("text list") << QVariant(QStringList{"a", "b, c"});
    // Comes back as a plain string, since the INI form does not tell a list of one string from the
    // string itself.
    QTest::newRow("one-text list") << QVariant(QStringList{"a"});
    QTest::newRow("number list") << QVariant(QVariantList{1, 2, 3});
    QTest::newRow("one-number list") << QVariant(QVariantList{7});
    // NaN is not equal to itself, so a plain comparison of the value before and after would fail
    // even when nothing was lost.
    QTest::newRow("map with NaN") << QVariant(
        QVariantMap{{"gain", qQNaN()}, {"names", QStringList{"x", "y"}}});
    QTest::newRow("date") << QVariant(QDateTime(QDate(2026, 12, 12), QTime(18, 0), Qt::UTC));
}

// Replacement reads the file back after writing it; values of other components must read back
// as themselves, or every later save would be refused.
void TestControllerSettingsTransfer::foreignValuesSurvive() {
    QFETCH(QVariant, value);
    QVERIFY(tavrin::storeControllerSetting("otherComponent/value", value));
    QSettings settings(m_path, QSettings::IniFormat);
    QVERIFY(tavrin::replaceControllerSettings(settings, json(R"({"time/fontSize":16})")));
    // A second round, because the value has by now been through one rewrite of the file. This
    // reset must also spare the foreign key.
    QVERIFY(tavrin::replaceControllerSettings(settings, QJsonObject()));
    QVERIFY(settings.contains("otherComponent/value"));
}

// Makes the write fail for real by limiting the file size. That happens in a child process,
// because the limit and the ignored signal apply to a whole process and would affect the tests
// that follow.
void TestControllerSettingsTransfer::failedWriteRollsBack() {
    QVERIFY(tavrin::storeControllerSetting("time/fontSize", 20));
    QVERIFY(tavrin::storeControllerSetting("switcher/roland/profiles", storedProfiles("abcd")));
    QVERIFY(tavrin::storeControllerSetting("fileDialog/lastMediaDirectory", "/media/show"));
    QVERIFY(tavrin::storeControllerSetting(mappingKey("avfoundation:cam"), "coreaudio-input:m"));
    const QByteArray before = contentsOf(m_path);
    // Guards the comparison further down: contentsOf() also returns nothing for an unreadable
    // file, and two empty results would look like a successful rollback.
    QVERIFY(!before.isEmpty());

    QJsonObject larger = json(R"({"time/fontSize":22})");
    // 4096 characters are meant to outgrow the 64 bytes of slack the child gets beyond the present
    // size of the file.
    larger.insert("time/fontFamily", QString(4096, 'f'));
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // The child may leave only through _exit(): returning, or a failing QVERIFY, would let a
    // second copy of the test runner carry on. Its exit code is the result: 0 if the replacement
    // reported failure, 1 if it reported success, 3 if the limit could not be set.
    if (child == 0) {
        // Room for the file as it is, not for the larger one: the write of the replacement
        // fails part way and the old keys have to be put back.
        const rlim_t limit = rlim_t(before.size()) + 64;
        // By default, exceeding the limit raises SIGXFSZ and kills the process. With the signal
        // ignored, the write returns an error instead, and the code that rolls back gets a chance
        // to run.
        const rlimit fileSize{limit, limit};
        ::signal(SIGXFSZ, SIG_IGN);
        if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0)
            ::_exit(3);
        QSettings settings(m_path, QSettings::IniFormat);
        ::_exit(tavrin::replaceControllerSettings(settings, larger) ? 1 : 0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // The exit code means something only after a normal exit, so a child killed by a signal must
    // fail here first.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    // Compared by the parent from the file on disk, so the child's report of failure is not taken
    // as proof that the old content is back.
    QCOMPARE(contentsOf(m_path), before);

    // Without the limit the same replacement goes through.
    QSettings settings(m_path, QSettings::IniFormat);
    // Also shows that the child failed because of the limit and not because a rule refuses so long
    // a font name.
    QVERIFY(tavrin::replaceControllerSettings(settings, larger));
    QCOMPARE(settings.value("time/fontSize").toInt(), 22);
}

// Covers a bad stored value and two unusable targets, then a good export. The older file at the
// target must survive the refusal and be replaced by the success.
void TestControllerSettingsTransfer::exportRefusals() {
    const QString target = scratch(QStringLiteral("export-%1.json").arg(m_files));
    QVERIFY(writeFile(target, "earlier export"));
    // A stored value its rule refuses: nothing is exported until it is corrected.
    QVERIFY(tavrin::storeControllerSetting("time/fontSize", 99));
    {
        const QSettings settings(m_path, QSettings::IniFormat);
        QVERIFY(!tavrin::exportControllerSettings(settings, target));
    }
    // The values must be checked before the target is opened for writing; a file truncated first
    // would be empty here.
    QCOMPARE(contentsOf(target), QByteArray("earlier export"));

    QVERIFY(tavrin::storeControllerSetting("time/fontSize", 12));
    const QSettings settings(m_path, QSettings::IniFormat);
    // Export does not create missing folders.
    QVERIFY(!tavrin::exportControllerSettings(settings, scratch("missing-folder/export.json")));
    QVERIFY(!tavrin::exportControllerSettings(settings, tavrin::test::scratchDirectory()));
    // The same target as in the refused attempt, so an existing file is no obstacle once the
    // stored value is valid.
    QVERIFY(tavrin::exportControllerSettings(settings, target));
    QVERIFY(contentsOf(target).contains("tavrin-settings"));
}

TAVRIN_TEST(TestControllerSettingsTransfer)
#include "tst_controller_settings_transfer.moc"
