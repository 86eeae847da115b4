/*
 * Drives AudioOutputDeviceMonitor with a scripted lister program, found through the directory
 * given to the constructor, and checks the device list, the default and the signals that come out.
 * One run starts without being asked for after construction; later ones come from refresh() or the
 * interval. A finished run emits refreshed(success) unless shutdown was requested, while
 * devicesChanged follows only a real difference in list or default. Where a test sets the interval
 * to 0, no timer run can disturb its counts. The last test uses the real lister against a
 * PulseAudio daemon.
 */
#include "audio_routing/audio_output_device_monitor.h"
#include "common/tavrin_test.h"
#include "lister_stub.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using audiorouting_test::ListerStub;
using audiorouting_test::listing;

namespace {

// Joins each device as "id=name", so one list comparison checks ids, names and order together.
QStringList ids(const tavrin::AudioOutputDeviceList& devices) {
    QStringList out;
    for (const auto& device : devices)
        out << device.id + QLatin1Char('=') + device.name;
    return out;
}

}  // namespace

class TestAudioOutputDeviceMonitor : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void identicalOutputChangesOnce();
    void badListingsKeepTheLastList_data();
    void badListingsKeepTheLastList();
    void hangingListerIsKilled();
    void overlappingRefreshIsDropped();
    void refreshInterval_data();
    void refreshInterval();
    void nothingAfterShutdown();
    void missingListerFailsTheRun();
    void realListerSeesTheTestSinks();
};

void TestAudioOutputDeviceMonitor::identicalOutputChangesOnce() {
    ListerStub stub;
    // The default is the second device, so a monitor that merely took the first entry would fail.
    stub.setOutput(listing({"sink_a", "Sink A", "sink_b", "Sink B"}, "sink_b"));
    AudioOutputDeviceMonitor monitor(nullptr, stub.directory());
    monitor.setRefreshInterval(0);
    // The spies must exist before the event loop runs again, or the first run could finish
    // uncounted.
    QSignalSpy changed(&monitor, &AudioOutputDeviceMonitor::devicesChanged);
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    QTRY_COMPARE(refreshed.count(), 1);
    monitor.refresh();
    QTRY_COMPARE(refreshed.count(), 2);
    // Two successful runs but one change: the second listing equals the first, so it is reported
    // by refreshed alone.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(refreshed.at(0).at(0).toBool(), true);
    QCOMPARE(refreshed.at(1).at(0).toBool(), true);
    QCOMPARE(ids(monitor.devices()), (QStringList{"sink_a=Sink A", "sink_b=Sink B"}));
    QCOMPARE(monitor.defaultDeviceId(), QStringLiteral("sink_b"));

    // Only the default changes: a change all the same.
    stub.setOutput(listing({"sink_a", "Sink A", "sink_b", "Sink B"}, "sink_a"));
    monitor.refresh();
    QTRY_COMPARE(refreshed.count(), 3);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(monitor.defaultDeviceId(), QStringLiteral("sink_a"));
}

void TestAudioOutputDeviceMonitor::badListingsKeepTheLastList_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QString>("expectedDefault");

    // The state left by the first, good run. Rows that fail must still show it afterwards,
    // together with the default sink_a.
    const QStringList before{"sink_a=Sink A"};
    QTest::newRow("no devices") << QByteArray(R"({"default":"sink_a"})") << 0 << false << before
                                << "sink_a";
    QTest::newRow("devices not an array")
        << QByteArray(R"({"devices":{},"default":"sink_a"})") << 0 << false << before << "sink_a";
    QTest::newRow("not an object") << QByteArray("[1,2]") << 0 << false << before << "sink_a";
    QTest::newRow("not JSON") << QByteArray("no devices here") << 0 << false << before << "sink_a";
    // The listing itself is well formed and names another device, so only the exit code can be
    // what rejects it.
    QTest::newRow("exit code 1") << listing({"sink_b", "Sink B"}, "sink_b") << 1 << false << before
                                 << "sink_a";
    // Bad entries are skipped one by one and do not fail the run: x has an empty name, the next an
    // empty id, z no name, and 7 is no object. What remains keeps the lister's order, sink_c
    // before sink_b, so sorting would break this row.
    QTest::newRow("empty names and ids dropped")
        << QByteArray(R"({"devices":[{"id":"x","name":""},{"id":"","name":"Y"},)"
                      R"({"id":"sink_c","name":"Sink C"},{"id":"z"},7,)"
                      R"({"id":"sink_b","name":"Sink B"}],"default":"sink_c"})")
        << 0 << true << QStringList{"sink_c=Sink C", "sink_b=Sink B"} << "sink_c";
    // A default of the wrong type does not spoil the list: the run succeeds and the default
    // becomes empty instead of keeping sink_a.
    QTest::newRow("default not a string")
        << QByteArray(R"({"devices":[{"id":"sink_a","name":"Sink A"}],"default":3})") << 0 << true
        << before << "";
}

// Gives the monitor a good list first, then one row's output, because "keeps the last list" can
// only be seen when there is a list to lose.
void TestAudioOutputDeviceMonitor::badListingsKeepTheLastList() {
    QFETCH(QByteArray, line);
    QFETCH(int, exitCode);
    QFETCH(bool, success);
    QFETCH(QStringList, expected);
    QFETCH(QString, expectedDefault);
    ListerStub stub;
    stub.setOutput(listing({"sink_a", "Sink A"}, "sink_a"));
    AudioOutputDeviceMonitor monitor(nullptr, stub.directory());
    monitor.setRefreshInterval(0);
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    QTRY_COMPARE(refreshed.count(), 1);
    // Created after the first run, so the change from no devices to sink_a is not counted.
    QSignalSpy changed(&monitor, &AudioOutputDeviceMonitor::devicesChanged);
    stub.setOutput(line, exitCode);
    monitor.refresh();
    QTRY_COMPARE(refreshed.count(), 2);
    QCOMPARE(refreshed.at(1).at(0).toBool(), success);
    QCOMPARE(ids(monitor.devices()), expected);
    QCOMPARE(monitor.defaultDeviceId(), expectedDefault);
    // A change is expected when either the list or the default differs from the first run.
    // "default not a string" keeps the list but turns sink_a into "", which gives 1; the failing
    // rows alter neither and give 0.
    QCOMPARE(changed.count(), (ids(monitor.devices()) == QStringList{"sink_a=Sink A"}
                               && expectedDefault == QLatin1String("sink_a"))
                                  ? 0
                                  : 1);
}

// The 8 s wait lies between the limit and the stub's 10 s sleep, so a signal within it cannot come
// from a lister that finished normally.
void TestAudioOutputDeviceMonitor::hangingListerIsKilled() {
    ListerStub stub;
    stub.sleepFirst(10);
    stub.setOutput(listing({"sink_a", "Sink A"}, "sink_a"));
    AudioOutputDeviceMonitor monitor(nullptr, stub.directory());
    monitor.setRefreshInterval(0);
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    QSignalSpy changed(&monitor, &AudioOutputDeviceMonitor::devicesChanged);
    // The lister would print a good list after 10 s; only the 3 s limit ends it earlier.
    QVERIFY(refreshed.wait(8000));
    QCOMPARE(refreshed.at(0).at(0).toBool(), false);
    QCOMPARE(changed.count(), 0);
    // No run has succeeded yet, so there is no earlier list to keep and the failure leaves it
    // empty.
    QVERIFY(monitor.devices().isEmpty());
    QVERIFY(monitor.shutdownComplete());  // no lister left running
}

// Holds the first run open while two more are requested, then shows that neither request ran, at
// once or later.
void TestAudioOutputDeviceMonitor::overlappingRefreshIsDropped() {
    ListerStub stub;
    stub.hold();
    stub.setOutput(listing({"sink_a", "Sink A"}, "sink_a"));
    AudioOutputDeviceMonitor monitor(nullptr, stub.directory());
    monitor.setRefreshInterval(0);
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    // The run must have started before refresh() is called, otherwise the calls would not overlap
    // anything.
    QTRY_COMPARE(stub.runs(), 1);
    monitor.refresh();
    monitor.refresh();
    stub.release();
    QTRY_COMPARE(refreshed.count(), 1);
    // A later run must follow the first one directly: the dropped requests left no queue.
    monitor.refresh();
    QTRY_COMPARE(refreshed.count(), 2);
    // Run 1 was held and run 2 is the refresh above. A queued request would have started a further
    // run.
    QCOMPARE(stub.runs(), 2);
}

void TestAudioOutputDeviceMonitor::refreshInterval_data() {
    QTest::addColumn<int>("requested");
    QTest::addColumn<int>("effective");
    // A positive interval below one second is raised to 1000, while zero and negative values both
    // read back as 0.
    QTest::newRow("250 ms") << 250 << 1000;
    QTest::newRow("0 stops") << 0 << 0;
    QTest::newRow("negative stops") << -5 << 0;
    QTest::newRow("2,500 ms") << 2500 << 2500;
}

void TestAudioOutputDeviceMonitor::refreshInterval() {
    QFETCH(int, requested);
    QFETCH(int, effective);
    ListerStub stub;
    AudioOutputDeviceMonitor monitor(nullptr, stub.directory());
    QCOMPARE(monitor.refreshInterval(), 1000);
    monitor.setRefreshInterval(requested);
    QCOMPARE(monitor.refreshInterval(), effective);
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    // The first run comes even when the interval was just set to 0: that value stops the timer,
    // not the initial listing.
    QTRY_COMPARE(refreshed.count(), 1);
    if (effective > 0) {
        // The periodic runs go on by themselves.
        QTRY_COMPARE_WITH_TIMEOUT(refreshed.count(), 3, 3 * effective + 3000);
    } else {
        // Stopped: a run happens only on demand.
        monitor.refresh();
        QTRY_COMPARE(refreshed.count(), 2);
        QCOMPARE(stub.runs(), 2);
    }
}

// Requests shutdown while a lister is running and checks that its result is swallowed. The
// interval stays at its default here, so the timer has to be stopped by the shutdown as well.
void TestAudioOutputDeviceMonitor::nothingAfterShutdown() {
    ListerStub stub;
    stub.hold();
    stub.setOutput(listing({"sink_a", "Sink A"}, "sink_a"));
    AudioOutputDeviceMonitor monitor(nullptr, stub.directory());
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    QSignalSpy changed(&monitor, &AudioOutputDeviceMonitor::devicesChanged);
    QTRY_COMPARE(stub.runs(), 1);
    // Without a shutdown request this simply tells that a lister is still running.
    QVERIFY(!monitor.shutdownComplete());
    monitor.requestShutdown();
    stub.release();
    QTRY_VERIFY(monitor.shutdownComplete());
    monitor.refresh();
    // Still complete straight after refresh(), so the call started no new lister.
    QVERIFY(monitor.shutdownComplete());
    // Delivers events that are already queued, so a late signal would show up in the counts below.
    QCoreApplication::processEvents();
    QCOMPARE(refreshed.count(), 0);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(monitor.refreshInterval(), 0);
    QCOMPARE(stub.runs(), 1);
}

// An empty directory holds no program to start. The failed start must still end in
// refreshed(false), or callers waiting for a run would hang.
void TestAudioOutputDeviceMonitor::missingListerFailsTheRun() {
    QTemporaryDir empty;
    AudioOutputDeviceMonitor monitor(nullptr, empty.path());
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    QTRY_COMPARE(refreshed.count(), 1);
    QCOMPARE(refreshed.at(0).at(0).toBool(), false);
}

void TestAudioOutputDeviceMonitor::realListerSeesTheTestSinks() {
    const QString sinkA = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK");
    const QString sinkB = qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK_B");
    // Both sinks have to be named by the environment; with either one missing the test is skipped,
    // not failed.
    if (sinkA.isEmpty() || sinkB.isEmpty())
        QSKIP("no test PulseAudio daemon");
    AudioOutputDeviceMonitor monitor(nullptr, tavrin::test::buildRoot() + QStringLiteral("/bin"));
    monitor.setRefreshInterval(0);
    QSignalSpy refreshed(&monitor, &AudioOutputDeviceMonitor::refreshed);
    QVERIFY(refreshed.wait(10'000));
    QCOMPARE(refreshed.at(0).at(0).toBool(), true);
    QStringList listed;
    for (const auto& device : monitor.devices())
        listed << device.id;
    QVERIFY2(listed.contains(sinkA) && listed.contains(sinkB), qPrintable(listed.join(' ')));
    // The default must be one of the listed ids, so that it can be looked up in the list.
    QVERIFY(listed.contains(monitor.defaultDeviceId()));
}

TAVRIN_TEST(TestAudioOutputDeviceMonitor)
#include "tst_audio_output_device_monitor.moc"
