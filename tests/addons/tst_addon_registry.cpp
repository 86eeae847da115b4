/*
 * Tests how add-ons are looked up: the fixed table of ids, version ordering, the scan for repeated
 * JSON keys, the paths derived from an installation directory, and the reading of installation
 * records. State and installation paths contain a hash of the installation's canonical path, so
 * tests that check the hash create real directories first. Records are written where recordPath()
 * points and read back through installed(). stateOverride() redirects the state directory for the
 * calling thread alone, so a test that sets it has to clear it before a later test computes paths.
 */
#include "addons/addon_internal.h"
#include "addons/addon_registry.h"
#include "common/tavrin_test.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QThread>

class TestAddonRegistry : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void registryTable();
    void versions_data();
    void versions();
    void uniqueKeys_data();
    void uniqueKeys();
    void locationsFollowTheInstallation();
    void stateOverrideIsPerThread();
    void installedRecord_data();
    void installedRecord();
    void vanishedInstallation();
};

namespace {

// QVERIFY and QCOMPARE return from the function they stand in, so a failure here is recorded by
// QtTest while the calling test goes on. The parent directories are made first because
// QFile::open() does not create them.
void writeFile(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(contents), contents.size());
}

}  // namespace

void TestAddonRegistry::registryTable() {
    using namespace tavrin::addons;
    // List equality includes the order, so moving an entry in the table breaks this check even if
    // no id changes.
    QCOMPARE(ids(), QStringList({"tavrin-atem-addon", "tavrin-network-video-addon",
                                 "tavrin-vst3-addon", "tavrin-decklink-addon"}));
    // Entry paths are relative and differ in shape: here a library directly in its group
    // directory, for VST3 a file without a suffix in a directory of its own.
    QCOMPARE(entryPath("tavrin-atem-addon"), QString("switcher-addons/tavrin-atem-addon.so"));
    QCOMPARE(entryPath("tavrin-vst3-addon"),
             QString("audio-addons/tavrin-vst3-addon/tavrin-vst3-addon"));
    QCOMPARE(contract("tavrin-network-video-addon"), QString("network-video-abi-v2"));
    QCOMPARE(contract("tavrin-decklink-addon"), QString("decklink-media-abi-v1"));
    QCOMPARE(platformId(), QString("linux-x64"));
    // Ids are exact: another letter case is another (unknown) add-on.
    for (const QString& unknown : {QString("TAVRIN-ATEM-ADDON"), QString(), QString("x")}) {
        QVERIFY(entryPath(unknown).isEmpty());
        QVERIFY(contract(unknown).isEmpty());
        QVERIFY(addonFilePath(tavrin::test::scratchDirectory(), unknown).isEmpty());
    }
}

void TestAddonRegistry::versions_data() {
    QTest::addColumn<QString>("left");
    QTest::addColumn<QString>("right");
    QTest::addColumn<int>("result");
    // Parts are compared as numbers are, not as text: character by character "10" would come
    // before "9".
    QTest::newRow("longer minor part is larger") << "1.10.0"
                                                 << "1.9.9" << 1;
    QTest::newRow("smaller patch") << "1.2.3"
                                   << "1.2.4" << -1;
    QTest::newRow("major decides first") << "2.0.0"
                                         << "1.99.99" << 1;
    QTest::newRow("equal") << "3.4.5"
                           << "3.4.5" << 0;
    // Only versions of exactly three parts are ordered. Anything else gives 0, even here where 2
    // is plainly above 1, so 0 does not prove that two versions are the same.
    QTest::newRow("two parts count as equal") << "2.0"
                                              << "1.0.0" << 0;
    QTest::newRow("four parts count as equal") << "1.0.0.1"
                                               << "1.0.0" << 0;
    // The middle parts are "" and "0". Reading an empty part as the number 0 would make the two
    // equal, while the expected answer is -1.
    QTest::newRow("empty part is shortest") << "1..0"
                                            << "1.0.0" << -1;
}

void TestAddonRegistry::versions() {
    QFETCH(QString, left);
    QFETCH(QString, right);
    QFETCH(int, result);
    QCOMPARE(tavrin::addons::compareVersions(left, right), result);
    // Swapping the arguments must flip the sign: 1.2.3 against 1.2.4 gives -1, the reverse gives
    // 1, and 0 stays 0.
    QCOMPARE(tavrin::addons::compareVersions(right, left), -result);
}

void TestAddonRegistry::uniqueKeys_data() {
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("unique");
    QTest::newRow("empty input") << QByteArray() << true;
    // Each object has its own set of keys, so the inner "a" does not clash with the outer one.
    QTest::newRow("plain object") << QByteArray(R"({"a":1,"b":{"a":2}})") << true;
    QTest::newRow("repeated key") << QByteArray(R"({"a":1,"a":2})") << false;
    QTest::newRow("repeated through escape") << QByteArray(R"({"a":1,"\u0061":2})") << false;
    QTest::newRow("repeated with space before colon")
        << QByteArray("{\"a\":1,\"a\"\n :2}") << false;
    QTest::newRow("nested repeat") << QByteArray(R"({"o":{"k":1,"k":2}})") << false;
    QTest::newRow("same key in array elements") << QByteArray(R"([{"a":1},{"a":2}])") << true;
    QTest::newRow("colon inside a value") << QByteArray(R"({"a":"x:y"})") << true;
    // The first key is a followed by a quote, the second just a. A scan that ended the string at
    // the escaped quote would misread the first key.
    QTest::newRow("escaped quote in key") << QByteArray(R"({"a\"":1,"a":2})") << true;
    QTest::newRow("brace inside a string") << QByteArray(R"({"a":"}"})") << true;
    // Broken nesting and unfinished strings answer false as well, although no key is repeated in
    // them.
    QTest::newRow("never closed") << QByteArray(R"({"a":1)") << false;
    QTest::newRow("lone closing brace") << QByteArray("}") << false;
    QTest::newRow("unterminated string") << QByteArray(R"({"a":"x)") << false;
    QTest::newRow("backslash at the very end") << QByteArray("{\"a\\") << false;
    QTest::newRow("key outside an object is a value") << QByteArray(R"("a":"a":)") << true;
}

void TestAddonRegistry::uniqueKeys() {
    QFETCH(QByteArray, json);
    QFETCH(bool, unique);
    QCOMPARE(tavrin::addons::hasUniqueJsonKeys(json), unique);
}

void TestAddonRegistry::locationsFollowTheInstallation() {
    using namespace tavrin::addons;
    const QString scratch = tavrin::test::scratchDirectory();
    const QString first = scratch + "/copy-one/bin";
    const QString second = scratch + "/copy-two/bin";
    // The directories must exist before any key is computed, because canonicalFilePath() returns
    // an empty string for a missing path.
    QVERIFY(QDir().mkpath(first));
    QVERIFY(QDir().mkpath(second));
    QVERIFY(QFile::link(first, scratch + "/linked-bin"));

    const QString canonical = QFileInfo(first).canonicalFilePath();
    // The expected key is worked out independently: SHA-256 over the UTF-8 bytes of the canonical
    // path, as 64 lowercase hex digits. The link resolves to the same canonical path and so must
    // give the same key.
    const QString key = QString::fromLatin1(
        QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha256).toHex());
    QCOMPARE(rootKey(first), key);
    QCOMPARE(rootKey(scratch + "/linked-bin"), key);
    QVERIFY(rootKey(second) != key);

    // The test executable has no distribution marker: a development installation.
    QCOMPARE(tavrin::currentProductStorageName(), QString("Tavrin3-Dev"));
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    QCOMPARE(stateDirectory(first), data + "/Tavrin3-Dev/addon-manager/" + key);
    QCOMPARE(installationDirectory(first), data + "/Tavrin3-Dev/addons/" + key);
    QVERIFY(stateDirectory(second) != stateDirectory(first));
    QVERIFY(installationDirectory(second) != installationDirectory(first));
    QCOMPARE(addonFilePath(first, "tavrin-decklink-addon"),
             data + "/Tavrin3-Dev/addons/" + key + "/decklink-addons/tavrin-decklink-addon.so");
    QCOMPARE(applicationExecutable(first), first + "/tavrin");
    QCOMPARE(managerExecutable(first), first + "/tavrin-addon-manager");
    // Job file and record share the state directory and differ only in the suffix, .job.json
    // against .json.
    QCOMPARE(jobPath(first, "tavrin-vst3-addon"),
             stateDirectory(first) + "/tavrin-vst3-addon.job.json");
    QCOMPARE(recordPath(first, "tavrin-vst3-addon"),
             stateDirectory(first) + "/tavrin-vst3-addon.json");
    QVERIFY(!QFileInfo::exists(stateDirectory(first)));  // computing never creates it
}

void TestAddonRegistry::stateOverrideIsPerThread() {
    using namespace tavrin::addons;
    const QString directory = tavrin::test::scratchDirectory() + "/Tavrin3-Dev/addon-manager/k";
    const QString before = stateDirectory("/nonexistent");
    stateOverride() = directory;
    QCOMPARE(stateDirectory("/anything"), directory);
    // The installation directory follows the override too: two levels up from
    // .../Tavrin3-Dev/addon-manager/k, then addons/ and the key. That key still comes from the
    // argument, not from the last part "k" of the override.
    QCOMPARE(installationDirectory("/anything"),
             tavrin::test::scratchDirectory() + "/Tavrin3-Dev/addons/" + rootKey("/anything"));
    QString seenByOtherThread;
    // The lambda writes to a local variable by reference, so the value is read only after wait()
    // has confirmed that the thread ended.
    std::unique_ptr<QThread> thread(
        QThread::create([&] { seenByOtherThread = stateDirectory("/nonexistent"); }));
    thread->start();
    QVERIFY(thread->wait(30000));
    // Cleared ahead of the last two checks, since a failing QCOMPARE returns at once and would
    // leave the override set.
    stateOverride().clear();
    QCOMPARE(seenByOtherThread, before);
    QCOMPARE(stateDirectory("/nonexistent"), before);
}

void TestAddonRegistry::installedRecord_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("record");  // "ROOT" stands for this installation's root
    QTest::addColumn<bool>("accepted");
    QTest::newRow("own record") << "tavrin-atem-addon"
                                << QByteArray(
                                       R"({"root":"ROOT","manifest":{"id":"tavrin-atem-addon"}})")
                                << true;
    QTest::newRow("another installation")
        << "tavrin-atem-addon"
        << QByteArray(R"({"root":"/elsewhere","manifest":{"id":"tavrin-atem-addon"}})") << false;
    QTest::newRow("manifest of another add-on")
        << "tavrin-atem-addon"
        << QByteArray(R"({"root":"ROOT","manifest":{"id":"tavrin-vst3-addon"}})") << false;
    QTest::newRow("not JSON") << "tavrin-atem-addon" << QByteArray("{\"root\":") << false;
    QTest::newRow("array") << "tavrin-atem-addon" << QByteArray("[]") << false;
    // Root and manifest id both fit the request here, so the refusal has to come from the id not
    // being in the table.
    QTest::newRow("id outside the registry")
        << "tavrin-other-addon"
        << QByteArray(R"({"root":"ROOT","manifest":{"id":"tavrin-other-addon"}})") << false;
    // Without a writer, a FIFO would hold the reader for ever.
    QTest::newRow("FIFO in the record's place")
        << "tavrin-atem-addon" << QByteArray("FIFO") << false;
}

void TestAddonRegistry::installedRecord() {
    QFETCH(QString, id);
    QFETCH(QByteArray, record);
    QFETCH(bool, accepted);
    using namespace tavrin::addons;
    const QString application = tavrin::test::scratchDirectory() + "/records/bin";
    QVERIFY(QDir().mkpath(application));
    const QString root = QFileInfo(application).canonicalFilePath();
    // The canonical root is known only at run time, so it is filled in here. Rows without the
    // placeholder pass through unchanged.
    record.replace("ROOT", root.toUtf8());
    const QString path = recordPath(application, id);
    if (record == "FIFO") {
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
    } else {
        writeFile(path, record);
    }
    // The read runs in a second thread so that a blocked open() cannot stop the test. The flag is
    // set after the result is stored, and the result is read only after join().
    std::atomic<bool> done{false};
    QJsonObject result;
    std::thread reader([&] {
        result = installed(application, id);
        done = true;
    });
    // No QVERIFY may stand between starting the thread and join(): its early return would destroy
    // a joinable std::thread, which ends the whole program.
    const bool finished = QTest::qWaitFor([&] { return done.load(); }, 30000);
    if (!finished) {
        // Lets a reader stuck on the FIFO go, so that the test can end and report.
        const int writer = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0)
            ::close(writer);
    }
    reader.join();
    QVERIFY2(finished, "the reader blocked");
    QCOMPARE(!result.isEmpty(), accepted);
    // An accepted record comes back whole, including its root, not just the manifest.
    if (accepted)
        QCOMPARE(result, QJsonDocument::fromJson(record).object());
    // Rows use the same application directory, and mkfifo() fails if the name is already taken, so
    // the record is removed. The removal also checks that a missing record reads as empty.
    QFile::remove(recordPath(application, id));
    QVERIFY(installed(application, id).isEmpty());
}

void TestAddonRegistry::vanishedInstallation() {
    // A missing installation has an empty canonical path, which a record without a root must
    // not match.
    using namespace tavrin::addons;
    const QString gone = tavrin::test::scratchDirectory() + "/gone/bin";
    stateOverride() = tavrin::test::scratchDirectory() + "/override-state";
    writeFile(recordPath(gone, "tavrin-atem-addon"), R"({"manifest":{"id":"tavrin-atem-addon"}})");
    // The answer is kept in a variable so that the override is cleared before a failing check can
    // return.
    const bool accepted = !installed(gone, "tavrin-atem-addon").isEmpty();
    stateOverride().clear();
    QVERIFY(!accepted);
}

TAVRIN_TEST(TestAddonRegistry)
#include "tst_addon_registry.moc"
