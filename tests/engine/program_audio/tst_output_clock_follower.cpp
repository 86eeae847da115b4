#include "common/tavrin_test.h"

#include "program_audio/output_clock_follower.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>

using tavrin::OutputClockFollower;

namespace {

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kStepNs = 10 * kMs;  // one buffer of the program output

// What the sink did in a run: the start-up move, the moves after it, and how far the device was
// from the media clock (after the moves) once settled.
struct Run {
    std::int64_t startupMoveNs = 0;
    std::int64_t settledAtNs = -1;
    int moves = 0;
    std::int64_t movedNs = 0;
    std::int64_t firstMoveAtNs = -1;
    std::int64_t worstNs = 0;
};

// Drives a follower as the sink does, every 10 ms of media time for `lengthNs`. The device's clock
// stands still for `standstillNs` (the sound server starting the stream), then runs
// `deviceSkew(t)` ahead of where it started; each move the follower asks for shifts the sink's
// media time by that much from then on.
Run drive(OutputClockFollower& follower, std::int64_t lengthNs, std::int64_t standstillNs,
          const std::function<std::int64_t(std::int64_t)>& deviceSkew) {
    Run run;
    std::int64_t applied = 0;
    for (std::int64_t t = 0; t < lengthNs; t += kStepNs) {
        const std::int64_t media = t + applied;
        const std::int64_t device = std::max<std::int64_t>(0, t - standstillNs + deviceSkew(t));
        if (media < 0)
            continue;
        const bool settled = follower.settled();
        const std::int64_t move = follower.observe(GstClockTime(media), GstClockTime(device));
        applied += move;
        if (!settled && follower.settled()) {
            run.startupMoveNs = move;
            run.settledAtNs = t;
        } else if (move != 0) {
            ++run.moves;
            run.movedNs += move;
            if (run.firstMoveAtNs < 0)
                run.firstMoveAtNs = t;
        }
        if (follower.settled())
            run.worstNs = std::max(run.worstNs, std::abs(device - (t + applied)));
    }
    return run;
}

QString describe(const Run& run) {
    return QStringLiteral(
               "start-up move %1 ms at %2 ms, then %3 moves of %4 ms in all, worst %5 ms")
        .arg(run.startupMoveNs / 1e6)
        .arg(run.settledAtNs / 1e6)
        .arg(run.moves)
        .arg(run.movedNs / 1e6)
        .arg(run.worstNs / 1e6);
}

}  // namespace

class TestOutputClockFollower : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The offset the device starts at is taken in one move as soon as its clock runs steadily;
    // what is not drift after that never moves the pointer: jitter, a stall the next timing
    // report takes back, and single late reports.
    void takesTheStartOnceAndLeavesWhatIsNotDrift_data() {
        QTest::addColumn<std::int64_t>("standstillNs");
        QTest::addColumn<std::int64_t>("offsetNs");
        QTest::addColumn<std::int64_t>("jitterNs");
        QTest::addColumn<bool>("stall");
        QTest::addColumn<bool>("lateReports");
        QTest::addColumn<std::int64_t>("settledByNs");
        const std::int64_t none = 0;
        QTest::newRow("stream started after 64 ms")
            << 64 * kMs << none << none << false << false << 400 * kMs;
        QTest::newRow("stream started after 900 ms")
            << 900 * kMs << none << none << false << false << 1250 * kMs;
        QTest::newRow("device ahead by 30 ms")
            << none << 30 * kMs << none << false << false << 300 * kMs;
        QTest::newRow("jitter of 3 ms")
            << 64 * kMs << none << 3 * kMs << false << false << 3100 * kMs;
        QTest::newRow("a 300 ms stall of 60 ms")
            << 64 * kMs << none << kMs << true << false << 400 * kMs;
        QTest::newRow("a late report each second")
            << 64 * kMs << none << kMs << false << true << 400 * kMs;
    }

    void takesTheStartOnceAndLeavesWhatIsNotDrift() {
        QFETCH(std::int64_t, standstillNs);
        QFETCH(std::int64_t, offsetNs);
        QFETCH(std::int64_t, jitterNs);
        QFETCH(bool, stall);
        QFETCH(bool, lateReports);
        QFETCH(std::int64_t, settledByNs);
        std::mt19937 random(7);
        std::uniform_int_distribution<std::int64_t> jitter(-jitterNs, jitterNs);
        OutputClockFollower follower;
        const Run run = drive(follower, 60000 * kMs, standstillNs, [&](std::int64_t t) {
            std::int64_t skew = offsetNs + jitter(random);
            if (stall && t >= 20000 * kMs && t < 20300 * kMs)
                skew -= 60 * kMs * (t - 20000 * kMs) / (300 * kMs);
            if (lateReports && t > 5000 * kMs && t % (1000 * kMs) == 0)
                skew -= 25 * kMs;
            return skew;
        });
        QVERIFY2(run.settledAtNs >= 0 && run.settledAtNs <= settledByNs, qPrintable(describe(run)));
        QVERIFY2(std::abs(run.startupMoveNs - (offsetNs - standstillNs)) <= jitterNs + kMs,
                 qPrintable(describe(run)));
        QVERIFY2(run.moves == 0, qPrintable(describe(run)));
    }

    // Real drift is followed: the device never gets far from the media clock, and each move is
    // about the tolerance, not a burst of small ones.
    void followsDrift_data() {
        QTest::addColumn<double>("ppm");
        QTest::newRow("device fast, 100 ppm") << 100.0;
        QTest::newRow("device slow, 100 ppm") << -100.0;
        QTest::newRow("device slow, 1000 ppm") << -1000.0;
    }

    void followsDrift() {
        QFETCH(double, ppm);
        std::mt19937 random(11);
        std::uniform_int_distribution<std::int64_t> jitter(-kMs, kMs);
        OutputClockFollower follower;
        const std::int64_t length = 600000 * kMs;
        const Run run = drive(follower, length, 64 * kMs, [&](std::int64_t t) {
            return std::int64_t(double(t) * ppm / 1e6) + jitter(random);
        });
        const double drifted = double(length) * ppm / 1e6;
        QVERIFY2(std::abs(double(run.movedNs) - drifted) < 25 * kMs, qPrintable(describe(run)));
        QVERIFY2(run.worstNs < 30 * kMs, qPrintable(describe(run)));
        QVERIFY2(run.moves <= int(std::abs(drifted) / (20 * kMs)) + 1, qPrintable(describe(run)));
    }

    // A device that lost time for good (it stopped for 50 ms) is brought back in one move, within
    // a few seconds.
    void catchesUpALastingStep() {
        OutputClockFollower follower;
        const Run run = drive(follower, 30000 * kMs, 64 * kMs,
                              [](std::int64_t t) { return t < 10000 * kMs ? 0 : -50 * kMs; });
        QVERIFY2(run.moves == 1 && std::abs(run.movedNs + 50 * kMs) < 3 * kMs,
                 qPrintable(describe(run)));
        QVERIFY2(run.firstMoveAtNs > 10000 * kMs && run.firstMoveAtNs < 14000 * kMs,
                 qPrintable(describe(run)));
    }

    // After a start, new caps, a flush or a device failure the device starts again, at whatever
    // offset it now has.
    void resetStartsAgain() {
        OutputClockFollower follower;
        drive(follower, 10000 * kMs, 64 * kMs, [](std::int64_t) { return 0; });
        QVERIFY(follower.settled());
        follower.reset();
        QVERIFY(!follower.settled());
        const Run run = drive(follower, 10000 * kMs, 300 * kMs, [](std::int64_t) { return 0; });
        QVERIFY2(run.moves == 0 && std::abs(run.startupMoveNs + 300 * kMs) < kMs,
                 qPrintable(describe(run)));
        // Invalid times (the sink's marks of a discontinuity) are not observations.
        QCOMPARE(follower.observe(GST_CLOCK_TIME_NONE, 0), 0);
    }
};

TAVRIN_TEST(TestOutputClockFollower)
#include "tst_output_clock_follower.moc"
