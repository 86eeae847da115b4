/*
 * Runs the PFL output program as a separate process and judges it by its exit code, its output,
 * the shared block and the sound recorded from sink monitors. A playing test starts the recorder,
 * then the program, waits for readiness, enables the output and only then writes packets. Tests
 * that leave the server intact use the shared PulseAudio daemon and are skipped without it; those
 * that unload sinks, move the default or stop the daemon start one of their own.
 */
#include "audio_fixture.h"
#include "common/tavrin_test.h"
#include "platform/processes/child_start.h"
#include "platform/processes/process_list.h"

#include <QDeadlineTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QScopeGuard>

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>

using namespace audiotest;
namespace pfl = tavrin::pfl;

namespace {

// Both codes are compared with the block's readerError; the first also appears in decimal in the
// program's error line.
constexpr std::uint32_t kBadDevice = 560'227'702;  // '!dev'
constexpr std::uint32_t kWatchdog = 0x77686174;    // 'what'
constexpr float kAmplitude = 0.5f;

// The module that owns a sink, -1 when there is none.
int sinkModule(const QString& server, const QString& sink) {
    QByteArray json;
    // A failed pactl call gives -1 as well, so a caller cannot tell it from a missing sink.
    if (!pactl(server,
               {QStringLiteral("--format=json"), QStringLiteral("list"), QStringLiteral("sinks")},
               &json))
        return -1;
    // Output that is no JSON array becomes an empty array here, and the result is -1.
    for (const QJsonValue& value : QJsonDocument::fromJson(json).array()) {
        const QJsonObject object = value.toObject();
        if (object.value(QStringLiteral("name")).toString() == sink)
            return object.value(QStringLiteral("owner_module")).toInt(-1);
    }
    return -1;
}

// The longest run of frames quieter than `threshold` between `from` and `to`: its start and
// length.
std::pair<int, int> longestQuiet(const std::vector<float>& samples, int from, int to,
                                 float threshold) {
    // Returned as it is, start -1 and length 0, when no frame is quiet.
    std::pair<int, int> best{-1, 0};
    int start = -1;
    // Runs one step past the last frame, so that a run reaching the end is closed too: with from
    // 0, to 5 and frames 3 and 4 quiet, k = 5 records {3, 2}. The test k < to comes first and
    // keeps samples[to] from being read. The range itself is not clipped, so it must lie inside
    // the samples.
    for (int k = from; k <= to; ++k) {
        const bool quiet = k < to && std::fabs(samples[k]) < threshold;
        if (quiet && start < 0)
            start = k;
        if (!quiet && start >= 0) {
            // Of two runs equally long, the earlier one is kept.
            if (k - start > best.second)
                best = {start, k - start};
            start = -1;
        }
    }
    return best;
}

// Largest absolute sample in [from, to). The range is clipped to the recording, and an empty one
// gives 0.
float peak(const std::vector<float>& samples, int from, int to) {
    float result = 0;
    for (int k = std::max(from, 0); k < std::min(to, int(samples.size())); ++k)
        result = std::max(result, std::fabs(samples[k]));
    return result;
}

}  // namespace

// Qt Test runs a slot once for each row that the slot of the same name ending in _data adds.
class TestPflOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void refusesArgumentsAndBlocks_data();
    void refusesArgumentsAndBlocks();
    void playsStampedSineOnItsSinkOnly();
    void stopBeforeFirstCallbackEndsQuietly();
    void setUpFailures_data();
    void setUpFailures();
    void deviceLossFails_data();
    void deviceLossFails();
    void stalledServerTripsWatchdog_data();
    void stalledServerTripsWatchdog();
    void controllerDeathEndsProgram_data();
    void controllerDeathEndsProgram();
};

void TestPflOutput::refusesArgumentsAndBlocks_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("descriptor");  // "block", "closed" or "pipe"
    QTest::addColumn<int>("blockBytes");
    QTest::addColumn<int>("version");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorLine");

    // Placeholders: the test puts in its own process id, which is the program's parent, for $pid,
    // and that id plus one for $other.
    const QString pid = QStringLiteral("$pid");
    const QString sink = QStringLiteral("tavrin_test_a");
    const int size = 247'040;
    // The defaults describe a good block of the right size and version, so a row names only what
    // differs.
    auto row = [&](const char* name, QStringList arguments, int exitCode, int blockBytes = 247'040,
                   int version = 1, const QString& descriptor = QStringLiteral("block"),
                   const QString& errorLine = {}) {
        // The values must follow the order in which the columns were added, which is not the order
        // of the lambda's parameters.
        QTest::newRow(name) << arguments << descriptor << blockBytes << version << exitCode
                            << errorLine;
    };
    // The rows are grouped by exit code: 2 for the number and form of the arguments, 3 for a
    // descriptor or process id that is not accepted, 4 for what lies behind descriptor 0, and 5
    // for the block's version.
    row("no arguments", {}, 2);
    row("two arguments", {QStringLiteral("fd:0"), sink}, 2);
    row("four arguments", {QStringLiteral("fd:0"), sink, pid, QStringLiteral("x")}, 2);
    row("no fd: prefix", {QStringLiteral("0"), sink, pid}, 2);
    row("prefix in capitals", {QStringLiteral("FD:0"), sink, pid}, 2);
    row("empty device", {QStringLiteral("fd:0"), QString(), pid}, 2);
    row("descriptor 3", {QStringLiteral("fd:3"), sink, pid}, 3);
    row("descriptor not a number", {QStringLiteral("fd:x"), sink, pid}, 3);
    row("descriptor missing", {QStringLiteral("fd:"), sink, pid}, 3);
    // 2^32 cut to 32 bits would be 0, the accepted descriptor, so this row tells a range check
    // from a silent wrap.
    row("descriptor beyond 32 bits", {QStringLiteral("fd:4294967296"), sink, pid}, 3);
    // The value equals 0; the sign alone is the reason to refuse it. The row with a plus before
    // the process id works the same way.
    row("descriptor with a sign", {QStringLiteral("fd:-0"), sink, pid}, 3);
    row("process id not a number", {QStringLiteral("fd:0"), sink, QStringLiteral("12a")}, 3);
    row("process id 1", {QStringLiteral("fd:0"), sink, QStringLiteral("1")}, 3);
    row("process id with a sign", {QStringLiteral("fd:0"), sink, QStringLiteral("+") + pid}, 3);
    row("process id not the parent", {QStringLiteral("fd:0"), sink, QStringLiteral("$other")}, 3);
    row("247,039 bytes", {QStringLiteral("fd:0"), sink, pid}, 4, size - 1, 1,
        QStringLiteral("block"),
        QStringLiteral("PFL shared mapping size=247039 expected=247040 owner=%1").arg(geteuid()));
    // The block is created but not handed over; descriptor 0 stays the pipe QProcess makes for
    // standard input, whose size is reported as 0.
    row("a pipe instead of a block", {QStringLiteral("fd:0"), sink, pid}, 4, size, 1,
        QStringLiteral("pipe"), QStringLiteral("PFL shared mapping size=0 expected=247040"));
    row("descriptor 0 closed", {QStringLiteral("fd:0"), sink, pid}, 4, size, 1,
        QStringLiteral("closed"), QStringLiteral("PFL shared descriptor: Bad file descriptor"));
    row("owned by another user", {QStringLiteral("fd:0"), sink, pid}, 4, size, 1,
        QStringLiteral("other-owner"),
        QStringLiteral("PFL shared mapping size=247040 expected=247040 owner=%1")
            .arg(geteuid() + 1));
    row("version 2", {QStringLiteral("fd:0"), sink, pid}, 5, size, 2);
    row("version 0", {QStringLiteral("fd:0"), sink, pid}, 5, size, 0);
}

void TestPflOutput::refusesArgumentsAndBlocks() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, descriptor);
    QFETCH(int, blockBytes);
    QFETCH(int, version);
    QFETCH(int, exitCode);
    QFETCH(QString, errorLine);

    for (QString& argument : arguments) {
        argument.replace(QStringLiteral("$pid"), QString::number(getpid()));
        argument.replace(QStringLiteral("$other"), QString::number(getpid() + 1));
    }
    const int block = memfd_create("pfl-test-block", MFD_CLOEXEC);
    QVERIFY(block >= 0);
    QCOMPARE(ftruncate(block, blockBytes), 0);
    const std::uint32_t word = std::uint32_t(version);
    // The version is the block's first 32-bit word. ftruncate filled the memory with zeros, so all
    // the rest stays 0.
    QCOMPARE(pwrite(block, &word, sizeof word, 0), ssize_t(sizeof word));

    if (descriptor == QLatin1String("other-owner")) {
        if (geteuid() != 0)
            QSKIP("handing the block to another user needs root");
        // A group of -1 leaves the group unchanged; only the owner moves to the next user id,
        // which the expected error line names.
        QCOMPARE(fchown(block, geteuid() + 1, uid_t(-1)), 0);
    }
    QProcess program;
    // "block" and "other-owner" place the memory on the program's descriptor 0. For "closed" the
    // modifier runs in the child just before the program is executed and closes descriptor 0
    // there, not in this process. "pipe" needs no step of its own.
    if (descriptor != QLatin1String("closed") && descriptor != QLatin1String("pipe"))
        tavrin::platform::prepareChildProcess(program, {block});
    else if (descriptor == QLatin1String("closed"))
        program.setChildProcessModifier([] { close(0); });
    program.start(pflProgram(), arguments);
    QVERIFY(program.waitForFinished(10'000));
    close(block);
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), exitCode);
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    // With no line expected, standard error must stay empty. Otherwise only its start is compared,
    // so a row may leave out the end of the line, as the pipe row does with the owner.
    const QString standardError = QString::fromUtf8(program.readAllStandardError());
    if (errorLine.isEmpty())
        QCOMPARE(standardError, QString());
    else
        QVERIFY2(standardError.startsWith(errorLine), qPrintable(standardError));
}

// Records both sinks while the program plays on A, then measures A for frequency, level and the
// shape of the hole, and B for the absence of the tone.
void TestPflOutput::playsStampedSineOnItsSinkOnly() {
    if (!SharedPulse::running())
        QSKIP("needs the test command's PulseAudio daemon");
    const QString server = SharedPulse::server();
    MonitorRecorder onA;
    MonitorRecorder onB;
    QVERIFY(onA.start(server, SharedPulse::sinkA()));
    QVERIFY(onB.start(server, SharedPulse::sinkB()));
    // Both recordings must be running before the program starts, or the beginning of the sound
    // could be missed.
    QVERIFY(onA.waitForData());
    QVERIFY(onB.waitForData());

    PflRun run;
    run.feed().setPlaying(true);
    run.start(SharedPulse::sinkA(), server);
    QVERIFY2(run.waitReady(), run.standardError().constData());
    // The ready line has to open the output; its uid is the sink's name and its device the sink's
    // index on the server.
    const QRegularExpression ready(
        QStringLiteral("^PFL_COREAUDIO ready uid=(\\S+) device=(\\d+) rate=48000 channels=2\n"));
    const QRegularExpressionMatch line = ready.match(QString::fromUtf8(run.standardOutput()));
    QVERIFY2(line.hasMatch(), run.standardOutput().constData());
    QCOMPARE(line.captured(1), SharedPulse::sinkA());
    QCOMPARE(line.captured(2).toInt(), sinkIndex(server, SharedPulse::sinkA()));
    QCOMPARE(run.block().readerState.load(), pfl::kReaderReady);

    // About 2 s of stamped sine with a 50 ms hole after the first second.
    run.enable();
    // 200 packets for about 2 s make 10 ms a packet, so the hole begins after 100 packets and
    // lasts 5.
    SineWriter writer(run.feed(), 997, kAmplitude, 100, 5);
    writer.start();
    QTRY_VERIFY_WITH_TIMEOUT(writer.packetsWritten() >= 200, 20'000);
    writer.stop();
    // Everything written has been taken and has had time to reach the sink.
    const std::int64_t lastDue = writer.lastDueNs();
    QTRY_VERIFY_WITH_TIMEOUT(run.block().readIndex.load() == run.block().writeIndex.load(), 5'000);
    // The heartbeat is the time of the latest callback. Waiting for one at least 150 ms after the
    // last packet's end leaves time for the delay between a packet's stamp and its sound.
    QTRY_VERIFY_WITH_TIMEOUT(
        run.block().heartbeatNs.load() > lastDue + pfl::kPacketDurationNs + 150'000'000, 5'000);

    run.block().stopRequested.store(1);
    QVERIFY(run.program().waitForFinished(5'000));
    QCOMPARE(run.program().exitCode(), 0);
    QCOMPARE(run.block().readerState.load(), pfl::kReaderIdle);
    QCOMPARE(run.block().enabled.load(), 0u);
    QVERIFY(run.standardOutput().contains("PFL_COREAUDIO callbacks="));
    QCOMPARE(run.standardError(), QByteArray());

    const std::vector<float> a = onA.finish();
    const std::vector<float> b = onB.finish();
    // More than a second of recording is required first, since an empty one would hold no tone
    // either.
    QVERIFY2(b.size() > 48'000, qPrintable(QString::number(b.size())));
    QVERIFY2(toneLevel(b, 997) < 1e-3, qPrintable(QString::number(toneLevel(b, 997))));

    const int first = firstAbove(a, 0.01f);
    const int last = lastAbove(a, 0.01f);
    // 96,000 frames are 2 s at 48,000 a second.
    QVERIFY2(first >= 0 && last - first > 96'000,
             qPrintable(QStringLiteral("%1 %2").arg(first).arg(last)));
    // Starts 300 ms in, past the fade-in, and lasts 500 ms, so it ends at 800 ms, before the hole.
    const Measurement steady = measure(a, first + 14'400, 24'000);
    // A sine's RMS is its peak divided by the root of 2: 0.5 gives about 0.354, or -9.03 dB.
    const double writtenDb = 20 * std::log10(kAmplitude / std::sqrt(2.0));
    QVERIFY2(std::fabs(steady.frequency - 997) <= 5, qPrintable(QString::number(steady.frequency)));
    QVERIFY2(std::fabs(steady.rmsDb - writtenDb) <= 0.5, qPrintable(QString::number(steady.rmsDb)));

    // The hole: silence of about 50 ms less the fades, entered and left through a 5 ms fade,
    // never through a step larger than the sine's own.
    const auto [gapStart, gapLength] = longestQuiet(a, first, last, 1e-4f);
    // At 48 frames a millisecond the bounds are 1,680 and 2,640 frames. The hole's 2,400 less a
    // fade-out of 240 leave about 2,160.
    QVERIFY2(gapLength >= 35 * 48 && gapLength <= 55 * 48, qPrintable(QString::number(gapLength)));
    // The silence must come after about 0.83 s of sound, which rules out a dropout near the start.
    QVERIFY(gapStart > first + 40'000);
    // This window ends 300 frames before the silence, ahead of the 240-frame fade, so the sine is
    // still at full level. Its 180 frames span more than three periods of 997 Hz, enough to
    // contain a peak.
    QVERIFY(peak(a, gapStart - 480, gapStart - 300) > 0.4f);
    // In the last 48 of the fade's 240 frames the gain is at most 48/240, so a peak of 0.5 shrinks
    // to 0.1 or less. The fade-in is checked as its mirror image.
    QVERIFY2(peak(a, gapStart - 48, gapStart) < 0.12f,
             qPrintable(QString::number(peak(a, gapStart - 48, gapStart))));
    QVERIFY(peak(a, gapStart + gapLength, gapStart + gapLength + 48) < 0.12f);
    QVERIFY(peak(a, gapStart + gapLength + 300, gapStart + gapLength + 480) > 0.4f);
    // The steepest change between neighbouring samples of the sine, at its zero crossing: about
    // 0.065.
    const float sineStep = float(kAmplitude * 2 * M_PI * 997 / 48'000);
    float largestStep = 0;
    // Looks 20 ms to either side of the silence; the clipping keeps both k and k - 1 within the
    // sound.
    for (int k = std::max(first + 1, gapStart - 960);
         k <= std::min(last, gapStart + gapLength + 960); ++k)
        largestStep = std::max(largestStep, std::fabs(a[k] - a[k - 1]));
    // A fade can add up to 0.5 / 240 a frame to the sine's own step. With 5 % of slack the limit
    // is about 0.071, far below the jump of a sine cut off near its peak.
    QVERIFY2(largestStep <= sineStep * 1.05f + kAmplitude / 240,
             qPrintable(QString::number(largestStep)));
}

void TestPflOutput::stopBeforeFirstCallbackEndsQuietly() {
    if (!SharedPulse::running())
        QSKIP("needs the test command's PulseAudio daemon");
    PflRun run;
    run.start(SharedPulse::sinkA(), SharedPulse::server(), true);
    QVERIFY(run.program().waitForFinished(10'000));
    QCOMPARE(run.program().exitCode(), 0);
    QVERIFY2(!run.standardOutput().contains("ready"), run.standardOutput().constData());
    QCOMPARE(run.standardError(), QByteArray());
    QCOMPARE(run.block().readerState.load(), pfl::kReaderIdle);
    // Still 0, so no callback ever ran.
    QCOMPARE(run.block().heartbeatNs.load(), std::int64_t(0));
}

void TestPflOutput::setUpFailures_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<bool>("noServer");
    // 64 bits wide, to hold both the positive device code and the negative PulseAudio error.
    QTest::addColumn<qint64>("status");
    QTest::newRow("no such sink") << "tavrin_no_such_sink" << false << qint64(kBadDevice);
    QTest::newRow("a monitor source is no sink")
        << "tavrin_test_a.monitor" << false << qint64(kBadDevice);
    // The negative PulseAudio error: connection refused.
    QTest::newRow("no server") << "tavrin_test_a" << true << qint64(-6);
}

void TestPflOutput::setUpFailures() {
    QFETCH(QString, device);
    QFETCH(bool, noServer);
    QFETCH(qint64, status);
    // Stays unstarted in the row without a server, where the program gets a socket path that does
    // not exist.
    OwnPulse pulse;
    if (!noServer)
        QVERIFY(pulse.start());
    PflRun run;
    run.start(device, noServer ? QStringLiteral("unix:/nonexistent/native") : pulse.server());
    QVERIFY(run.program().waitForFinished(10'000));
    QCOMPARE(run.program().exitCode(), 6);
    // The block holds the status as unsigned and the error line prints it signed: -6 is
    // 4,294,967,290 here and "-6" in the text.
    QCOMPARE(run.block().readerError.load(), std::uint32_t(status));
    QCOMPARE(run.block().readerState.load(), pfl::kReaderFailed);
    QCOMPARE(run.standardOutput(), QByteArray());
    QCOMPARE(run.standardError(),
             QStringLiteral("PFL_COREAUDIO failed status=%1\n").arg(std::int32_t(status)).toUtf8());
}

void TestPflOutput::deviceLossFails_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("change");
    QTest::newRow("sink unloaded") << "tavrin_test_a"
                                   << "unload";
    // The ready line must name tavrin_test_a for this device too. Moving the default away then
    // counts as a loss, although the sink itself still exists.
    QTest::newRow("default sink changes") << "@system-default"
                                          << "default";
    QTest::newRow("default sink unloaded") << "@system-default"
                                           << "unload";
    // Unloads tavrin_test_b, which the program does not play on; in this row alone it must keep
    // running.
    QTest::newRow("another sink becomes default") << "tavrin_test_a"
                                                  << "unload-b";
}

void TestPflOutput::deviceLossFails() {
    QFETCH(QString, device);
    QFETCH(QString, change);
    OwnPulse pulse;
    QVERIFY(pulse.start());
    MonitorRecorder recorder;
    QVERIFY(recorder.start(pulse.server(), QStringLiteral("tavrin_test_a")));
    QVERIFY(recorder.waitForData());
    PflRun run;
    run.feed().setPlaying(true);
    run.start(device, pulse.server());
    QVERIFY2(run.waitReady(), run.standardError().constData());
    QVERIFY(run.standardOutput().contains("uid=tavrin_test_a "));
    run.enable();
    SineWriter writer(run.feed(), 997, kAmplitude);
    writer.start();
    // Packets must be flowing before the change, so that the loss strikes during playback.
    QTRY_VERIFY(writer.packetsWritten() >= 10);

    if (change == QLatin1String("unload-b")) {
        // A change elsewhere on the server is not a failure of this sink; the program must
        // still be playing after the next check has answered.
        QVERIFY(pulse.pactl(
            {QStringLiteral("unload-module"),
             QString::number(sinkModule(pulse.server(), QStringLiteral("tavrin_test_b")))}));
        const std::int64_t after = tavrin::EditPflFeed::nowNs();
        // Heartbeat and nowNs are compared as times of one clock: a callback more than 400 ms
        // after the unload shows that playback went on.
        QTRY_VERIFY(run.block().heartbeatNs.load() > after + 400'000'000);
        QCOMPARE(run.program().state(), QProcess::Running);
        QCOMPARE(run.block().readerState.load(), pfl::kReaderReady);
        return;
    }
    if (change == QLatin1String("unload")) {
        const int module = sinkModule(pulse.server(), QStringLiteral("tavrin_test_a"));
        // Stops here on -1, before that value could be passed to pactl as a module number.
        QVERIFY(module >= 0);
        QVERIFY(pulse.pactl({QStringLiteral("unload-module"), QString::number(module)}));
    } else {
        QVERIFY(pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("tavrin_test_b")}));
    }
    QVERIFY(run.program().waitForFinished(5'000));
    QCOMPARE(run.program().exitCode(), 6);
    QCOMPARE(run.block().readerError.load(), kBadDevice);
    QCOMPARE(run.block().readerState.load(), pfl::kReaderFailed);
    // Other lines may stand beside this one, unlike in setUpFailures, where standard error must
    // match exactly.
    QVERIFY2(run.standardError().contains("PFL_COREAUDIO failed status=560227702\n"),
             run.standardError().constData());
}

void TestPflOutput::stalledServerTripsWatchdog_data() {
    QTest::addColumn<bool>("beforeReady");
    QTest::newRow("server stops while playing") << false;
    QTest::newRow("server stopped before the start") << true;
}

// Covers two time limits that end in the same error: 5 s to become ready, and 2 s without a
// callback once playing.
void TestPflOutput::stalledServerTripsWatchdog() {
    QFETCH(bool, beforeReady);
    OwnPulse pulse;
    QVERIFY(pulse.start());
    MonitorRecorder recorder;
    QVERIFY(recorder.start(pulse.server(), QStringLiteral("tavrin_test_a")));
    QVERIFY(recorder.waitForData());
    PflRun run;
    std::int64_t startedNs = 0;
    if (beforeReady) {
        // The server accepts the connection and never answers: no readiness within 5 s.
        pulse.stopDaemon();
        startedNs = tavrin::EditPflFeed::nowNs();
        run.start(QStringLiteral("tavrin_test_a"), pulse.server());
    } else {
        run.start(QStringLiteral("tavrin_test_a"), pulse.server());
        QVERIFY2(run.waitReady(), run.standardError().constData());
        const std::int64_t readyNs = tavrin::EditPflFeed::nowNs();
        // Waits until callbacks are under way, so that the limit under test is the one on their
        // silence, not the one on start-up.
        QTRY_VERIFY_WITH_TIMEOUT(run.block().heartbeatNs.load() > readyNs + 100'000'000, 5'000);
        pulse.stopDaemon();
    }
    // 15 s leaves room for the longer of the two limits.
    QVERIFY(run.program().waitForFinished(15'000));
    // Taken before the daemon resumes, so that nothing after the program's end counts towards the
    // measured time.
    const std::int64_t endedNs = tavrin::EditPflFeed::nowNs();
    // Comes before the comparisons, because a failing one returns from the function at once and
    // would skip this call.
    pulse.continueDaemon();
    QCOMPARE(run.program().exitCode(), 6);
    QCOMPARE(run.block().readerError.load(), kWatchdog);
    QCOMPARE(run.block().readerState.load(), pfl::kReaderFailed);
    // Binds only the row stopped before the start, where no ready line may appear; in the other
    // row the condition holds either way.
    QVERIFY(!run.standardOutput().contains("ready") || !beforeReady);
    if (beforeReady) {
        QVERIFY2(endedNs - startedNs > 5'000'000'000,
                 qPrintable(QString::number(endedNs - startedNs)));
    } else {
        // The watchdog fired only once the last callback was 2 s old.
        const std::int64_t silentNs = endedNs - run.block().heartbeatNs.load();
        // The block outlives the program, so the heartbeat still shows its last callback.
        QVERIFY2(silentNs > 2'000'000'000, qPrintable(QString::number(silentNs)));
    }
}

void TestPflOutput::controllerDeathEndsProgram_data() {
    QTest::addColumn<QString>("mode");
    QTest::newRow("death signal") << "death-signal";
    QTest::newRow("watchdog, no death signal") << "watchdog";
}

// Starts a helper that runs the program as its own child, kills the helper, and reads from the
// wait status how the program ended. The mode is handed to the helper and also selects the ending
// expected below.
void TestPflOutput::controllerDeathEndsProgram() {
    QFETCH(QString, mode);
    if (!SharedPulse::running())
        QSKIP("needs the test command's PulseAudio daemon");
    MonitorRecorder recorder;
    QVERIFY(recorder.start(SharedPulse::server(), SharedPulse::sinkA()));
    QVERIFY(recorder.waitForData());
    // The program is handed to this process when its controller dies, so how it ended shows:
    // killed by the death signal, or ended by its own watch of its parent.
    QCOMPARE(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // A failing check returns early; the guard undoes the setting on that path as well.
    const auto noLongerReaper = qScopeGuard([] { prctl(PR_SET_CHILD_SUBREAPER, 0); });
    QProcess controller;
    // The helper's errors go straight to the test's own, while its standard output is kept for the
    // line with the process id.
    controller.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    controller.start(tavrin::test::buildRoot() + QStringLiteral("/tests/pfl_test_writer"),
                     {mode, SharedPulse::sinkA()});
    QByteArray out;
    // The line may arrive in pieces, so reading goes on until its end; the 10 s limit applies to
    // each wait.
    while (!out.contains('\n')) {
        QVERIFY2(controller.waitForReadyRead(10'000), out.constData());
        out += controller.readAllStandardOutput();
    }
    QVERIFY2(out.startsWith("pid "), out.constData());
    // Drops the four characters "pid ": "pid 1234" with its newline gives 1234.
    const qint64 program = out.mid(4).trimmed().toLongLong();
    // Text that is no number gives 0, which waitpid would take as any child of the process group;
    // 1 is the init process.
    QVERIFY(program > 1);
    // The program must be alive just before the kill, or an earlier end could pass for a result of
    // it.
    QVERIFY(tavrin::platform::processRunning(program));

    // SIGKILL cannot be caught, so the controller has no chance to stop the program in an orderly
    // way.
    controller.kill();
    QVERIFY(controller.waitForFinished());
    int status = 0;
    const QDeadlineTimer limit(10'000);
    pid_t ended = 0;
    // waitpid gives 0 while the program is a child of this process and still runs; that and -1
    // both lead to another try after 1 ms, until the limit.
    while (ended != pid_t(program) && !limit.hasExpired()) {
        // Not this process's child until the controller is gone: -1 until then.
        ended = waitpid(pid_t(program), &status, WNOHANG);
        if (ended != pid_t(program))
            usleep(1'000);
    }
    // After a timeout this fails, so the status is read only once waitpid has filled it.
    QCOMPARE(ended, pid_t(program));
    // The death signal must be SIGKILL. In the other mode the program has to leave with code 0,
    // not with the 6 of a stalled server.
    if (mode == QLatin1String("death-signal"))
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL,
                 qPrintable(QString::number(status)));
    else
        QVERIFY2(WIFEXITED(status) && WEXITSTATUS(status) == 0,
                 qPrintable(QString::number(status)));
}

TAVRIN_TEST(TestPflOutput)
#include "tst_pfl_output.moc"
