#include "common/tavrin_test.h"
#include "frame/shutdown_watchdog.h"

#include <QElapsedTimer>
#include <QProcess>

// The watchdog ends its process, so each case runs in a child that arms it and then waits.
class TestShutdownWatchdog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void firstDeadlineEndsTheProcess_data();
    void firstDeadlineEndsTheProcess();
};

void TestShutdownWatchdog::firstDeadlineEndsTheProcess_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<qint64>("earliestExitMs");  // the process must live at least this long

    QTest::newRow("armed once") << QStringList{"1000"} << qint64(1000);
    QTest::newRow("later call with a shorter timeout") << QStringList{"1500", "10"} << qint64(1500);
    // Ends well before the later deadline, or the test's wait below runs out.
    QTest::newRow("later call with a longer timeout")
        << QStringList{"1000", "3600000"} << qint64(1000);
    QTest::newRow("armed from many threads at once")
        << QStringList{"threads", "16", "1000"} << qint64(1000);
}

void TestShutdownWatchdog::firstDeadlineEndsTheProcess() {
    QFETCH(QStringList, arguments);
    QFETCH(qint64, earliestExitMs);

    QProcess child;
    QElapsedTimer sinceStart;
    sinceStart.start();
    child.start(tavrin::test::buildRoot() + "/tests/shutdown_watchdog_child", arguments);
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QVERIFY(child.waitForFinished(60000));
    const qint64 elapsedMs = sinceStart.elapsed();

    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), tavrin::kShutdownWatchdogExitStatus);
    QCOMPARE(child.readAllStandardOutput(), QByteArray("armed\n"));
    QVERIFY2(elapsedMs >= earliestExitMs, qPrintable(QString::number(elapsedMs)));
}

TAVRIN_TEST(TestShutdownWatchdog)
#include "tst_shutdown_watchdog.moc"
