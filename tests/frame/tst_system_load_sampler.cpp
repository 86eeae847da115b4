/*
 * Checks the arithmetic and the parsers behind the load figures, then runs a live sampler.
 * Table-driven tests hand the busy-share function a list of intervals and a window, and point the
 * /proc and sysfs readers at made-up trees in a scratch folder. The compositor record is
 * process-wide state, so slot order matters: Qt Test runs slots as declared, and what one test
 * leaves in the record is still there for the next. The last two tests read the real machine, so
 * they can hold its CPU and memory figures only to ranges and a threshold.
 */
#include "common/tavrin_test.h"
#include "frame/system_load_compositor_activity.h"
#include "frame/system_load_sampler.h"
#include "platform/system_load/system_statistics.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

using tavrin::CompositorInterval;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Seconds on the steady clock. compositorActivityRecord() needs the present on this clock to place
// the end of an interval an hour ahead of it.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Builds a stand-alone proc folder and returns its path. A null byte array leaves that file out,
// which is how the "missing file" rows work; an empty but non-null array would create an empty
// file. Both files are closed when the function returns, so their contents are on disk before a
// reader opens them.
QString writeProcRoot(const QString& name, const QByteArray& stat, const QByteArray& meminfo) {
    const QString root = tavrin::test::scratchDirectory() + QStringLiteral("/proc-") + name;
    QDir().mkpath(root);
    QFile statFile(root + QStringLiteral("/stat"));
    if (!stat.isNull() && statFile.open(QIODevice::WriteOnly))
        statFile.write(stat);
    QFile meminfoFile(root + QStringLiteral("/meminfo"));
    if (!meminfo.isNull() && meminfoFile.open(QIODevice::WriteOnly))
        meminfoFile.write(meminfo);
    return root;
}

}  // namespace

// The interval list travels through QTest::addColumn and QFETCH by its meta type, so it is
// declared ahead of the class that uses it.
Q_DECLARE_METATYPE(QList<CompositorInterval>)

class TestSystemLoadSampler : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Expected values are the length of the union of the intervals, cut to the window, as a
    // percentage of the window. For "overlap counted once", 12-16 and 14-18 join to 12-18, which
    // is 6 of 10 seconds or 60; adding the lengths would give 80.
    void busyPercent_data() {
        QTest::addColumn<QList<CompositorInterval>>("intervals");
        QTest::addColumn<double>("windowStart");
        QTest::addColumn<double>("windowEnd");
        QTest::addColumn<double>("percent");
        using L = QList<CompositorInterval>;
        QTest::newRow("empty") << L{} << 10.0 << 20.0 << 0.0;
        QTest::newRow("half") << L{{12, 17}} << 10.0 << 20.0 << 50.0;
        QTest::newRow("overlap counted once") << L{{12, 16}, {14, 18}} << 10.0 << 20.0 << 60.0;
        QTest::newRow("contained") << L{{11, 19}, {12, 13}} << 10.0 << 20.0 << 80.0;
        QTest::newRow("unsorted") << L{{16, 18}, {11, 12}} << 10.0 << 20.0 << 30.0;
        // Only the part inside counts: 5-12 is cut to 10-12, so 2 of 10 seconds give 20.
        QTest::newRow("reaches before the window") << L{{5, 12}} << 10.0 << 20.0 << 20.0;
        QTest::newRow("reaches after the window") << L{{18, 25}} << 10.0 << 20.0 << 20.0;
        QTest::newRow("whole window") << L{{0, 30}, {1, 29}} << 10.0 << 20.0 << 100.0;
        // A NaN or infinite end, an end before the start and a zero length are each passed over
        // without spoiling the rest: only 16-17 counts, 1 of 10 seconds.
        QTest::newRow("bad intervals skipped")
            << L{{kNaN, 15}, {12, kInf}, {15, 14}, {13, 13}, {16, 17}} << 10.0 << 20.0 << 10.0;
        // A window without a positive, finite length has no share to report. The answer is -1,
        // which stays distinct from the 0 of an idle window.
        QTest::newRow("empty window") << L{{12, 17}} << 20.0 << 20.0 << -1.0;
        QTest::newRow("reversed window") << L{{12, 17}} << 20.0 << 10.0 << -1.0;
        QTest::newRow("infinite window") << L{{12, 17}} << 10.0 << kInf << -1.0;
    }

    void busyPercent() {
        QFETCH(QList<CompositorInterval>, intervals);
        QFETCH(double, windowStart);
        QFETCH(double, windowEnd);
        QFETCH(double, percent);
        // QCOMPARE allows doubles a tiny relative error, but none around zero, so the idle row
        // must give exactly 0.
        QCOMPARE(tavrin::compositorBusyPercent(intervals, windowStart, windowEnd), percent);
    }

    // The record is process-wide and every sampler reads it, so these run before any sampler.
    void compositorActivityRecord() {
        // A share needs a window, and the window opens at the previous sample. The first call can
        // only set that starting point.
        QCOMPARE(tavrin::sampleCompositorActivity(), -1.0);  // first call
        QCOMPARE(tavrin::sampleCompositorActivity(), -1.0);  // nothing recorded yet

        // Rejected intervals leave no trace.
        tavrin::recordCompositorActivity(0, 1);
        // Zero length is rejected, as in the table above. The call before it shows that a start of
        // 0 is rejected too, although 0 to 1 is a proper interval.
        tavrin::recordCompositorActivity(2, 2);
        tavrin::recordCompositorActivity(kNaN, 3);
        tavrin::recordCompositorActivity(1, kInf);
        QVERIFY(tavrin::detail::compositorActivityIntervals().isEmpty());
        QCOMPARE(tavrin::sampleCompositorActivity(), -1.0);

        // Busy from long before the previous sample until after now: the whole window counts,
        // and only from the previous sample on.
        tavrin::recordCompositorActivity(1, monotonicSeconds() + 3600);
        // The window is whatever short time passed since the last sample. An interval reaching an
        // hour ahead covers it whatever the timing, so the result can be compared exactly.
        QCOMPARE(tavrin::sampleCompositorActivity(), 100.0);
        // An interval that ended before the previous sample is trimmed and counts nothing.
        tavrin::recordCompositorActivity(1, 2);
        // Recording alone does not trim: both intervals are held until the next sample drops the
        // one that ended before its window.
        QCOMPARE(tavrin::detail::compositorActivityIntervals().size(), 2);
        QCOMPARE(tavrin::sampleCompositorActivity(), 100.0);
        QCOMPARE(tavrin::detail::compositorActivityIntervals().size(), 1);

        // Past 4095 entries the oldest 2048 go at once.
        for (int i = 0; i < 4095; ++i)
            tavrin::recordCompositorActivity(10 + i, 10.5 + i);
        // The long interval left from above plus 4095 new ones. Its place at the front matters for
        // the index worked out below.
        QCOMPARE(tavrin::detail::compositorActivityIntervals().size(), 4096);
        tavrin::recordCompositorActivity(5000, 5001);
        const QList<CompositorInterval> trimmed = tavrin::detail::compositorActivityIntervals();
        // The last record finds 4096 entries, drops 2048 and adds itself, leaving 2049. The
        // dropped ones are the long interval and the loop's i = 0 to 2046, so the first one left
        // is i = 2047, with start 10 + 2047.
        QCOMPARE(trimmed.size(), 4096 - 2048 + 1);
        QCOMPARE(trimmed.first().start, 10.0 + 2047);
        QCOMPARE(trimmed.last().start, 5000.0);
    }

    // A record made while a reader holds the list is given up, so the recording thread is not
    // delayed. The counts are relative to what the earlier test left in the shared record.
    void recordingNeverWaitsForTheReader() {
        const qsizetype held = tavrin::detail::compositorActivityIntervals().size();
        tavrin::detail::holdCompositorActivityRecord(true);
        std::atomic<bool> returned{false};
        std::thread writer([&] {
            tavrin::recordCompositorActivity(100, 101);
            returned = true;
        });
        // The writer must come back while the record is still held.
        QTRY_VERIFY_WITH_TIMEOUT(returned.load(), 10000);
        tavrin::detail::holdCompositorActivityRecord(false);
        writer.join();
        QCOMPARE(tavrin::detail::compositorActivityIntervals().size(), held);  // dropped

        // The same interval is accepted once the record is free, so the hold, and not its values,
        // caused the drop.
        tavrin::recordCompositorActivity(100, 101);
        QCOMPARE(tavrin::detail::compositorActivityIntervals().size(), held + 1);
    }

    void cpuTicksFromProcStat_data() {
        QTest::addColumn<QByteArray>("stat");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<quint64>>("userSystemIdleNice");
        // After "cpu" the kernel lists user, nice, system, idle, iowait, irq, softirq and steal.
        // Interrupt and steal time join system (30 + 6 + 7 + 8 = 51) and iowait joins idle (400 +
        // 5 = 405).
        QTest::newRow("full line")
            << QByteArray("cpu  10 2 30 400 5 6 7 8 0 0\ncpu0 1 1 1 1 1 1 1 1 0 0\n") << true
            << QList<quint64>{10, 30 + 6 + 7 + 8, 400 + 5, 2};
        QTest::newRow("four fields")
            << QByteArray("cpu 1 2 3 4\n") << true << QList<quint64>{1, 3, 4, 2};
        QTest::newRow("three fields") << QByteArray("cpu 1 2 3\n") << false << QList<quint64>{};
        QTest::newRow("garbage") << QByteArray("cpu 1 x 3 4\n") << false << QList<quint64>{};
        // A per-processor line must not be taken for the total, although it starts with the same
        // three letters.
        QTest::newRow("no total line") << QByteArray("cpu0 1 2 3 4\n") << false << QList<quint64>{};
        QTest::newRow("missing file") << QByteArray() << false << QList<quint64>{};
    }

    void cpuTicksFromProcStat() {
        QFETCH(QByteArray, stat);
        QFETCH(bool, ok);
        QFETCH(QList<quint64>, userSystemIdleNice);
        // The row's tag names the folder, so rows do not see each other's files. "missing file" is
        // a tag in the memory table as well, which works because neither row writes anything
        // there.
        const QString root = writeProcRoot(QString::fromLatin1(QTest::currentDataTag()), stat, {});
        tavrin::platform::CpuTicks ticks;
        QCOMPARE(tavrin::platform::readCpuTicks(&ticks, root), ok);
        if (ok) {
            QCOMPARE((QList<quint64>{ticks.user, ticks.system, ticks.idle, ticks.nice}),
                     userSystemIdleNice);
        }
    }

    void memoryFromMeminfo_data() {
        QTest::addColumn<QByteArray>("meminfo");
        QTest::addColumn<quint64>("total");
        QTest::addColumn<bool>("usedKnown");
        QTest::addColumn<quint64>("used");
        // Used memory is total less available, not total less free: (1000 - 250) kB is 750 * 1024
        // bytes.
        QTest::newRow("normal") << QByteArray(
            "MemTotal:  1000 kB\nMemFree: 100 kB\n"
            "MemAvailable:   250 kB\n")
                                << quint64(1024000) << true << quint64(750 * 1024);
        QTest::newRow("no MemAvailable") << QByteArray("MemTotal: 1000 kB\nMemFree: 100 kB\n")
                                         << quint64(1024000) << false << quint64(0);
        // Subtracting here would wrap round in unsigned arithmetic. The used figure is reported as
        // unknown, while the total stays valid.
        QTest::newRow("available above total")
            << QByteArray("MemTotal: 1000 kB\nMemAvailable: 2000 kB\n") << quint64(1024000) << false
            << quint64(0);
        QTest::newRow("missing file") << QByteArray() << quint64(0) << false << quint64(0);
    }

    void memoryFromMeminfo() {
        QFETCH(QByteArray, meminfo);
        QFETCH(quint64, total);
        QFETCH(bool, usedKnown);
        QFETCH(quint64, used);
        const QString root =
            writeProcRoot(QString::fromLatin1(QTest::currentDataTag()), {}, meminfo);
        QCOMPARE(tavrin::platform::totalPhysicalMemoryBytes(root), total);
        quint64 measured = 0;
        QCOMPARE(tavrin::platform::readSystemMemoryUsedBytes(&measured, root), usedKnown);
        if (usedKnown)
            QCOMPARE(measured, used);
    }

    void gpuUtilizationFromSysfs() {
        const QString root = tavrin::test::scratchDirectory() + QStringLiteral("/sys");
        QCOMPARE(tavrin::platform::gpuDeviceUtilization(root), -1.0);
        // Writes one card's busy file. QVERIFY leaves only the lambda when it fails, though the
        // test is still marked as failed.
        const auto busy = [&](const QString& card, const QByteArray& value) {
            QDir().mkpath(root + QStringLiteral("/class/drm/") + card + QStringLiteral("/device"));
            QFile file(root + QStringLiteral("/class/drm/") + card
                       + QStringLiteral("/device/gpu_busy_percent"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(value);
        };
        busy(QStringLiteral("card0"), "37\n");
        busy(QStringLiteral("card1"), "250\n");      // out of range: ignored
        busy(QStringLiteral("card1-DP-1"), "99\n");  // a connector, not a device
        QCOMPARE(tavrin::platform::gpuDeviceUtilization(root), 37.0);
        // The files from before stay in place, so this also shows that the highest card wins, 64
        // over 37, and that a value needs no newline.
        busy(QStringLiteral("card2"), "64");
        QCOMPARE(tavrin::platform::gpuDeviceUtilization(root), 64.0);
    }

    void sampleFiguresAreInRange() {
        tavrin::SystemLoadSampler sampler;
        const tavrin::SystemLoadSample s = sampler.sample();
        for (double v : {s.systemMemory, s.processMemory}) {
            QVERIFY2(v > 0 && v <= 100, qPrintable(QString::number(v)));
        }
        // A new sampler may not have a machine-wide CPU figure yet, so -1 is accepted beside the
        // normal range.
        QVERIFY(s.systemCpu == -1 || (s.systemCpu >= 0 && s.systemCpu <= 100));
        QVERIFY(s.processCpu >= 0);
        QCOMPARE(s.gpuDeviceUtilization, tavrin::highestGpuDeviceUtilization());

        const tavrin::SystemLoadSnapshot snapshot = tavrin::systemLoadSnapshot(
            {1, 2, 3, 4, 5,
             6});  // system CPU, GPU, compositor, process CPU, system RAM, process RAM
        // The sample's order differs from the display order. Slots 0 to 2 are the machine's CPU,
        // GPU and RAM, and 4 to 6 the process's CPU, compositor and RAM; slots 3 and 7 carry no
        // figure and stay -1.
        const double expected[] = {1, 2, 5, -1, 4, 3, 6, -1};
        for (int slot = 0; slot < tavrin::SystemLoadSnapshot::kSlots; ++slot)
            QCOMPARE(snapshot.percent[slot], expected[slot]);
    }

    void cpuFigureRisesUnderBusyLoop() {
        tavrin::SystemLoadSampler sampler;
        struct BusyLoop {
            // Declared before the thread, so it is initialised before the loop starts reading it.
            std::atomic<bool> stop{false};
            std::thread thread{[this] {
                // Volatile keeps the compiler from removing the counting, so the loop does real
                // work.
                volatile quint64 spins = 0;
                while (!stop.load(std::memory_order_relaxed))
                    spins = spins + 1;
            }};
            // Stops and joins on every way out of the test, including a failed check, since
            // destroying a joinable thread ends the program.
            ~BusyLoop() {
                stop = true;
                thread.join();
            }
        } busy;
        // A quarter of one processor at least, over one step of about 100 ms.
        const double threshold = 25.0 / double(tavrin::platform::logicalCpuCount());
        tavrin::SystemLoadSample s;
        QElapsedTimer waited;
        waited.start();
        bool risen = false;
        // One step may catch the loop before it gets processor time, so sampling goes on until
        // both figures rise or 30 seconds pass. The threshold is a share of the whole machine:
        // with 8 processors it is 3.125, while one fully busy processor is 12.5.
        while (!risen && waited.elapsed() < 30000) {
            QTest::qWait(100);
            s = sampler.sample();
            risen = s.processCpu >= threshold && s.systemCpu > 0;
        }
        QVERIFY2(
            risen,
            qPrintable(
                QStringLiteral("process %1 %, machine %2 %").arg(s.processCpu).arg(s.systemCpu)));
        QVERIFY(s.systemCpu <= 100);
    }
};

TAVRIN_TEST(TestSystemLoadSampler)
#include "tst_system_load_sampler.moc"
