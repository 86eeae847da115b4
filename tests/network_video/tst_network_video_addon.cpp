/*
 * Checks how tavrin::NetworkVideoAddon loads, verifies and refuses the add-on library. Each test
 * sets a switch of the loopback add-on or prepares a library path, constructs a NetworkVideoAddon
 * and reads usable() and error(). The switches belong to the one library shared by the process, so
 * init() resets them before each test. Loads are counted through a marker file, whose path has to
 * be in the environment before the first load.
 */
#include "common/tavrin_test.h"
#include "network_video/network_video_addon.h"
#include "network_video_fixture.h"

#include <QFile>
#include <QtTest>

namespace {

const QString kAbiText = QStringLiteral(
    "NDI add-on ABI 2 is required. Update Tavrin and tavrin-network-video-addon together.");

QString markerPath() {
    return tavrin::test::scratchDirectory() + "/loaded.txt";
}

// Each load counts as one newline in the marker file; a file that is absent or cannot be opened
// gives 0.
int loadCount() {
    QFile file(markerPath());
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

}  // namespace

class TestNetworkVideoAddon : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        qputenv("NVTEST_LOAD_MARKER", QFile::encodeName(markerPath()));
        QString failure;
        QVERIFY2(nvtest::installAddon(&failure), qPrintable(failure));
        QVERIFY(nvtest::controls());
        // Loaded once, and later instances share it.
        QCOMPARE(loadCount(), 1);
    }
    void init() { nvtest::resetSwitches(); }
    void cleanupTestCase() { nvtest::resetSwitches(); }

    void loadsTheInstalledAddon() {
        const tavrin::NetworkVideoAddon addon;
        QVERIFY2(addon.usable(), qPrintable(addon.error()));
        QVERIFY(addon.error().isEmpty());
        QCOMPARE(QString(addon.api()->addon_id), QString("tavrin-network-video-addon"));
        QCOMPARE(loadCount(), 1);
    }

    void tableIsRefused_data() {
        QTest::addColumn<int>("variant");
        QTest::newRow("struct_size 100") << 1;
        QTest::newRow("another add-on's id") << 2;
        QTest::newRow("a null operation") << 3;
        QTest::newRow("ABI 3") << 4;
    }
    void tableIsRefused() {
        QFETCH(int, variant);
        nvtest::controls()->control("table", variant);
        const tavrin::NetworkVideoAddon addon;
        // Switched back before the checks, because a failing QVERIFY leaves the function at once.
        nvtest::controls()->control("table", 0);
        QVERIFY(!addon.usable());
        QVERIFY(!addon.api());
        QCOMPARE(addon.error(), kAbiText);
        // No context was asked for.
        QVERIFY(!QString(nvtest::controls()->call_log()).contains("create"));
    }

    void missingEntryPointIsRefused() {
        QString failure;
        const QString path = nvtest::signedAddon("nvtest_addon_no_entry", &failure);
        QVERIFY2(!path.isEmpty(), qPrintable(failure));
        const tavrin::NetworkVideoAddon addon(path);
        QVERIFY(!addon.usable());
        // The added space requires a detail after the general text; the next check requires that
        // detail to name the entry point.
        QVERIFY2(addon.error().startsWith(kAbiText + " "), qPrintable(addon.error()));
        QVERIFY(addon.error().contains("tavrin_network_video_get_api"));
    }

    void unverifiedAddonNeverRuns_data() {
        QTest::addColumn<QString>("built");
        QTest::newRow("unsigned add-on") << QString(NVTEST_ADDON);
        QTest::newRow("unsigned without entry") << QString(NVTEST_ADDON_NO_ENTRY);
    }
    void unverifiedAddonNeverRuns() {
        QFETCH(QString, built);
        const QString path =
            tavrin::test::scratchDirectory() + "/unsigned/" + QFileInfo(built).fileName();
        QDir().mkpath(QFileInfo(path).absolutePath());
        // QFile::copy does not overwrite, so a copy left by an earlier run would make it fail.
        QFile::remove(path);
        QVERIFY(QFile::copy(built, path));
        const int before = loadCount();
        const tavrin::NetworkVideoAddon addon(path);
        QVERIFY(!addon.usable());
        QCOMPARE(addon.error(), QString("The add-on code signature is missing or invalid."));
        // An unchanged count shows that the signature is checked before the library is loaded, not
        // after.
        QCOMPARE(loadCount(), before);
    }

    void createFailureKeepsTheAddonText_data() {
        QTest::addColumn<int>("how");
        QTest::addColumn<QString>("error");
        // A failed create may leave error() empty, so only usable() tells success from failure.
        QTest::newRow("no message") << 1 << QString();
        // With no NUL in the 1,024 bytes, the reader has to stop at the end of the buffer, and all
        // 1,024 characters are kept.
        QTest::newRow("1,024 bytes without NUL") << 2 << QString(1024, QChar('x'));
    }
    void createFailureKeepsTheAddonText() {
        QFETCH(int, how);
        QFETCH(QString, error);
        nvtest::controls()->control("create", how);
        const tavrin::NetworkVideoAddon addon;
        QVERIFY(!addon.usable());
        QCOMPARE(addon.error(), error);
    }

    void installedKeepsItsFirstAnswer() {
        QVERIFY(tavrin::networkVideoAddonInstalled());
        const QString path = tavrin::networkVideoAddonPath();
        QVERIFY(path.endsWith("/network-video-addons/tavrin-network-video-addon.so"));
        const QString aside = path + ".aside";
        QVERIFY(QFile::rename(path, aside));
        const bool answer = tavrin::networkVideoAddonInstalled();
        // The library goes back before the answer is checked; a failure in between would leave
        // later tests without an add-on.
        QVERIFY(QFile::rename(aside, path));
        QVERIFY(answer);
    }
};

TAVRIN_TEST(TestNetworkVideoAddon)
#include "tst_network_video_addon.moc"
