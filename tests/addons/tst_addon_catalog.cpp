/*
 * Checks readCatalog(), which turns the JSON list of downloadable add-ons into entries for one
 * platform or refuses the whole document with a message. Small builders make valid rows and
 * documents; the data table then varies them and states the expected message and entry count. One
 * slot runs that table, another looks at the fields and order of accepted rows, and the last feeds
 * the fuzzing seeds through the reader. The expected counts hold for a linux-x64 build, since rows
 * for other platforms are checked but not returned.
 */
#include "addons/addon_catalog.h"
#include "common/tavrin_test.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

class TestAddonCatalog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void catalogs_data();
    void catalogs();
    void returnedRows();
    void fuzzSeedsAreValid();
};

namespace {

const QString kSha = QString(64, 'a');

// The address is built from the same three values as the other fields, because the reader refuses
// a row whose file name disagrees with its version or platform. row("tavrin-atem-addon", "1.2.3",
// "linux-x64") ends in tavrin-atem-addon-1.2.3-linux-x64.tavrinaddon.
QJsonObject row(const QString& id, const QString& version, const QString& platform) {
    QJsonObject r{{"id", id},
                  {"version", version},
                  {"sha256", kSha},
                  {"url", QString("https://downloads.tavrin.app/tavrin/addon/download/%1-%2-%3."
                                  "tavrinaddon")
                              .arg(id, version, platform)}};
    if (!platform.isEmpty())
        r["platform"] = platform;
    return r;
}

QByteArray catalog(int format, const QJsonArray& rows) {
    return QJsonDocument(QJsonObject{{"formatVersion", format}, {"packages", rows}}).toJson();
}

QJsonObject v1Row(const QString& id, const QString& version) {
    QJsonObject r = row(id, version, "windows-x64");
    r.remove("platform");
    return r;
}

}  // namespace

void TestAddonCatalog::catalogs_data() {
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("error");  // empty: accepted
    QTest::addColumn<int>("entries");
    const QString invalid = "Invalid add-on catalog.";
    const QString unsupported = "Unsupported add-on catalog.";
    const QString badRow = "Invalid add-on catalog entry.";
    const QJsonObject linux = row("tavrin-atem-addon", "1.2.3", "linux-x64");
    const QJsonObject windows = row("tavrin-atem-addon", "1.2.3", "windows-x64");
    // The good Linux row comes first, so an expected count of 0 also proves that one bad row
    // discards the rows before it.
    auto withLinux = [&](const QJsonObject& changed) { return catalog(2, {linux, changed}); };
    // Starts from the VST3 add-on so that the row does not clash with the ATEM row for the same
    // platform. An undefined value removes the key; another value replaces it or adds a new one,
    // as "size" does.
    auto changed = [&](const char* key, const QJsonValue& value) {
        QJsonObject r = row("tavrin-vst3-addon", "2.0.0", "linux-x64");
        if (value.isUndefined())
            r.remove(key);
        else
            r[key] = value;
        return withLinux(r);
    };
    auto url = [&](const QString& address) { return changed("url", address); };
    const QString path = "/tavrin/addon/download/tavrin-vst3-addon-2.0.0-linux-x64.tavrinaddon";

    QTest::newRow("empty rows") << catalog(2, {}) << "" << 0;
    QTest::newRow("version 1 rows are all Windows")
        << catalog(1, {v1Row("tavrin-atem-addon", "1.0.0"), v1Row("tavrin-vst3-addon", "1.0.0")})
        << "" << 0;
    QTest::newRow("version 1 row with a platform") << catalog(1, {windows}) << badRow << 0;
    QTest::newRow("same add-on on two platforms") << catalog(2, {linux, windows}) << "" << 1;
    QTest::newRow("macOS rows are read, not returned")
        << catalog(2, {row("tavrin-atem-addon", "1.2.3", "macos-arm64"),
                       row("tavrin-atem-addon", "1.2.3", "macos-x64"), linux})
        << "" << 1;
    // The versions differ, 1.2.3 and 1.2.4, yet the second row is refused: an add-on may appear
    // once for a platform, whatever its version.
    QTest::newRow("same add-on and platform twice")
        << catalog(2, {linux, row("tavrin-atem-addon", "1.2.4", "linux-x64")}) << badRow << 0;
    QTest::newRow("DeckLink for Intel macOS")
        << withLinux(row("tavrin-decklink-addon", "1.0.0", "macos-x64")) << badRow << 0;
    QTest::newRow("DeckLink for this platform")
        << withLinux(row("tavrin-decklink-addon", "1.0.0", "linux-x64")) << "" << 2;

    QTest::newRow("too large") << QByteArray(65537, ' ') << invalid << 0;
    QTest::newRow("not JSON") << QByteArray("{\"formatVersion\":") << invalid << 0;
    QTest::newRow("array") << QByteArray("[]") << invalid << 0;
    // This row would also fail the entry rules, as it lacks keys; the message for the whole
    // document shows that repeated keys are looked for before rows are read.
    QTest::newRow("repeated key in a row")
        << QByteArray(R"({"formatVersion":2,"packages":[{"id":"a","id":"b"}]})") << invalid << 0;
    QTest::newRow("third top-level key")
        << QJsonDocument(QJsonObject{{"formatVersion", 2}, {"packages", QJsonArray()}, {"x", 1}})
               .toJson()
        << unsupported << 0;
    QTest::newRow("format version 3") << catalog(3, {}) << unsupported << 0;
    QTest::newRow("packages not an array")
        << QJsonDocument(QJsonObject{{"formatVersion", 2}, {"packages", QJsonObject()}}).toJson()
        << unsupported << 0;
    QJsonArray many;
    for (int i = 0; i < 33; ++i)
        many.append(row("tavrin-atem-addon", QString("1.0.%1").arg(i), "windows-x64"));
    QTest::newRow("33 rows") << catalog(2, many) << unsupported << 0;
    // Dropping one of the 33 rows brings the count within the limit, so the same rows now fail at
    // the next check, the repeated pair of add-on and platform.
    many.removeLast();
    QTest::newRow("32 rows of one pair") << catalog(2, many) << badRow << 0;

    QTest::newRow("row not an object") << catalog(2, {linux, "row"}) << badRow << 0;
    QTest::newRow("row with a sixth key") << changed("size", 5) << badRow << 0;
    QTest::newRow("row without platform")
        << changed("platform", QJsonValue::Undefined) << badRow << 0;
    QTest::newRow("unknown platform") << changed("platform", "linux-arm64") << badRow << 0;
    QTest::newRow("unknown id") << changed("id", "tavrin-other-addon") << badRow << 0;
    QTest::newRow("leading zero in version") << changed("version", "2.00.0") << badRow << 0;
    QTest::newRow("digest too short") << changed("sha256", QString(63, 'a')) << badRow << 0;
    QTest::newRow("digest in capitals") << changed("sha256", QString(64, 'A')) << badRow << 0;
    QTest::newRow("address not text") << changed("url", 5) << badRow << 0;
    // 443 is the default port of https, so this address leads to the same place as the plain one;
    // it is refused because the written form must match.
    QTest::newRow("explicit port") << url("https://downloads.tavrin.app:443" + path) << badRow << 0;
    QTest::newRow("query") << url("https://downloads.tavrin.app" + path + "?x=1") << badRow << 0;
    QTest::newRow("empty query") << url("https://downloads.tavrin.app" + path + "?") << badRow << 0;
    QTest::newRow("fragment") << url("https://downloads.tavrin.app" + path + "#x") << badRow << 0;
    QTest::newRow("unencrypted") << url("http://downloads.tavrin.app" + path) << badRow << 0;
    QTest::newRow("other host") << url("https://downloads.example.org" + path) << badRow << 0;
    QTest::newRow("host with user") << url("https://u@downloads.tavrin.app" + path) << badRow << 0;
    QTest::newRow("other version in file name")
        << url("https://downloads.tavrin.app/tavrin/addon/download/tavrin-vst3-addon-2.0.1-linux-"
               "x64.tavrinaddon")
        << badRow << 0;
    QTest::newRow("other platform in file name")
        << url("https://downloads.tavrin.app/tavrin/addon/download/tavrin-vst3-addon-2.0.0-"
               "windows-x64.tavrinaddon")
        << badRow << 0;
    // %2F decodes to a slash and a dot segment vanishes when a path is normalised, so both this
    // address and the next would match if compared after such clean-up.
    QTest::newRow("encoded slash")
        << url("https://downloads.tavrin.app/tavrin/addon/download%2Ftavrin-vst3-addon-2.0.0-"
               "linux-x64.tavrinaddon")
        << badRow << 0;
    QTest::newRow("path with dot segment")
        << url("https://downloads.tavrin.app/tavrin/addon/./download/tavrin-vst3-addon-2.0.0-"
               "linux-x64.tavrinaddon")
        << badRow << 0;
}

void TestAddonCatalog::catalogs() {
    QFETCH(QByteArray, document);
    QFETCH(QString, error);
    QFETCH(int, entries);
    // The list starts with a stale row and the message with a marker. A refused document must
    // leave the list empty, an accepted one must replace the stale row, and the message may change
    // only on refusal.
    QList<tavrin::addons::CatalogEntry> list{{"stale", "0.0.1", kSha, "https://x"}};
    QString text = "untouched";
    QCOMPARE(tavrin::addons::readCatalog(document, &list, &text), error.isEmpty());
    QCOMPARE(text, error.isEmpty() ? QString("untouched") : error);
    QCOMPARE(list.size(), entries);
}

// The Windows row in the middle is dropped and the other two keep the document's order: VST3 stays
// ahead of ATEM, so nothing is sorted by id.
void TestAddonCatalog::returnedRows() {
    const QByteArray document = catalog(2, {row("tavrin-vst3-addon", "3.1.4", "linux-x64"),
                                            row("tavrin-atem-addon", "1.0.0", "windows-x64"),
                                            row("tavrin-atem-addon", "1.10.0", "linux-x64")});
    QList<tavrin::addons::CatalogEntry> list;
    QVERIFY(tavrin::addons::readCatalog(document, &list));
    QCOMPARE(list.size(), 2);
    QCOMPARE(list[0].id, QString("tavrin-vst3-addon"));
    QCOMPARE(list[0].version, QString("3.1.4"));
    QCOMPARE(list[0].sha256, kSha);
    QCOMPARE(list[0].url, QString("https://downloads.tavrin.app/tavrin/addon/download/"
                                  "tavrin-vst3-addon-3.1.4-linux-x64.tavrinaddon"));
    QCOMPARE(list[1].version, QString("1.10.0"));
    QString error;
    QVERIFY(!tavrin::addons::readCatalog(document, nullptr, &error));
    QCOMPARE(error, QString("No catalog destination."));
}

void TestAddonCatalog::fuzzSeedsAreValid() {
    const QDir seeds(tavrin::test::sourceRoot() + "/tests/addons/fuzz/catalog-seeds");
    const QStringList names = seeds.entryList(QDir::Files);
    // A wrong or missing folder gives an empty name list, and the loop would then pass without
    // reading a seed.
    QVERIFY(!names.isEmpty());
    for (const QString& name : names) {
        QFile file(seeds.filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QList<tavrin::addons::CatalogEntry> list;
        QString error;
        QVERIFY2(tavrin::addons::readCatalog(file.readAll(), &list, &error),
                 qPrintable(name + ": " + error));
    }
}

TAVRIN_TEST(TestAddonCatalog)
#include "tst_addon_catalog.moc"
