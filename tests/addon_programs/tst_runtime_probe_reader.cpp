/*
 * Checks that the ways a probe run can end, from a good answer to a crash, a hang, too much output
 * or no start at all, each settle on the right state word and detail. The judgement is first
 * tested alone, on bytes and exit values; later tests build an AddonRuntimeProbe, whose check()
 * starts the run and whose stateChanged and runEnded signals mark its course. Shell scripts take
 * the probe's place where exact bytes or timing matter, and the real installation serves only the
 * runs of signed add-ons.
 */
#include "addon_fixture.h"
#include "addons/addon_runtime_probe.h"
#include "addons/runtime_probe_output.h"
#include "common/tavrin_test.h"
#include "program_fixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QSignalSpy>

#include <cerrno>
#include <csignal>

// The controller's side of the runtime probe: the judgement of its output, and runs of the real
// probe (crashing and hanging add-ons among them) and of small stand-in probe scripts.
class TestRuntimeProbeReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void kindArguments();
    void judgement_data();
    void judgement();
    void realProbe_data();
    void realProbe();
    void settledWithoutRun_data();
    void settledWithoutRun();
    void outputLimit_data();
    void outputLimit();
    void checkWhileRunningDoesNothing();
    void destroyedWhileRunning();

private:
    // A probe script with the body; it sees the probe's arguments.
    QString script(const QString& name, const QByteArray& body) const;

    std::unique_ptr<addontest::SigningAuthority> maker_;
    std::unique_ptr<addontest::Installation> installation_;
};

namespace {

using tavrin::AddonRuntimeKind;
using tavrin::addons::AddonRuntimeProbe;

// Runs the probe to its end; the state it settled on.
QString settle(AddonRuntimeProbe& probe, int timeoutMs = 60000) {
    // The spy is connected before check(), so the end of a run cannot be missed. check() may also
    // settle without a process; running() is then false and waiting would only use up the timeout.
    // "<no end>" is no state, so it fails the caller's comparison.
    QSignalSpy ended(&probe, &AddonRuntimeProbe::runEnded);
    probe.check();
    if (probe.running() && !ended.wait(timeoutMs))
        return "<no end>";
    return probe.state();
}

// JSON allows white space after a value, so the size grows and the meaning stays. `size` must not
// be below the length of `json`.
QByteArray padded(const QByteArray& json, qsizetype size) {
    return json + QByteArray(size - json.size(), ' ');
}

}  // namespace

void TestRuntimeProbeReader::initTestCase() {
    maker_ = programtest::makeMaker();
    QVERIFY(maker_);
    installation_ = std::make_unique<addontest::Installation>("reader", *maker_);
    QVERIFY(installation_->ready());
    QVERIFY(programtest::installPrograms(*installation_));
}

// A failed write is not reported here, because QVERIFY returns without a value and does not fit a
// function with a result. It shows in the state instead: a probe program that is absent or not
// executable settles on check_unavailable.
QString TestRuntimeProbeReader::script(const QString& name, const QByteArray& body) const {
    const QString path = tavrin::test::scratchDirectory() + "/" + name;
    addontest::writeFile(path, "#!/bin/sh\n" + body);
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    return path;
}

void TestRuntimeProbeReader::kindArguments() {
    using tavrin::addons::runtimeProbeKind;
    QCOMPARE(runtimeProbeKind(AddonRuntimeKind::Atem), QString("atem"));
    QCOMPARE(runtimeProbeKind(AddonRuntimeKind::NetworkVideo), QString("network-video"));
    QCOMPARE(runtimeProbeKind(AddonRuntimeKind::DeckLink), QString("decklink"));
    QCOMPARE(runtimeProbeKind(AddonRuntimeKind::Vst3), QString("vst3"));
    // Values outside the enumeration still get an answer, the same as NetworkVideo.
    QCOMPARE(runtimeProbeKind(AddonRuntimeKind(7)), QString("network-video"));
    QCOMPARE(runtimeProbeKind(AddonRuntimeKind(-1)), QString("network-video"));
}

void TestRuntimeProbeReader::judgement_data() {
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("normalExit");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("detail");

    const QByteArray ready = R"({"detail":"","status":"ready"})";
    const QByteArray missing = R"({"detail":"SDK 9 not found","status":"missing"})";
    QTest::newRow("ready") << ready << 0 << true << "ready"
                           << "";
    QTest::newRow("missing with detail") << missing << 0 << true << "missing"
                                         << "SDK 9 not found";
    for (const char* word :
         {"incompatible", "addon_missing", "addon_error", "check_unavailable", "error"}) {
        QTest::newRow(word) << R"({"detail":"d","status":")" + QByteArray(word) + "\"}" << 0 << true
                            << word << "d";
    }
    // The real probe prints neither this order nor white space, so the reader has to parse the
    // object, not match its text.
    QTest::newRow("members in other order, white space")
        << QByteArray("{ \"status\" : \"missing\",\n \"detail\" : \"x\" }\n") << 0 << true
        << "missing"
        << "x";
    // An answer counts only after a normal exit with code 0; this row and the next each break one
    // of the two conditions.
    QTest::newRow("valid object, exit code 1") << ready << 1 << true << "error"
                                               << "";
    QTest::newRow("valid object, crashed") << ready << 0 << false << "error"
                                           << "";
    // The limit is on the bytes, not on the object: with one more space after the same object the
    // answer is lost.
    QTest::newRow("exactly 16384 bytes") << padded(missing, 16384) << 0 << true << "missing"
                                         << "SDK 9 not found";
    QTest::newRow("16385 bytes") << padded(missing, 16385) << 0 << true << "error"
                                 << "";
    // AddonRuntimeProbe sets this state itself when a run takes too long, so output that claims it
    // is refused. The detail goes with it: "d" in, nothing out.
    QTest::newRow("status timeout is not a probe word")
        << QByteArray(R"({"detail":"d","status":"timeout"})") << 0 << true << "error"
        << "";
    QTest::newRow("status in upper case")
        << QByteArray(R"({"detail":"d","status":"READY"})") << 0 << true << "error"
        << "";
    QTest::newRow("status not a string")
        << QByteArray(R"({"detail":"d","status":0})") << 0 << true << "error"
        << "";
    QTest::newRow("no status") << QByteArray(R"({"detail":"d"})") << 0 << true << "error"
                               << "";
    QTest::newRow("array") << QByteArray(R"(["ready"])") << 0 << true << "error"
                           << "";
    QTest::newRow("truncated") << ready.left(20) << 0 << true << "error"
                               << "";
    QTest::newRow("nothing") << QByteArray() << 0 << true << "error"
                             << "";
    QTest::newRow("two objects") << ready + ready << 0 << true << "error"
                                 << "";
    // A wrong type costs only the detail here, while the row with a status of 0 loses the whole
    // answer.
    QTest::newRow("detail not a string")
        << QByteArray(R"({"detail":5,"status":"missing"})") << 0 << true << "missing"
        << "";
    // Cut, not refused: 3000 characters in, the first 2048 out.
    QTest::newRow("detail of 3000 characters")
        << R"({"detail":")" + QByteArray(3000, 'd') + R"(","status":"error"})" << 0 << true
        << "error" << QString(2048, 'd');
}

void TestRuntimeProbeReader::judgement() {
    QFETCH(QByteArray, output);
    QFETCH(int, exitCode);
    QFETCH(bool, normalExit);
    QFETCH(QString, state);
    QFETCH(QString, detail);
    const tavrin::addons::RuntimeProbeOutcome outcome =
        tavrin::addons::readRuntimeProbeOutput(output, exitCode, normalExit);
    QCOMPARE(outcome.state, state);
    QCOMPARE(outcome.detail, detail);
}

void TestRuntimeProbeReader::realProbe_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("addon");
    QTest::addColumn<QString>("state");
    QTest::addColumn<QString>("detail");
    QTest::newRow("ready") << int(AddonRuntimeKind::DeckLink) << "decklink-ready"
                           << "ready"
                           << "";
    QTest::newRow("wrong kind") << int(AddonRuntimeKind::Atem) << "decklink-ready"
                                << "addon_error"
                                << "Incompatible add-on interface.";
    QTest::newRow("crash in the status call") << int(AddonRuntimeKind::Atem) << "atem-crash"
                                              << "error"
                                              << "";
    QTest::newRow("hang in the status call") << int(AddonRuntimeKind::Atem) << "atem-hang"
                                             << "timeout"
                                             << "";
}

void TestRuntimeProbeReader::realProbe() {
    QFETCH(int, kind);
    QFETCH(QString, addon);
    QFETCH(QString, state);
    QFETCH(QString, detail);
    const QString path = tavrin::test::scratchDirectory() + "/" + addon + ".so";
    if (!QFile::exists(path)) {
        const QByteArray bytes = programtest::signedTestAddon(*maker_, addon);
        QVERIFY(!bytes.isEmpty());
        QVERIFY(addontest::writeFile(path, bytes));
    }
    // A sanitizer build answers the add-on's crash with a symbolized report, which on a busy
    // machine can outlast the probe's 5 s; without it, the probe dies as a release build's does.
    const bool hadOptions = qEnvironmentVariableIsSet("ASAN_OPTIONS");
    // qgetenv() gives an empty value both for an unset variable and for one set to nothing, so
    // `hadOptions` keeps the difference for the restore.
    const QByteArray options = qgetenv("ASAN_OPTIONS");
    // QVERIFY and QCOMPARE return from the test at the first failure; the guard restores the
    // variable on those ways out too, so later rows start with the old value.
    const auto restoreOptions = qScopeGuard([&] {
        if (hadOptions)
            qputenv("ASAN_OPTIONS", options);
        else
            qunsetenv("ASAN_OPTIONS");
    });
    // Sanitizer options are joined by colons: "detect_leaks=0" becomes
    // "detect_leaks=0:handle_segv=0". The probe is to inherit the variable, so it is set before
    // settle() starts the run.
    if (addon == "atem-crash")
        qputenv("ASAN_OPTIONS", options.isEmpty() ? "handle_segv=0" : options + ":handle_segv=0");
    AddonRuntimeProbe probe(AddonRuntimeKind(kind), path,
                            installation_->bin() + "/tavrin-addon-runtime-probe");
    // Connected before the run, so that the change to "checking" is recorded. A run makes two
    // changes, that one and the final state.
    QSignalSpy states(&probe, &AddonRuntimeProbe::stateChanged);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(settle(probe), state);
    QCOMPARE(probe.detail(), detail);
    QVERIFY(!probe.running());
    QCOMPARE(states.first().first().toString(), QString("checking"));
    QCOMPARE(states.last().first().toString(), state);
    QCOMPARE(states.size(), 2);
    // 100 ms below the limit of 5 s, as room for the timer's precision.
    if (state == "timeout")
        QVERIFY(clock.elapsed() >= 4900);  // never cut short
}

void TestRuntimeProbeReader::settledWithoutRun_data() {
    QTest::addColumn<QString>("addon");  // "": an existing file
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("state");
    // This program answers "ready", so a bad add-on path that was passed on to it would show as
    // the wrong state.
    const QString good = tavrin::test::scratchDirectory() + "/good-probe";
    QTest::newRow("no add-on file") << "missing" << good << "addon_missing";
    QTest::newRow("add-on path is a directory") << "directory" << good << "addon_missing";
    QTest::newRow("no probe program") << "" << tavrin::test::scratchDirectory() + "/no-probe"
                                      << "check_unavailable";
    QTest::newRow("probe program not executable")
        << "" << tavrin::test::scratchDirectory() + "/plain-file"
        << "check_unavailable";
}

void TestRuntimeProbeReader::settledWithoutRun() {
    QFETCH(QString, addon);
    QFETCH(QString, program);
    QFETCH(QString, state);
    script("good-probe", "printf '{\"detail\":\"\",\"status\":\"ready\"}'\n");
    QVERIFY(addontest::writeFile(tavrin::test::scratchDirectory() + "/plain-file", "text"));
    const QString file = tavrin::test::scratchDirectory() + "/addon-file";
    QVERIFY(addontest::writeFile(file, "bytes"));
    QString path = file;
    if (addon == "missing")
        path += ".gone";
    else if (addon == "directory")
        path = tavrin::test::scratchDirectory();
    AddonRuntimeProbe probe(AddonRuntimeKind::Atem, path, program);
    QCOMPARE(settle(probe), state);
    QCOMPARE(probe.detail(), QString());
    QVERIFY(!probe.running());
}

// The object is 30 bytes long and tr turns the zero bytes into spaces: 30 + 16354 = 16384, and 30
// + 16355 = 16385.
void TestRuntimeProbeReader::outputLimit_data() {
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("state");
    // 16,384 bytes in all: accepted. One more, and the probe (which would sleep on) is killed.
    QTest::newRow("at the limit") << QByteArray(
        "printf '{\"detail\":\"\",\"status\":\"ready\"}'\n"
        "head -c 16354 /dev/zero | tr '\\0' ' '\n")
                                  << "ready";
    // exec puts sleep in the shell's own process, so killing the probe ends it too. If the output
    // did not end the run, the limit of 5 s would, with "timeout" instead of "error".
    QTest::newRow("over the limit, then sleeping") << QByteArray(
        "printf '{\"detail\":\"\",\"status\":\"ready\"}'\n"
        "head -c 16355 /dev/zero | tr '\\0' ' '\nexec sleep 600\n")
                                                   << "error";
    QTest::newRow("valid object, exit 1")
        << QByteArray("printf '{\"detail\":\"\",\"status\":\"ready\"}'\nexit 1\n") << "error";
    // $* joins the arguments with spaces. The fourth is compared with itself, so any path passes
    // while the other three and the count are fixed. The kind, $2, is sent back as the detail for
    // outputLimit() to check.
    QTest::newRow("arguments as the controller passes them") << QByteArray(
        "[ \"$*\" = \"--kind atem --addon-file $4\" ] && [ $# = 4 ] || exit 1\n"
        "printf '{\"detail\":\"%s\",\"status\":\"missing\"}' \"$2\"\n")
                                                             << "missing";
}

void TestRuntimeProbeReader::outputLimit() {
    QFETCH(QByteArray, body);
    QFETCH(QString, state);
    const QString file = tavrin::test::scratchDirectory() + "/addon-file";
    QVERIFY(addontest::writeFile(file, "bytes"));
    AddonRuntimeProbe probe(
        AddonRuntimeKind::Atem, file,
        script(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'), body));
    QCOMPARE(settle(probe), state);
    if (state == "missing")
        QCOMPARE(probe.detail(), QString("atem"));
}

// The script waits for the gate file, so the first run is still going at the second check(). The
// file has to come within the limit of 5 s, or the run would end as a timeout.
void TestRuntimeProbeReader::checkWhileRunningDoesNothing() {
    const QString file = tavrin::test::scratchDirectory() + "/addon-file";
    QVERIFY(addontest::writeFile(file, "bytes"));
    const QString gate = tavrin::test::scratchDirectory() + "/gate";
    AddonRuntimeProbe probe(
        AddonRuntimeKind::Vst3, file,
        script("gated", "while [ ! -e '" + gate.toUtf8()
                            + "' ]; do sleep 0.05; done\n"
                              "printf '{\"detail\":\"\",\"status\":\"check_unavailable\"}'\n"));
    QSignalSpy states(&probe, &AddonRuntimeProbe::stateChanged);
    QSignalSpy ended(&probe, &AddonRuntimeProbe::runEnded);
    probe.check();
    QVERIFY(probe.running());
    probe.check();
    // Only "checking" so far: the second call sent no signal. The count of two at the end shows
    // that it started no further run either.
    QCOMPARE(states.size(), 1);
    QVERIFY(addontest::writeFile(gate, ""));
    QVERIFY(ended.wait(60000));
    QCOMPARE(probe.state(), QString("check_unavailable"));
    QCOMPARE(states.size(), 2);
}

void TestRuntimeProbeReader::destroyedWhileRunning() {
    const QString file = tavrin::test::scratchDirectory() + "/addon-file";
    QVERIFY(addontest::writeFile(file, "bytes"));
    // The script writes its process number to a .tmp file and renames it, so the file is complete
    // as soon as it exists. exec keeps the process number, so $$ is also that of sleep.
    const QString pidFile = tavrin::test::scratchDirectory() + "/probe.pid";
    auto probe = std::make_unique<AddonRuntimeProbe>(
        AddonRuntimeKind::Atem, file,
        script("sleeper", "echo $$ > '" + pidFile.toUtf8() + ".tmp'\nmv '" + pidFile.toUtf8()
                              + ".tmp' '" + pidFile.toUtf8() + "'\nexec sleep 600\n"));
    probe->check();
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile), 30000);
    // Text that is not a number gives 0, which is refused because kill() would take it as the
    // test's own process group. The last check sends signal 0, which only asks whether the process
    // exists; one that ended but was not reaped still does, so ESRCH proves both.
    const pid_t pid = pid_t(programtest::readFile(pidFile).trimmed().toLongLong());
    QVERIFY(pid > 0);
    QElapsedTimer clock;
    clock.start();
    probe.reset();
    QVERIFY(clock.elapsed() < 60000);  // the destructor never waits for the probe
    // Killed, and reaped by the process object that outlived the probe.
    QTRY_VERIFY_WITH_TIMEOUT(::kill(pid, 0) != 0 && errno == ESRCH, 30000);
}

TAVRIN_TEST(TestRuntimeProbeReader)
#include "tst_runtime_probe_reader.moc"
