/*
 * Runs the audio output coordinator with the real EDIT PFL supervisor, device monitor and helper
 * programs on a private PulseAudio daemon; only the program output and the messages are fakes. An
 * operator request goes from the deck's signal to the coordinator, which has the devices listed
 * again before it switches PFL on or asks a question. EndToEnd::start() must succeed before
 * anything else is used, and steps that lead to a new listing are followed by evaluated(), which
 * waits for it. Results are read from the recorded sinks, the process ids, the saved settings and
 * the messages.
 */
#include "audio_fixture.h"
#include "audio_routing/audio_output_choice.h"
#include "audio_routing/audio_output_coordinator.h"
#include "audio_routing/audio_output_device_monitor.h"
#include "audio_routing/edit_pfl_feed.h"
#include "audio_routing/edit_pfl_output.h"
#include "common/tavrin_test.h"
#include "coordinator_fakes.h"
#include "frame/ui_language_manager.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>

#include <cmath>
#include <memory>

#include <signal.h>

using namespace audiorouting_test;
using namespace audiotest;

namespace {

const QString kSinkA = QStringLiteral("tavrin_test_a");  // ON AIR
const QString kSinkB = QStringLiteral("tavrin_test_b");  // PFL
constexpr double kTone = 997;

QString programDirectory() {
    return tavrin::test::buildRoot() + QStringLiteral("/bin");
}

// Tells whether a process has ended, and counts a zombie as ended, since it is dead and merely not
// yet reaped by its parent.
bool processGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray line = stat.readAll();
    // The state letter follows the name in parentheses, and the name may itself contain spaces or
    // ')', hence the last one. In "123 (a b) Z 1" it is at index 8, and index 10 holds the Z. An
    // empty read gives -1 and counts as gone.
    const int close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// The EDIT deck as its controller drives it: the real supervisor on a real feed.
class RealEditDeck : public tavrin::EditPflPort {
public:
    // Has to stay above output: members are initialised in declaration order, and output is built
    // from this feed.
    std::shared_ptr<tavrin::EditPflFeed> feed = std::make_shared<tavrin::EditPflFeed>();
    EditPflOutput output{feed, nullptr, programDirectory()};

    RealEditDeck() {
        connect(&output, &EditPflOutput::outputError, this, &EditPflPort::pflOutputError);
    }
    void setPflEnabled(bool on) override { output.setEnabled(on); }
    void setPflOutputDeviceId(const QString& id) override { output.setDeviceId(id); }
    // Only asks, as the operator's button would. The output switches when the coordinator calls
    // setPflEnabled(), so tests must not expect PFL on right after this call.
    void operatorSwitch(bool on) { Q_EMIT pflRequested(on); }
};

// Everything on a PulseAudio daemon of the test's own, which the programs reach through
// PULSE_SERVER.
struct EndToEnd {
    // Declared first and so destroyed last: the daemon outlives the programs that are connected to
    // it.
    OwnPulse pulse;
    QByteArray previousServer = qgetenv("PULSE_SERVER");
    RealEditDeck deck;
    FakeProgramOutput program;
    FakeMessages messages;
    std::unique_ptr<AudioOutputCoordinator> coordinator;
    std::unique_ptr<QSignalSpy> refreshed;
    std::unique_ptr<QSignalSpy> savedChanged;
    // How many listings the test has waited for so far; the next evaluated() asks for one more.
    int evaluations = 0;

    // The order matters. The coordinator goes first because it holds pointers to the deck and the
    // fakes; then the PFL program gets up to 5 s to end, while its daemon still runs; the
    // environment is restored last.
    ~EndToEnd() {
        coordinator.reset();
        deck.output.shutdown();
        QTest::qWaitFor([&] { return deck.output.shutdownComplete(); }, 5000);
        qputenv("PULSE_SERVER", previousServer);
    }

    // Brings up the daemon, the saved settings and the coordinator, and returns false if any step
    // fails. An empty id stands for following the system default.
    bool start(const QString& programId, const QString& pflId, bool useDefault = false) {
        if (!pulse.start())
            return false;
        // Must be set before the coordinator exists, because child processes inherit the
        // environment as it is when they start.
        qputenv("PULSE_SERVER", pulse.server().toLocal8Bit());
        const QString path = tavrin::test::scratchDirectory() + QStringLiteral("/end-to-end.ini");
        // Removes what an earlier test saved, so each start begins with just the three values
        // written below.
        QFile::remove(path);
        qApp->setProperty("tavrin.settingsFile", path);
        if (!tavrin::saveProgramOutputDeviceId(programId)
            || !tavrin::saveEditPflOutputDeviceId(pflId)
            || !tavrin::saveUseDefaultAudioOutputWhenMissing(useDefault))
            return false;
        // The fake begins as if the saved device were already in use.
        program.applied = programId;
        coordinator = std::make_unique<AudioOutputCoordinator>(&deck, &program, &messages, nullptr,
                                                               programDirectory());
        refreshed = std::make_unique<QSignalSpy>(coordinator->deviceMonitor(),
                                                 &AudioOutputDeviceMonitor::refreshed);
        savedChanged = std::make_unique<QSignalSpy>(
            coordinator.get(), &AudioOutputCoordinator::savedAudioOutputsChanged);
        // The first wait takes the monitor's own initial listing, the second the one caused by
        // applying the settings. Merging them would leave every later wait one listing behind.
        if (!evaluated())
            return false;
        coordinator->applySavedSettings();
        return evaluated() && refreshed->last().at(0).toBool();
    }
    bool evaluated() {
        ++evaluations;
        // Compares with >=, so a listing that arrived before the call counts too. After start()
        // the number is 2, and the next call needs a third. Leaving out a call after a step that
        // causes a listing would let the following wait return on the old one.
        return QTest::qWaitFor([&] { return refreshed->count() >= evaluations; }, 15'000);
    }
    bool check() {
        coordinator->checkAudioOutputs();
        return evaluated();
    }
    // Waits until the reader has rendered for `ms` more.
    bool readerRuns(int ms) {
        // The heartbeat is compared with this time, so both must come from the same clock.
        const std::int64_t from = tavrin::EditPflFeed::nowNs();
        return QTest::qWaitFor(
            [&] {
                // Widened before multiplying: 300 ms becomes 300,000,000 ns, but from 2148 ms on
                // the product would overflow a 32-bit int.
                return deck.feed->audio()->heartbeatNs.load() > from + std::int64_t(ms) * 1'000'000;
            },
            ms + 5000);
    }
    // Finds the index of the module that created a sink, for unload-module; -1 means that pactl
    // failed or no module has that name.
    int moduleOf(const QString& sink) {
        QByteArray modules;
        if (!pulse.pactl(
                {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")},
                &modules))
            return -1;
        for (const QByteArray& line : modules.split('\n')) {
            // The trailing space, or the end of the line, keeps tavrin_test_a from matching a
            // longer name that begins the same way.
            if (line.contains("sink_name=" + sink.toUtf8() + ' ')
                || line.endsWith("sink_name=" + sink.toUtf8()))
                return line.split('\t').value(0).toInt();
        }
        return -1;
    }
};

}  // namespace

class TestAudioOutputsEndToEnd : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void pflPlaysOnItsOwnSink();
    void defaultChangeAfterTheAnswerAsksAgain();
    void onAirSinkUnloaded_data();
    void onAirSinkUnloaded();
    void stoppedReaderFailsAndIsKilled();

private:
    // Kept as a member so that the language manager lives through all the tests; one of them
    // compares a message with its English text.
    std::unique_ptr<tavrin::UiLanguageManager> language_;
};

void TestAudioOutputsEndToEnd::initTestCase() {
    language_ = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
    QVERIFY(language_->setLanguage(tavrin::UiLanguage::English));
}

// Follows one PFL program through on, off and a change of device, and listens on both sinks to
// prove where the tone goes.
void TestAudioOutputsEndToEnd::pflPlaysOnItsOwnSink() {
    EndToEnd e;
    QVERIFY(e.start(kSinkA, kSinkB));
    QCOMPARE(e.deck.output.deviceId(), kSinkB);
    QCOMPARE(e.messages.take(), QStringList());

    e.deck.feed->setPlaying(true);
    SineWriter writer(*e.deck.feed, kTone, 0.25f);
    writer.start();
    // Both recorders deliver data before PFL goes on, so a tone that started on the wrong sink
    // would be caught from its beginning.
    MonitorRecorder onA;
    MonitorRecorder onB;
    QVERIFY(onA.start(e.pulse.server(), kSinkA));
    QVERIFY(onB.start(e.pulse.server(), kSinkB));
    QVERIFY(onA.waitForData());
    QVERIFY(onB.waitForData());

    e.deck.operatorSwitch(true);
    QVERIFY(e.evaluated());
    QTRY_VERIFY_WITH_TIMEOUT(e.deck.output.enabled(), 10'000);
    QCOMPARE(e.deck.output.statusId(), QByteArray("edit.pfl.on"));
    const qint64 pid = e.deck.output.programProcessId();
    QVERIFY(pid > 0);
    const int before = writer.packetsWritten();
    QTRY_VERIFY_WITH_TIMEOUT(writer.packetsWritten() >= before + 100, 10'000);
    QVERIFY(e.readerRuns(300));
    std::vector<float> a = onA.finish();
    std::vector<float> b = onB.finish();
    // The recordings start before PFL on; the tone is measured where it plays.
    const int first = firstAbove(b, 0.01f);
    // The measurement skips 4800 samples after the onset and uses 24,000, together the 28,800
    // required here. first is checked on its own because a negative value would only make the
    // length test easier to pass.
    QVERIFY2(first >= 0 && int(b.size()) - first > 28'800, qPrintable(QString::number(first)));
    const Measurement tone = measure(b, first + 4800, 24'000);
    QVERIFY2(std::fabs(tone.frequency - kTone) <= 5, qPrintable(QString::number(tone.frequency)));
    // Taken as a peak, the writer's 0.25 gives an RMS near 0.177, about -15 dB, which leaves some
    // 5 dB of room.
    QVERIFY2(tone.rmsDb > -20, qPrintable(QString::number(tone.rmsDb)));
    QVERIFY2(toneLevel(a, kTone) < 1e-3, qPrintable(QString::number(toneLevel(a, kTone))));

    // Off: silence on the PFL sink, the same program kept warm.
    e.deck.operatorSwitch(false);
    // Switching off needs no new listing: it has taken effect when the request returns.
    QVERIFY(!e.deck.output.enabled());
    QVERIFY(e.readerRuns(100));  // past the fade-out
    // A fresh recorder, so the tone from before the switch cannot get into this measurement.
    MonitorRecorder silent;
    QVERIFY(silent.start(e.pulse.server(), kSinkB));
    QVERIFY(silent.waitForData());
    QVERIFY(e.readerRuns(500));
    b = silent.finish();
    // An empty recording would also look silent, so it has to hold some data first.
    QVERIFY(b.size() > 4800);
    QVERIFY2(toneLevel(b, kTone) < 1e-3, qPrintable(QString::number(toneLevel(b, kTone))));
    QCOMPARE(e.deck.output.programProcessId(), pid);

    // PFL moved onto the ON AIR sink: a new program, after the operator's yes.
    QVERIFY(tavrin::saveEditPflOutputDeviceId(kSinkA));
    e.coordinator->pflOutputSelectionChanged(kSinkA);
    QVERIFY(e.evaluated());
    // PFL is off, yet the warm program still belongs to the old sink and has to go.
    QTRY_VERIFY(processGone(pid));
    QStringList shown = e.messages.take();
    QCOMPARE(shown.size(), 1);
    QVERIFY2(shown[0].startsWith("success EDIT audio.output.selection_changed(PFL,"),
             qPrintable(shown[0]));
    e.deck.operatorSwitch(true);
    QVERIFY(e.evaluated());
    // ON AIR and PFL now share tavrin_test_a, so PFL stays off until the operator agrees.
    QCOMPARE(e.messages.take(), QStringList{"question EDIT edit.pfl.same_device_confirm"});
    QVERIFY(!e.deck.output.enabled());
    e.messages.answer(true);
    // The yes does not switch PFL on directly; the devices are listed once more first.
    QVERIFY(e.evaluated());
    QTRY_VERIFY_WITH_TIMEOUT(e.deck.output.enabled(), 10'000);
    QVERIFY(e.deck.output.programProcessId() != pid);
    QCOMPARE(e.messages.take(), QStringList());
    writer.stop();
}

void TestAudioOutputsEndToEnd::defaultChangeAfterTheAnswerAsksAgain() {
    EndToEnd e;
    // Both outputs follow the system default, so they share a device whichever sink that is.
    QVERIFY(e.start(QString(), QStringLiteral("@system-default")));
    e.deck.operatorSwitch(true);
    QVERIFY(e.evaluated());
    QCOMPARE(e.messages.take(), QStringList{"question EDIT edit.pfl.same_device_confirm"});
    // The default moves before the refresh that follows the answer.
    QVERIFY(e.pulse.pactl({QStringLiteral("set-default-sink"), kSinkB}));
    e.messages.answer(true);
    QVERIFY(e.evaluated());
    QCOMPARE(e.coordinator->deviceMonitor()->defaultDeviceId(), kSinkB);
    // The yes was given for the old default. The new listing shows another sink, so the answer no
    // longer holds and the question returns.
    QCOMPARE(e.messages.take(), QStringList{"question EDIT edit.pfl.same_device_confirm"});
    QVERIFY(!e.deck.output.enabled());
    QCOMPARE(e.deck.output.programProcessId(), 0);
    // Yes again, on the new route: on.
    e.messages.answer(true);
    QVERIFY(e.evaluated());
    QTRY_VERIFY_WITH_TIMEOUT(e.deck.output.enabled(), 10'000);
}

// With the fallback the saved device is cleared to "", the system default; without it the saved id
// stays and the operator gets a warning.
void TestAudioOutputsEndToEnd::onAirSinkUnloaded_data() {
    QTest::addColumn<bool>("fallback");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("savedAfter");
    QTest::newRow("fallback allowed")
        << true << QStringList{"success PROGRAM audio.output.fallback_applied(ON AIR)"} << "";
    QTest::newRow("no fallback") << false
                                 << QStringList{"warning SYSTEM startup.program_output_missing"}
                                 << "tavrin_test_a";
}

void TestAudioOutputsEndToEnd::onAirSinkUnloaded() {
    QFETCH(bool, fallback);
    QFETCH(QStringList, shown);
    QFETCH(QString, savedAfter);
    EndToEnd e;
    QVERIFY(e.start(kSinkA, QString(), fallback));
    QCOMPARE(e.messages.take(), QStringList());
    // Moves the default to the sink that remains, so a fallback has a working device to land on.
    QVERIFY(e.pulse.pactl({QStringLiteral("set-default-sink"), kSinkB}));
    const int module = e.moduleOf(kSinkA);
    QVERIFY(module >= 0);
    QVERIFY(e.pulse.pactl({QStringLiteral("unload-module"), QString::number(module)}));
    // Checks three times but expects a single message: a device that stays missing is reported
    // once, and the fallback is applied and saved once.
    for (int i = 0; i < 3; ++i)
        QVERIFY(e.check());
    QCOMPARE(e.messages.take(), shown);
    QCOMPARE(tavrin::savedProgramOutputDeviceId(), savedAfter);
    QCOMPARE(e.savedChanged->count(), fallback ? 1 : 0);
    QCOMPARE(e.program.requested.count(QString()), fallback ? 1 : 0);
}

// Freezes the PFL program without ending it, so the failure must be noticed from outside and the
// process removed by force.
void TestAudioOutputsEndToEnd::stoppedReaderFailsAndIsKilled() {
    EndToEnd e;
    QVERIFY(e.start(kSinkA, kSinkB));
    e.deck.operatorSwitch(true);
    QVERIFY(e.evaluated());
    QTRY_VERIFY_WITH_TIMEOUT(e.deck.output.enabled(), 10'000);
    const qint64 pid = e.deck.output.programProcessId();
    QSignalSpy errors(&e.deck.output, &EditPflOutput::outputError);
    // The kill is timed from the failure, when it was reported, not from when the wait woke.
    QElapsedTimer sinceStop;
    QObject::connect(&e.deck.output, &EditPflOutput::outputError, &e.deck.output, [&] {
        // Only the first error starts the clock; a repeated one would shorten the measured time.
        if (!sinceStop.isValid())
            sinceStop.start();
    });
    QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
    QVERIFY(errors.wait(10'000));
    QVERIFY(sinceStop.isValid());
    QCOMPARE(e.deck.output.statusId(), QByteArray("edit.pfl.failed"));
    // The reader is asked to stop first, but a frozen process cannot act on that. Even SIGTERM
    // would stay pending until it continued, while SIGKILL still works.
    QCOMPARE(e.deck.feed->audio()->stopRequested.load(), 1u);
    QVERIFY(e.evaluated());
    QCOMPARE(
        e.messages.take(),
        QStringList{"warning SYSTEM PFL output is unavailable. Check the selected device, then "
                    "turn PFL on again."});
    QTRY_VERIFY_WITH_TIMEOUT(e.deck.output.programProcessId() == 0, 5000);
    // The lower bound shows that the program was given time to leave by itself: gone within 1400
    // ms of the error would mean it was killed too early.
    QVERIFY2(sinceStop.elapsed() >= 1400, qPrintable(QString::number(sinceStop.elapsed())));
    QVERIFY(processGone(pid));
}

TAVRIN_TEST(TestAudioOutputsEndToEnd)
#include "tst_audio_outputs_end_to_end.moc"
