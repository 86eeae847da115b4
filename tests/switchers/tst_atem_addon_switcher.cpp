/*
 * Checks AtemAddonSwitcher against the test add-on. A case writes switches to the control file,
 * drives a device object, and compares its return values, error texts and signals with the
 * add-on's call log. An open device goes on polling while the event loop runs, so the tests wait
 * for log lines instead of fixed times. The library and its handle numbers carry on from case to
 * case, which is why no test expects a particular handle.
 */
#include "common/tavrin_test.h"
#include "switcher_fixture.h"
#include "switchers/atem_addon_switcher.h"

#include <QSignalSpy>

using tavrin::AtemAddonSwitcher;

namespace {

// Waits for the add-on to log `count` polls in all.
bool waitForPolls(int count) {
    // The wait keeps the event loop running, and the count starts again from zero at clearCalls().
    return QTest::qWaitFor(
        [count] {
            return switchertest::calls().filter(QRegularExpression("^poll ")).size() >= count;
        },
        20000);
}

}  // namespace

class TestAtemAddonSwitcher : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QString failure;
        // If this fails, Qt Test runs none of the test functions, so they can take an installed
        // add-on for granted.
        QVERIFY2(switchertest::installAtemAddon(&failure), qPrintable(failure));
        QVERIFY(AtemAddonSwitcher::addonInstalled());
    }

    // Runs before each data row as well, so a switch left by a row that failed half way does not
    // reach the next one.
    void init() {
        switchertest::setControls({});
        switchertest::clearCalls();
    }

    void unsuitableTablesAreRefusedAndNeverUsed_data() {
        QTest::addColumn<int>("table");
        QTest::newRow("size 87") << 1;
        QTest::newRow("ABI 2") << 2;
        QTest::newRow("id with one more character") << 3;
        QTest::newRow("a null slot") << 4;
    }

    void unsuitableTablesAreRefusedAndNeverUsed() {
        QFETCH(int, table);
        switchertest::setControls({QStringLiteral("table=%1").arg(table)});
        AtemAddonSwitcher device(true);
        QString error;
        QVERIFY(!device.open(&error));
        QCOMPARE(error, QStringLiteral("ATEM add-on ABI is incompatible."));
        // The log holds the table request and no "create", which shows that the table was turned
        // down before anything was called through it.
        QCOMPARE(switchertest::calls(), QStringList({"get_api 1"}));
        QVERIFY(!device.setProgramInput(1, &error));
        QCOMPARE(error, QStringLiteral("ATEM add-on is not connected."));
        // Served again as it should be, the same loaded library works.
        switchertest::setControls({});
        // This is the same device object, so a refused table must not leave it unable to open
        // later.
        QVERIFY(device.open(&error));
    }

    void libraryStaysLoadedAfterClose() {
        // The add-on's own handle count goes on across devices only while it stays mapped.
        int previous = 0;
        for (int round = 0; round < 3; ++round) {
            switchertest::clearCalls();
            AtemAddonSwitcher device(true);
            QVERIFY(device.open(nullptr));
            device.close();
            // A line "create 5" yields 5. The log was cleared at the start of the round, so the
            // first match belongs to this device.
            const int handle = switchertest::calls()
                                   .filter(QRegularExpression("^create "))
                                   .value(0)
                                   .section(' ', 1)
                                   .toInt();
            // The first round only takes the starting number, since earlier tests have used up
            // handles of their own.
            if (round > 0)
                QCOMPARE(handle, previous + 1);
            previous = handle;
        }
    }

    void openFailures_data() {
        QTest::addColumn<QStringList>("controls");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("calls");
        // A device that was never created needs no cleanup, so the log ends at "create". In the
        // other rows a handle exists, and both "disconnect" and "destroy" must follow even when
        // the connect itself failed.
        QTest::newRow("create fails")
            << QStringList{"create=1"} << "ATEM add-on could not create a device."
            << QStringList{"get_api 1", "create 1"};
        QTest::newRow("silent connect failure")
            << QStringList{"connect=1"} << "ATEM USB connection failed."
            << QStringList{"get_api 1", "create 1", "connect 1", "disconnect 1", "destroy 1"};
        QTest::newRow("padded connect message")
            << QStringList{"connect=2"} << "USB device busy"
            << QStringList{"get_api 1", "create 1", "connect 1", "disconnect 1", "destroy 1"};
        // The first poll is part of open(), so an unreadable program input makes opening fail
        // rather than being reported later.
        QTest::newRow("first poll fails")
            << QStringList{"poll=2"} << "Program input unreadable"
            << QStringList{"get_api 1", "create 1",     "connect 1", "info 1",
                           "poll 1 -1", "disconnect 1", "destroy 1"};
    }

    void openFailures() {
        QFETCH(QStringList, controls);
        QFETCH(QString, error);
        QFETCH(QStringList, calls);
        switchertest::setControls(controls);
        AtemAddonSwitcher device(true);
        QSignalSpy opened(&device, &tavrin::SwitcherDevice::connectionOpened);
        QString text;
        QVERIFY(!device.open(&text));
        QCOMPARE(text, error);
        // Handles count on across the process; compare the calls without them.
        QStringList seen = switchertest::calls();
        // Only the number after the first word is replaced, so "poll 7 -1" becomes "poll 1 -1" and
        // keeps its input value.
        seen.replaceInStrings(QRegularExpression("^(\\w+) \\d+"), "\\1 1");
        QCOMPARE(seen, calls);
        // A failed open must leave no device name behind in the detail text.
        QCOMPARE(device.connectionDetail(), QStringLiteral("Ready"));
    }

    void detailText_data() {
        QTest::addColumn<int>("info");
        QTest::addColumn<QString>("detail");
        QTest::newRow("named") << 0 << "Ready: Test ATEM Mini";
        QTest::newRow("failing info") << 1 << "Ready";
        QTest::newRow("blank info") << 2 << "Ready";
    }

    void detailText() {
        QFETCH(int, info);
        QFETCH(QString, detail);
        switchertest::setControls({QStringLiteral("info=%1").arg(info)});
        AtemAddonSwitcher device(true);
        // Opening has to succeed in all three rows: a failing or blank info call costs the name,
        // not the connection.
        QVERIFY(device.open(nullptr));
        QCOMPARE(device.connectionDetail(), detail);
    }

    void programInputReports() {
        switchertest::setControls({"program=3"});
        AtemAddonSwitcher device(true);
        QSignalSpy reported(&device, &tavrin::SwitcherDevice::programInputChanged);
        QVERIFY(device.open(nullptr));
        // The input on program at connecting is a baseline, not a change.
        QVERIFY(waitForPolls(3));
        // Several polls have read input 3 by now, so this also shows that an unchanged input stays
        // unreported.
        QCOMPARE(reported.count(), 0);

        // Shows the input and waits until the device has polled it.
        const auto showAndWait = [](int input) {
            // Clearing comes first, so a line from an earlier visit to the same input cannot end
            // the wait at once.
            switchertest::clearCalls();
            switchertest::setControls({QStringLiteral("program=%1").arg(input)});
            // The pattern is anchored at the end, so waiting for input 5 is not satisfied by a
            // line for input 50.
            return QTest::qWaitFor(
                [input] {
                    return !switchertest::calls()
                                .filter(
                                    QRegularExpression(QStringLiteral("^poll \\d+ %1$").arg(input)))
                                .isEmpty();
                },
                20000);
        };
        QVERIFY(showAndWait(41));
        QVERIFY(showAndWait(0));
        QVERIFY(showAndWait(5));
        // The add-on can log the poll before the device's signal arrives, so the count is retried
        // instead of read once.
        QTRY_COMPARE(reported.count(), 1);
        QCOMPARE(reported.at(0).at(0).toInt(), 5);
        // Input 5 was the last one reported, yet coming back to it from 41 has to count as a
        // change. The device must therefore take note of 41 even though it does not report it.
        QVERIFY(showAndWait(41));
        QVERIFY(showAndWait(5));
        QTRY_COMPARE(reported.count(), 2);
        QCOMPARE(reported.at(1).at(0).toInt(), 5);
        // 41 and 0 were never reported: every report so far was 5.
        for (const QList<QVariant>& signal : reported)
            QCOMPARE(signal.at(0).toInt(), 5);

        // A new connection starts from a new baseline.
        device.close();
        // The input changes while the device is closed, so 7 is what the first poll of the new
        // connection finds. The two polls awaited below come after open(), and the count has to
        // stay at 2.
        switchertest::setControls({"program=7"});
        QVERIFY(device.open(nullptr));
        switchertest::clearCalls();
        QVERIFY(waitForPolls(2));
        QCOMPARE(reported.count(), 2);
    }

    void silentDeviceStillPolls() {
        switchertest::setControls({"program=2"});
        // The same kind of input change that is reported with true must stay unreported with
        // false, while the polling goes on.
        AtemAddonSwitcher device(false);
        QSignalSpy reported(&device, &tavrin::SwitcherDevice::programInputChanged);
        QVERIFY(device.open(nullptr));
        switchertest::setControls({"program=4"});
        switchertest::clearCalls();
        QVERIFY(QTest::qWaitFor(
            [] {
                return !switchertest::calls().filter(QRegularExpression("^poll \\d+ 4$")).isEmpty();
            },
            20000));
        // The poll that read input 4 may be logged before a report of it could arrive. Waiting
        // until at least two polls are logged gives a wrong report time to show up.
        QVERIFY(waitForPolls(2));
        QCOMPARE(reported.count(), 0);
    }

    void failingPollCloses() {
        AtemAddonSwitcher device(true);
        QSignalSpy opened(&device, &tavrin::SwitcherDevice::connectionOpened);
        QSignalSpy errors(&device, &tavrin::SwitcherDevice::errorOccurred);
        QVERIFY(device.open(nullptr));
        // The switch is set only after open(), because a failing first poll would make open()
        // itself fail.
        switchertest::setControls({"poll=1"});
        QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 20000);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("ATEM Program input polling failed."));
        // The spy was in place before open(), so a count of one shows that the successful open
        // sent no connectionOpened signal. The one signal is the closing, with false and the
        // reason.
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.at(0).at(0).toBool(), false);
        QCOMPARE(opened.at(0).at(1).toString(),
                 QStringLiteral("ATEM Program input polling failed."));
        QVERIFY(!switchertest::calls().filter(QRegularExpression("^destroy ")).isEmpty());
        QString error;
        QVERIFY(!device.setProgramInput(2, &error));
        QCOMPARE(error, QStringLiteral("ATEM add-on is not connected."));
        QVERIFY(!device.setFadeToBlack(true, &error));
        QCOMPARE(error, QStringLiteral("ATEM add-on is not connected."));
        // Requests on a closed device fail through their return value and error text only, so no
        // second errorOccurred may have come.
        QCOMPARE(errors.count(), 1);
    }

    // The value of "how" goes to the add-on: 0 succeeds, 1 fails without a message so that the
    // device's own text is expected, and 2 fails with a message that must come through unchanged.
    // An empty error marks the rows that succeed.
    void requests_data() {
        QTest::addColumn<bool>("fade");
        QTest::addColumn<int>("how");
        QTest::addColumn<QString>("error");
        QTest::newRow("program works") << false << 0 << "";
        QTest::newRow("program fails silently")
            << false << 1 << "ATEM Program input change failed.";
        QTest::newRow("program fails with message") << false << 2 << "Program bus locked";
        QTest::newRow("fade works") << true << 0 << "";
        QTest::newRow("fade fails silently") << true << 1 << "ATEM Fade To Black change failed.";
        QTest::newRow("fade fails with message") << true << 2 << "Fade refused";
    }

    void requests() {
        QFETCH(bool, fade);
        QFETCH(int, how);
        QFETCH(QString, error);
        AtemAddonSwitcher device(true);
        QVERIFY(device.open(nullptr));
        QSignalSpy opened(&device, &tavrin::SwitcherDevice::connectionOpened);
        QSignalSpy errors(&device, &tavrin::SwitcherDevice::errorOccurred);
        // The row "fade fails with message" writes "fade=2", for example. It is set after open(),
        // so the connection is up when the request fails.
        switchertest::setControls(
            {QStringLiteral("%1=%2").arg(fade ? "fade" : "set_program").arg(how)});
        QString text;
        // Input 41 is not reported when polled, as programInputReports() shows, but as a request
        // it has to reach the add-on unchanged.
        const bool done =
            fade ? device.setFadeToBlack(true, &text) : device.setProgramInput(41, &text);
        QCOMPARE(done, error.isEmpty());
        QCOMPARE(text, error);
        const QStringList calls = switchertest::calls();
        QVERIFY(!calls.filter(QRegularExpression(fade ? "^fade \\d+ on$" : "^set_program \\d+ 41$"))
                     .isEmpty());
        if (error.isEmpty()) {
            QCOMPARE(opened.count(), 0);
            QCOMPARE(errors.count(), 0);
            return;
        }
        // A refused request ends the connection just as a failed poll does. Both signals and the
        // caller's text carry the same message, and the next request finds the device closed.
        QCOMPARE(opened.count(), 1);
        QCOMPARE(opened.at(0).at(1).toString(), error);
        QCOMPARE(errors.count(), 1);
        QCOMPARE(errors.at(0).at(0).toString(), error);
        QVERIFY(!device.setProgramInput(1, &text));
        QCOMPARE(text, QStringLiteral("ATEM add-on is not connected."));
    }
};

TAVRIN_TEST(TestAtemAddonSwitcher)
#include "tst_atem_addon_switcher.moc"
