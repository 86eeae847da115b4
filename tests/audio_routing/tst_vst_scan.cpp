/*
 * Runs real scans over throwaway folder trees with a test add-on whose behaviour is steered by the
 * plugin.json inside each module. A scan works on its own while the test polls snapshot() until
 * finished is set; raising the cancel flag ends it early. A message handler installed for the
 * whole class collects the scan's begin and end records. Before each test or data row, init
 * replaces the folder and empties those records, so their counts belong to that run alone.
 */
#include "common/tavrin_test.h"

#include "audio_routing/vst_scan.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <utility>

using tavrin::VstScan;

namespace {

// The scan's log records, from whichever thread wrote them.
QMutex recordsMutex;
QStringList records;
QtMessageHandler previousHandler = nullptr;

// Copies the scan's records and passes each message on, so the usual test output stays complete.
void recordMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("VST_SCAN_"))) {
        // The lock ends with this block, before the previous handler runs.
        QMutexLocker lock(&recordsMutex);
        records.append(message);
    }
    previousHandler(type, context, message);
}

// Reads and empties the list under one lock, so a record written meanwhile is kept for the next
// call instead of lost.
QStringList takeRecords() {
    QMutexLocker lock(&recordsMutex);
    return std::exchange(records, {});
}

QStringList pathsOf(const QJsonArray& entries) {
    QStringList paths;
    for (const QJsonValue& entry : entries)
        paths.append(entry.toObject().value("path").toString());
    return paths;
}

}  // namespace

class TestVstScan : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> root;

    QString at(const QString& relative) const { return root->path() + "/" + relative; }

    // Makes a module as a folder holding plugin.json. An empty plugin still writes a pair of
    // braces, so the size test holds; false means the folder or file could not be written.
    bool module(const QString& relative, const QJsonObject& plugin = {}) {
        if (!QDir().mkpath(at(relative)))
            return false;
        QFile descriptor(at(relative) + "/plugin.json");
        return descriptor.open(QIODevice::WriteOnly)
               && descriptor.write(QJsonDocument(plugin).toJson()) > 0;
    }

    // Runs a scan to its end.
    VstScan::Snapshot scanned(const QStringList& folders,
                              const QString& addon = QStringLiteral(VST3_TEST_ADDON)) {
        const auto scan = VstScan::start(addon, folders, QCoreApplication::applicationPid());
        // On a timeout the caller gets a default Snapshot, so callers check finished before the
        // other fields.
        if (!QTest::qWaitFor([&] { return scan->snapshot().finished; }, 60000))
            return {};
        return scan->snapshot();
    }

private Q_SLOTS:
    void initTestCase() { previousHandler = qInstallMessageHandler(recordMessage); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init() {
        root = std::make_unique<QTemporaryDir>();
        QVERIFY(root->isValid());
        takeRecords();
    }

    // Layout lines: "module:<path>", "dir:<path>", "link:<path>=<target>"; folders and the
    // modules found are relative to the test folder.
    void discovery_data() {
        QTest::addColumn<QStringList>("layout");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("found");
        QTest::newRow("capital suffix") << QStringList{"module:vst3/X.VST3"} << QStringList{"vst3"}
                                        << QStringList{"vst3/X.VST3"};
        // The search stops at the outer module and does not look for modules inside it.
        QTest::newRow("bundle inside a bundle")
            << QStringList{"module:vst3/outer.vst3", "module:vst3/outer.vst3/Contents/inner.vst3"}
            << QStringList{"vst3"} << QStringList{"vst3/outer.vst3"};
        // The order is by path with case ignored: a, deep, Vendor. Plain character order would put
        // Vendor first, because 'V' sorts before 'a'.
        QTest::newRow("sub-folders, sorted without case")
            << QStringList{"module:vst3/Vendor/b.vst3", "module:vst3/a.vst3",
                           "module:vst3/deep/er/C.vst3", "dir:vst3/empty"}
            << QStringList{"vst3"}
            << QStringList{"vst3/a.vst3", "vst3/deep/er/C.vst3", "vst3/Vendor/b.vst3"};
        // A module behind a link is reported under the path of the link, not its target;
        // hidden.vst3 stays out because its folder is reached through a link alone.
        QTest::newRow("linked folder not followed, linked module found")
            << QStringList{"module:elsewhere/hidden.vst3", "module:real/shown.vst3",
                           "link:vst3/folder=elsewhere", "link:vst3/linked.vst3=real/shown.vst3"}
            << QStringList{"vst3"} << QStringList{"vst3/linked.vst3"};
        // The trailing slash names the same folder, so duplicates cannot be found by comparing the
        // given texts.
        QTest::newRow("reached twice, scanned once")
            << QStringList{"module:vst3/once.vst3"} << QStringList{"vst3", "vst3/", "vst3"}
            << QStringList{"vst3/once.vst3"};
        QTest::newRow("missing folders")
            << QStringList{"module:vst3/one.vst3"} << QStringList{"none", "vst3", "none/deeper"}
            << QStringList{"vst3/one.vst3"};
    }

    void discovery() {
        QFETCH(QStringList, layout);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, found);
        for (const QString& line : layout) {
            const QString what = line.section(':', 0, 0);
            const QString rest = line.section(':', 1);
            if (what == "module") {
                QVERIFY(module(rest));
            } else if (what == "dir") {
                QVERIFY(QDir().mkpath(at(rest)));
            } else {
                const QString link = at(rest.section('=', 0, 0));
                // The row with links has no other line that creates vst3, and a link cannot be
                // made in a missing folder.
                QVERIFY(QDir().mkpath(QFileInfo(link).absolutePath()));
                QVERIFY(QFile::link(at(rest.section('=', 1)), link));
            }
        }
        QStringList absolute;
        for (const QString& folder : folders)
            absolute.append(at(folder));
        QStringList expected;
        for (const QString& path : found)
            expected.append(at(path));

        const VstScan::Snapshot result = scanned(absolute);
        QVERIFY(result.finished);
        QCOMPARE(result.error, QString());
        QVERIFY(!result.discovering);
        QCOMPARE(result.total, int(found.size()));
        QCOMPARE(result.done, int(found.size()));
        QCOMPARE(result.failed, 0);
        QCOMPARE(pathsOf(result.plugins), expected);

        // One begin and one end record per module, in the scan order.
        const QStringList logged = takeRecords();
        // With two records per module, module i begins at 2 * i and ends at 2 * i + 1, which also
        // shows that modules run one after another.
        QCOMPARE(logged.size(), 2 * expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            QCOMPARE(logged.at(2 * i), "VST_SCAN_BEGIN " + expected.at(i));
            QVERIFY2(
                QRegularExpression("^VST_SCAN_END " + QRegularExpression::escape(expected.at(i))
                                   + " valid= true elapsedMs= \\d+$")
                    .match(logged.at(2 * i + 1))
                    .hasMatch(),
                qPrintable(logged.at(2 * i + 1)));
        }
    }

    void moduleResults_data() {
        const QString uid32(32, 'A');
        QTest::addColumn<QJsonObject>("plugin");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QStringList>("names");
        // Five entries are dropped: a uid of 31 characters, an empty name, no name, a uid that is
        // a number, and a text in place of an object. The module stays valid and keeps the sixth.
        QTest::newRow("improper classes dropped")
            << QJsonObject{{"entries",
                            QJsonArray{QJsonObject{{"uid", QString(31, 'B')}, {"name", "short"}},
                                       QJsonObject{{"uid", uid32}, {"name", ""}},
                                       QJsonObject{{"uid", uid32}},
                                       QJsonObject{{"uid", 12345}, {"name", "number"}}, "text",
                                       QJsonObject{{"uid", uid32},
                                                   {"name", "kept"},
                                                   {"vendor", "V"},
                                                   {"path", "/elsewhere"}}}}}
            << true << QStringList{"kept"};
        // 8 MiB is 8 * 1,048,576 = 8,388,608 bytes; one byte less is accepted, the full size is
        // refused.
        QTest::newRow("result just under 8 MiB")
            << QJsonObject{{"name", "big"}, {"scanBytes", 8388607}} << true << QStringList{"big"};
        QTest::newRow("result of 8 MiB")
            << QJsonObject{{"name", "big"}, {"scanBytes", 8388608}} << false << QStringList{};
        QTest::newRow("non-zero exit")
            << QJsonObject{{"name", "exits"}, {"scanExitCode", 3}} << false << QStringList{};
        QTest::newRow("empty result")
            << QJsonObject{{"entries", QJsonValue::Null}} << true << QStringList{};
    }

    // Each row scans a good module beside the one under test: a bad module never stops the scan.
    void moduleResults() {
        QFETCH(QJsonObject, plugin);
        QFETCH(bool, valid);
        QFETCH(QStringList, names);
        // The names fix the order: the tested module is scanned first, so the good one shows that
        // the scan went on after it.
        QVERIFY(module("vst3/a-tested.vst3", plugin));
        QVERIFY(module("vst3/b-good.vst3", {{"name", "good"}}));
        const VstScan::Snapshot result = scanned({at("vst3")});
        QVERIFY(result.finished);
        QCOMPARE(result.error, QString());
        // The done count includes failed modules; a bad module sets no error for the scan.
        QCOMPARE(result.done, 2);
        QCOMPARE(result.failed, valid ? 0 : 1);
        names.append("good");
        QStringList found;
        for (const QJsonValue& entry : result.plugins)
            found.append(entry.toObject().value("name").toString());
        QCOMPARE(found, names);
        if (!names.isEmpty() && names.first() == "kept") {
            const QJsonObject kept = result.plugins.at(0).toObject();
            // The entry's own "/elsewhere" gives way to the path of the scanned module.
            QCOMPARE(kept.value("path").toString(), at("vst3/a-tested.vst3"));
            QCOMPARE(kept.value("vendor").toString(), QString("V"));
        }
        const QStringList logged = takeRecords();
        QCOMPARE(logged.size(), 4);
        QVERIFY2(logged.at(1).contains(valid ? " valid= true " : " valid= false "),
                 qPrintable(logged.at(1)));
        // The result file goes with each module.
        QVERIFY(!QFile::exists(at("vst3/scan.json")));
    }

    // Not shortened: the shipped limit is what kills it.
    void slowModuleKilledAtTheLimit() {
        // 25 s is longer than the limit, so a time between the two shows that the module was
        // killed and did not finish by itself.
        QVERIFY(module("vst3/slow.vst3", {{"scanSleepMs", 25000}}));
        const VstScan::Snapshot result = scanned({at("vst3")});
        QVERIFY(result.finished);
        QCOMPARE(result.done, 1);
        QCOMPARE(result.failed, 1);
        QVERIFY(result.plugins.isEmpty());
        const QStringList logged = takeRecords();
        QCOMPARE(logged.size(), 2);
        const QRegularExpressionMatch end =
            QRegularExpression("valid= false elapsedMs= (\\d+)$").match(logged.at(1));
        QVERIFY2(end.hasMatch(), qPrintable(logged.at(1)));
        const qint64 elapsed = end.captured(1).toLongLong();
        QVERIFY2(elapsed >= VstScan::kModuleLimitMs && elapsed < 25000, qPrintable(logged.at(1)));
    }

    void cancelDuringDiscovery() {
        QVERIFY(module("vst3/a.vst3"));
        // Built by hand, so that cancel is set before the scan starts; the other form of start
        // returns a scan already started.
        auto scan = std::make_shared<VstScan>();
        scan->cancel = true;
        VstScan::start(scan, VST3_TEST_ADDON, {at("vst3")}, QCoreApplication::applicationPid());
        QTRY_VERIFY_WITH_TIMEOUT(scan->snapshot().finished, 30000);
        const VstScan::Snapshot result = scan->snapshot();
        // A total of 0 shows that the search ended without taking in the module that is there.
        QCOMPARE(result.total, 0);
        QCOMPARE(result.done, 0);
        QVERIFY(result.plugins.isEmpty());
        QVERIFY(takeRecords().isEmpty());
    }

    void cancelAfterThreeModules() {
        for (const char* name : {"a", "b", "c", "e"})
            QVERIFY(module(QString("vst3/%1.vst3").arg(name)));
        // In path order d comes fourth, after a, b and c; its long sleep keeps it running while
        // the test cancels, and e is left over.
        QVERIFY(module("vst3/d.vst3", {{"scanSleepMs", 60000}}));
        auto scan =
            VstScan::start(VST3_TEST_ADDON, {at("vst3")}, QCoreApplication::applicationPid());
        QTRY_VERIFY_WITH_TIMEOUT(scan->snapshot().done == 3, 30000);
        QCOMPARE(scan->snapshot().current, at("vst3/d.vst3"));
        scan->cancel = true;
        // The running add-on is killed and the scan ends without counting it.
        QTRY_VERIFY_WITH_TIMEOUT(scan->snapshot().finished, 10000);
        const VstScan::Snapshot result = scan->snapshot();
        // The total keeps all five, but d and e are neither done nor failed.
        QCOMPARE(result.total, 5);
        QCOMPARE(result.done, 3);
        QCOMPARE(result.failed, 0);
        QCOMPARE(pathsOf(result.plugins),
                 (QStringList{at("vst3/a.vst3"), at("vst3/b.vst3"), at("vst3/c.vst3")}));
        QCOMPARE(takeRecords().filter("VST_SCAN_END").size(), 3);
    }

    void addonThatCannotStart() {
        QVERIFY(module("vst3/a.vst3"));
        QVERIFY(module("vst3/b.vst3"));
        const VstScan::Snapshot result = scanned({at("vst3")}, at("missing/tavrin-vst3-addon"));
        QVERIFY(result.finished);
        QCOMPARE(result.total, 2);
        // The scan stops at the first module: without a working add-on the second cannot succeed
        // either, so done is 1 of 2.
        QCOMPARE(result.done, 1);
        QCOMPARE(result.failed, 1);
        QVERIFY(result.plugins.isEmpty());
        // Unlike a bad module, this fills in error, with the text of the system.
        QVERIFY2(result.error.contains("No such file or directory"), qPrintable(result.error));
    }

    void foldersOfThePlatform() {
        const QStringList folders = tavrin::vstScanFolders();
        // The comparison covers the order too, with the user's own folder last.
        QCOMPARE(folders, (QStringList{"/usr/lib/vst3", "/usr/local/lib/vst3",
                                       QDir::homePath() + "/.vst3"}));
    }
};

TAVRIN_TEST(TestVstScan)
#include "tst_vst_scan.moc"
