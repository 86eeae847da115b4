/*
 * Drives the controller that runs the PFL reader as a separate process and talks to it through
 * words in the feed's shared block. setDeviceId picks the device, setEnabled(true) starts the
 * program, and the status turns from opening to on once the reader has answered; here the device
 * id also selects how the test reader behaves. Switching off mutes and keeps the program, while a
 * new device or shutdown raises stopRequested and ends it. Progress needs the event loop, so QTRY
 * checks wait for it, and plain QCOMPARE checks right after a call prove what happens within the
 * call itself.
 */
#include "audio_routing/edit_pfl_feed.h"
#include "audio_routing/edit_pfl_output.h"
#include "common/tavrin_test.h"
#include "frame/ui_language_manager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <QScopeGuard>

#include <algorithm>
#include <memory>

#include <signal.h>
#include <unistd.h>

namespace {

QString readerDirectory() {
    return tavrin::test::buildRoot() + QStringLiteral("/tests/pfl-test-reader");
}

// A process that is gone or a zombie no longer holds anything.
bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The program name stands in parentheses and may contain blanks or a ')' itself, so the last
    // one ends it. In "42 (a) b) Z 1" that is index 8, and the state letter follows at 10.
    const int close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

struct Supervised {
    std::shared_ptr<tavrin::EditPflFeed> feed = std::make_shared<tavrin::EditPflFeed>();
    // Declared after feed, because the constructor hands feed to the output, and members are built
    // in this order and destroyed in reverse.
    std::unique_ptr<EditPflOutput> output;
    explicit Supervised(const QString& directory = readerDirectory())
        : output(std::make_unique<EditPflOutput>(feed, nullptr, directory)) {}
    tavrin::pfl::SharedAudio& block() { return *feed->audio(); }
    std::uint32_t generation() { return block().generation.load(); }
    std::uint32_t enabledWord() { return block().enabled.load(); }
};

}  // namespace

class TestEditPflOutput : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void noDeviceStartsNothing();
    void missingProgram();
    void switchOnOffWarm();
    void secondSwitchOnWhileOpening();
    void deviceChangeRestarts();
    void failures_data();
    void failures();
    void lateStopIsKilled();
    void switchOnWhileStoppingRestarts();
    void shutdownDuringOpening();
    void childHoldsOnlyStandardDescriptors();
    void readerDiesWithTheController();

private:
    // Kept for the whole run, since the tests compare English texts.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestEditPflOutput::initTestCase() {
    QVERIFY(QFile::exists(readerDirectory() + QStringLiteral("/tavrin-pfl-output")));
    language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
    QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
}

void TestEditPflOutput::noDeviceStartsNothing() {
    Supervised s;
    QVERIFY(s.feed->available());
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.no_device"));
    QCOMPARE(s.output->statusText(), QStringLiteral("Choose EDIT PFL Output Device in Settings."));
    QVERIFY(!s.output->canEnable());
    QSignalSpy errors(s.output.get(), &EditPflOutput::outputError);
    // Refused without a device: no program, no error signal, and the enabled word stays 0.
    s.output->setEnabled(true);
    QVERIFY(!s.output->enabled());
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.no_device"));
    QCOMPARE(s.output->programProcessId(), 0);
    QCOMPARE(s.enabledWord(), 0u);
    QCOMPARE(errors.count(), 0);
}

void TestEditPflOutput::missingProgram() {
    QTemporaryDir empty;
    Supervised s(empty.path());
    QSignalSpy errors(s.output.get(), &EditPflOutput::outputError);
    s.output->setDeviceId(QStringLiteral("ready"));
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.off"));
    s.output->setEnabled(true);
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.helper_missing"));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).toString(),
             QStringLiteral("The PFL output component could not be found."));
    QVERIFY(!s.output->enabled());
    QCOMPARE(s.output->programProcessId(), 0);
    QVERIFY(s.output->canEnable());
}

void TestEditPflOutput::switchOnOffWarm() {
    Supervised s;
    s.output->setDeviceId(QStringLiteral("ready"));
    s.output->setEnabled(true);
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.opening"));
    // The reader may already have answered; it never starts from anything but "starting".
    const std::uint32_t readerState = s.block().readerState.load();
    QVERIFY2(
        readerState == tavrin::pfl::kReaderStarting || readerState == tavrin::pfl::kReaderReady,
        qPrintable(QString::number(readerState)));
    QVERIFY(!s.output->canEnable());  // in the middle of opening
    QTRY_COMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    QVERIFY(s.output->enabled());
    QCOMPARE(s.enabledWord(), 1u);
    const qint64 pid = s.output->programProcessId();
    QVERIFY(pid > 0);

    // Off mutes and keeps the program with its device.
    const std::uint32_t generation = s.generation();
    s.output->setEnabled(false);
    QCOMPARE(s.enabledWord(), 0u);
    QCOMPARE(s.generation(), generation + 1);
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.off"));
    QVERIFY(!s.output->enabled());
    QVERIFY(s.output->canEnable());
    QCOMPARE(s.block().stopRequested.load(), 0u);

    // On again is immediate, on the same program.
    s.output->setEnabled(true);
    // A plain compare: the status has to be on when setEnabled returns, before the event loop
    // runs.
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    QVERIFY(s.output->enabled());
    QCOMPARE(s.enabledWord(), 1u);
    QCOMPARE(s.output->programProcessId(), pid);
}

void TestEditPflOutput::secondSwitchOnWhileOpening() {
    Supervised s;
    s.output->setDeviceId(QStringLiteral("slow-ready"));
    // Made after setDeviceId, so it counts the changes to opening, to off, and one more when the
    // controller handles the reader's answer. Waiting for that third one matters because
    // readerState can change in shared memory before the controller has reacted.
    QSignalSpy changes(s.output.get(), &EditPflOutput::stateChanged);
    s.output->setEnabled(true);
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.opening"));
    const qint64 pid = s.output->programProcessId();
    // A second switch-on during opening takes the first one back instead of being ignored.
    s.output->setEnabled(true);
    QVERIFY(!s.output->enabled());
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.off"));
    // The program keeps opening and ends up warm but muted.
    QTRY_VERIFY(s.block().readerState.load() == tavrin::pfl::kReaderReady && changes.count() >= 3);
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.off"));
    QCOMPARE(s.enabledWord(), 0u);
    QCOMPARE(s.output->programProcessId(), pid);
    s.output->setEnabled(true);
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    QVERIFY(s.output->enabled());
    QCOMPARE(s.enabledWord(), 1u);
}

void TestEditPflOutput::deviceChangeRestarts() {
    Supervised s;
    s.output->setDeviceId(QStringLiteral("ready:1"));
    s.output->setEnabled(true);
    QTRY_COMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    const qint64 first = s.output->programProcessId();

    QSignalSpy changes(s.output.get(), &EditPflOutput::stateChanged);
    s.output->setDeviceId(QStringLiteral("ready:1"));  // the same id: nothing
    QCOMPARE(changes.count(), 0);

    QList<QByteArray> statuses;
    connect(s.output.get(), &EditPflOutput::stateChanged, this,
            [&] { statuses << s.output->statusId(); });
    s.output->setDeviceId(QStringLiteral("ready:2"));
    // The stop request and the mute happen inside setDeviceId; the old program ends later, during
    // the wait below.
    QCOMPARE(s.block().stopRequested.load(), 1u);
    QCOMPARE(s.enabledWord(), 0u);
    QVERIFY(!s.output->enabled());
    QTRY_VERIFY(s.output->programProcessId() != first && s.output->programProcessId() != 0);
    // The old process must be gone by the time the new one has an id, because both use the same
    // block.
    QVERIFY(processGone(first));
    QCOMPARE(s.output->deviceId(), QStringLiteral("ready:2"));
    QTRY_COMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    // Cleared for the new program, which would otherwise find the request meant for the old one.
    QCOMPARE(s.block().stopRequested.load(), 0u);
    QCOMPARE(statuses, (QList<QByteArray>{"edit.pfl.off", "edit.pfl.opening", "edit.pfl.on"}));
    // The lambda refers to the local list, which is destroyed before s, so the connection must not
    // outlive this test's use of it.
    s.output->disconnect(this);

    // No device: the program ends and PFL is off for good.
    const qint64 second = s.output->programProcessId();
    s.output->setDeviceId(QString());
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.no_device"));
    QTRY_COMPARE(s.output->programProcessId(), 0);
    QVERIFY(processGone(second));
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.no_device"));
    QVERIFY(!s.output->canEnable());
}

// notBeforeMs is the least time that must pass before the error, so a controller that gives up too
// early fails the row.
void TestEditPflOutput::failures_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<qint64>("notBeforeMs");
    QTest::newRow("failure reported") << "fail" << qint64(0);
    QTest::newRow("ready without heartbeat") << "no-heartbeat" << qint64(2000);
    QTest::newRow("never ready") << "never-ready" << qint64(5000);
    QTest::newRow("unexpected end") << "exits" << qint64(300);
}

void TestEditPflOutput::failures() {
    QFETCH(QString, device);
    QFETCH(qint64, notBeforeMs);
    Supervised s;
    s.output->setDeviceId(device);
    QSignalSpy errors(s.output.get(), &EditPflOutput::outputError);
    QElapsedTimer clock;
    clock.start();
    s.output->setEnabled(true);
    // The never-ready row needs at least 5,000 ms, which is the default limit of QTRY_COMPARE,
    // hence the longer wait.
    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 10'000);
    QVERIFY2(clock.elapsed() >= notBeforeMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(errors.at(0).at(0).toString(),
             QStringLiteral("PFL output is unavailable. Check the selected device, then turn PFL "
                            "on again."));
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.failed"));
    QVERIFY(!s.output->enabled());
    QCOMPARE(s.enabledWord(), 0u);
    // The program is asked to stop (or is already gone) and ends.
    QTRY_COMPARE(s.output->programProcessId(), 0);
    // The end of the program comes after the failure and must neither replace the status nor raise
    // a second error.
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.failed"));
    QCOMPARE(errors.count(), 1);
    QVERIFY(s.output->canEnable());  // the operator may retry
}

void TestEditPflOutput::lateStopIsKilled() {
    Supervised s;
    s.output->setDeviceId(QStringLiteral("ignores-stop"));
    s.output->setEnabled(true);
    QTRY_COMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    const qint64 pid = s.output->programProcessId();
    QElapsedTimer clock;
    clock.start();
    s.output->setDeviceId(QString());
    QCOMPARE(s.block().stopRequested.load(), 1u);
    QTRY_COMPARE_WITH_TIMEOUT(s.output->programProcessId(), 0, 5000);
    // The program has at least 1,500 ms to stop by itself before it is killed.
    QVERIFY2(clock.elapsed() >= 1500, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(processGone(pid));
}

void TestEditPflOutput::switchOnWhileStoppingRestarts() {
    Supervised s;
    s.output->setDeviceId(QStringLiteral("ignores-stop"));
    s.output->setEnabled(true);
    QTRY_COMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    const qint64 first = s.output->programProcessId();
    s.output->setDeviceId(QStringLiteral("ready"));  // stops the deaf one, with a restart
    // PFL goes off while the old program is still ending; the status then reads no_device although
    // a device id is set.
    s.output->setEnabled(false);
    QCOMPARE(s.output->statusId(), QByteArray("edit.pfl.no_device"));  // the stop is pending
    s.output->setEnabled(true);
    // The old program ignores the request, so its grace period of at least 1,500 ms comes first,
    // then the opening of the new one; 8,000 ms covers both.
    QTRY_COMPARE_WITH_TIMEOUT(s.output->statusId(), QByteArray("edit.pfl.on"), 8000);
    QVERIFY(s.output->programProcessId() != first);
    QVERIFY(processGone(first));
}

void TestEditPflOutput::shutdownDuringOpening() {
    Supervised s;
    s.output->setDeviceId(QStringLiteral("never-ready"));
    s.output->setEnabled(true);
    QTRY_VERIFY(s.output->programProcessId() != 0);
    const qint64 pid = s.output->programProcessId();
    // Made after opening, so both spies start at 0 and must stay there: shutdown and the calls
    // after it emit nothing.
    QSignalSpy changes(s.output.get(), &EditPflOutput::stateChanged);
    QSignalSpy errors(s.output.get(), &EditPflOutput::outputError);
    const std::uint32_t generation = s.generation();
    s.output->shutdown();
    // The words are set by the time shutdown returns; the end of the process may come later, hence
    // the wait on shutdownComplete.
    QCOMPARE(s.block().stopRequested.load(), 1u);
    QCOMPARE(s.enabledWord(), 0u);
    QVERIFY(s.generation() > generation);
    QTRY_VERIFY(s.output->shutdownComplete());
    QVERIFY(processGone(pid));
    s.output->setDeviceId(QStringLiteral("ready"));
    s.output->setEnabled(true);
    QCOMPARE(s.output->programProcessId(), 0);
    QVERIFY(!s.output->canEnable());
    QCOMPARE(changes.count(), 0);
    QCOMPARE(errors.count(), 0);
}

void TestEditPflOutput::childHoldsOnlyStandardDescriptors() {
    QTemporaryDir reports;
    // Set before the start, because the reader inherits the environment of this process.
    qputenv("TAVRIN_TEST_READER_REPORT", reports.path().toLocal8Bit());
    // A descriptor the controller holds open without close-on-exec must not reach the program.
    QFile held(reports.filePath(QStringLiteral("held-open")));
    QVERIFY(held.open(QIODevice::WriteOnly));
    const int inheritable = ::dup(held.handle());
    // dup returns a copy without close-on-exec, so a plain fork and exec would pass it on; above
    // 2, it would show as an additional line in the report.
    QVERIFY(inheritable > 2);
    const auto closeInheritable = qScopeGuard([inheritable] { ::close(inheritable); });
    Supervised s;
    s.output->setDeviceId(QStringLiteral("ready"));
    s.output->setEnabled(true);
    QTRY_COMPARE(s.output->statusId(), QByteArray("edit.pfl.on"));
    const qint64 pid = s.output->programProcessId();
    qunsetenv("TAVRIN_TEST_READER_REPORT");
    QFile report(reports.filePath(QStringLiteral("%1.txt").arg(pid)));
    QVERIFY(report.open(QIODevice::ReadOnly));
    QList<QByteArray> lines = report.readAll().trimmed().split('\n');
    QCOMPARE(lines.takeFirst(), QByteArray("ready"));
    // The listing order is not fixed; sorting as text is enough for the three single digits
    // expected.
    std::sort(lines.begin(), lines.end());
    QCOMPARE(lines, (QList<QByteArray>{"0", "1", "2"}));
}

void TestEditPflOutput::readerDiesWithTheController() {
    QProcess standIn;
    standIn.start(tavrin::test::buildRoot() + QStringLiteral("/tests/pfl_output_stand_in"),
                  {readerDirectory(), QStringLiteral("ready")});
    QByteArray out;
    // Output can arrive in pieces, so reading goes on until the line is complete.
    while (!out.contains('\n')) {
        QVERIFY2(standIn.waitForReadyRead(10'000), standIn.readAllStandardError().constData());
        out += standIn.readAllStandardOutput();
    }
    QVERIFY2(out.startsWith("reader "), out.constData());
    const qint64 reader = out.mid(7).trimmed().toLongLong();
    QVERIFY(reader > 0);
    // Proves that the reader was alive, or the last check would pass for a wrong reason.
    QVERIFY(!processGone(reader));
    ::kill(static_cast<pid_t>(standIn.processId()), SIGKILL);
    QVERIFY(standIn.waitForFinished(5000));
    QTRY_VERIFY(processGone(reader));
}

TAVRIN_TEST(TestEditPflOutput)
#include "tst_edit_pfl_output.moc"
