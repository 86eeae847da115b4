/*
 * Loads the fake add-on through Addon and checks which function tables are accepted, what survives
 * a failed open, and what discovery lists. The fake is steered by switches; "table" and "open"
 * have to be set before an Addon is constructed, because its verdict is read straight after
 * construction. The add-on file and the permission to use a test add-on come from environment
 * variables, which single tests overwrite or unset.
 */
#include "common/tavrin_test.h"
#include "decklink_fixture.h"

#include "frame/controller_settings_location.h"
#include "outputs/decklink_addon.h"
#include "outputs/decklink_runtime.h"
#include "outputs/decklink_shared.h"

#include <QSettings>
#include <QtTest>

using tavrin::DeckLinkSettings;
using tavrin::decklink::Addon;

class TestDeckLinkAddon : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QString failure;
        QVERIFY2(dltest::useAddon(&failure), qPrintable(failure));
        QVERIFY(dltest::controls());
    }
    void init() { dltest::resetSwitches(); }
    // QtTest runs this after a failed test too, so an environment variable that a test overwrote
    // or unset does not carry over to the next one.
    void cleanup() {
        dltest::useAddon();
        dltest::resetSwitches();
    }

    void addonFileVariableMustBeAbsolute_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("relative") << QByteArray("decklink/dltest_addon.so");
        QTest::newRow("empty") << QByteArray("");
    }
    void addonFileVariableMustBeAbsolute() {
        QFETCH(QByteArray, value);
        qputenv("TAVRIN_DECKLINK_ADDON_FILE", value);
        // Both rows have to end at the same built-in location: neither a relative path nor an
        // empty value may take its place.
        const QString path = tavrin::deckLinkAddonPath();
        QVERIFY(QFileInfo(path).isAbsolute());
        QVERIFY(path.endsWith("decklink-addons/tavrin-decklink-addon.so"));
    }

    void upperCaseSuffixIsNotInstalled() {
        QVERIFY(tavrin::deckLinkAddonInstalled());
        const QString upper = dltest::signedAddon("dltest_upper.SO");
        // Shown to exist first, so the refusal below cannot be put down to a missing file.
        QVERIFY(QFileInfo::exists(upper));
        qputenv("TAVRIN_DECKLINK_ADDON_FILE", upper.toUtf8());
        QVERIFY(!tavrin::deckLinkAddonInstalled());
        // Nothing loads, nothing is allowed, the runtime does not start.
        QString detail;
        QVERIFY(!tavrin::deckLinkInputAllowed("decklink://7/0/1/0", &detail));
        QCOMPARE(detail,
                 QStringLiteral("DeckLink input is disabled, unavailable or has an invalid channel "
                                "identifier."));
        tavrin::DeckLinkRuntime runtime;
        QVERIFY(runtime.shutdownComplete());
        QCOMPARE(tavrin::deckLinkState().availability, 0u);
    }

    void refusedTables_data() {
        QTest::addColumn<int>("table");
        QTest::addColumn<bool>("allowTest");
        QTest::newRow("device table of 55 bytes") << 1 << true;
        QTest::newRow("media table of 95 bytes") << 2 << true;
        QTest::newRow("ABI 2") << 3 << true;
        QTest::newRow("test id without bit 1") << 4 << true;
        QTest::newRow("real id with bit 1") << 5 << true;
        // Here the table itself is good; only the missing permission may lead to the refusal.
        QTest::newRow("test add-on not allowed") << 0 << false;
    }
    void refusedTables() {
        QFETCH(int, table);
        QFETCH(bool, allowTest);
        dltest::controls()->control("table", table);
        if (!allowTest)
            qunsetenv("TAVRIN_DECKLINK_ALLOW_TEST_ADDON");
        Addon addon;
        QVERIFY(!addon.usable());
        QVERIFY(!addon.api() && !addon.media());
        QVERIFY2(addon.error().startsWith("DeckLink media add-on ABI 1 is required. "),
                 qPrintable(addon.error()));
        // No open call in the log: the tables are judged before any device is touched.
        QCOMPARE(dltest::logCount("open"), 0);
    }

    void outputTable_data() {
        QTest::addColumn<int>("table");
        QTest::addColumn<bool>("kept");
        QTest::newRow("matching") << 0 << true;
        QTest::newRow("other flags") << 6 << false;
        QTest::newRow("missing") << 7 << false;
    }
    // Unlike the device and media tables, an unsuitable output table does not make the add-on
    // unusable; output() just returns null.
    void outputTable() {
        QFETCH(int, table);
        QFETCH(bool, kept);
        dltest::controls()->control("table", table);
        Addon addon;
        QVERIFY2(addon.usable(), qPrintable(addon.error()));
        QCOMPARE(addon.output() != nullptr, kept);
    }

    void openFailureKeepsTheTables_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QString>("error");
        QTest::newRow("no message") << 1 << "DeckLink add-on could not open a device.";
        QTest::newRow("message") << 2 << "Test add-on: no driver.";
        // With no NUL in the 1,024 bytes, reading has to stop at the end of the buffer, and all
        // 1,024 characters count as the message.
        QTest::newRow("1,024 bytes, no NUL") << 3 << QString(1024, 'x');
    }
    void openFailureKeepsTheTables() {
        QFETCH(int, mode);
        QFETCH(QString, error);
        dltest::controls()->control("open", mode);
        Addon addon;
        QVERIFY(!addon.usable());
        // A failed open differs from a refused table: api() and media() stay set while usable() is
        // false, and discover() then returns an empty list.
        QVERIFY(addon.api() && addon.media());
        QCOMPARE(addon.error(), error);
        QVERIFY(addon.discover().isEmpty());
    }

    void discoveryListsAvailableChannelsAndModes() {
        Addon addon;
        QVERIFY(addon.usable());
        const QList<tavrin::DeckLinkChannel> channels = addon.discover();
        QCOMPARE(channels.size(), 8);
        QCOMPARE(channels[0].name, QStringLiteral("DeckLink · Test Card A · CH 1 · SDI"));
        QCOMPARE(channels[0].path, QStringLiteral("decklink://7/0/1/0"));
        QVERIFY(!channels[0].input);
        QCOMPARE(channels[3].name, QStringLiteral("DeckLink · Test Card A · CH 1 · HDMI"));
        QVERIFY(channels[3].input);
        // The device identity leads the path with its sign, so a negative one has to survive the
        // formatting.
        QCOMPARE(channels[6].path, QStringLiteral("decklink://-5/1/2/0"));
        // The 4,097-wide mode is left out.
        QCOMPARE(channels[0].modes.size(), 2);
        QCOMPARE(channels[0].modes[1].width, 1280);
        QCOMPARE(QString::fromUtf8(channels[0].modes[1].name), QStringLiteral("720p50"));
        // Set on an Addon that is already open: discover() has to ask the add-on again, and losing
        // one channel takes the list from 8 to 7.
        dltest::controls()->control("channels", 2);
        QCOMPARE(addon.discover().size(), 7);
    }
};

TAVRIN_TEST(TestDeckLinkAddon)
#include "tst_decklink_addon.moc"
