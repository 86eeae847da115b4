/*
 * Runs the device lister as a separate process and checks its exit code and the exact text it
 * prints. Each test calls list() with arguments and a server address, then compares the result
 * with what pactl reports for the same server or with fixed text. The tests expect exit code 0 for
 * a listing, even an empty one, 1 when the server cannot be reached or does not answer, and 2 for
 * a command line other than a single --list. Cases that need particular sinks, or a daemon that
 * hangs, start their own OwnPulse, so the shared daemon stays as it was.
 */
#include "audio_fixture.h"
#include "common/tavrin_test.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace audiotest;

namespace {

// An exit code of -1 stands for a lister that did not start, crashed or had to be killed, so it
// matches none of the codes the tests expect.
struct Listing {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Listing list(const QStringList& arguments, const QString& server) {
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_SERVER"), server);
    program.setProcessEnvironment(environment);
    program.start(devicesProgram(), arguments);
    Listing result;
    // The limit lies well above the lister's own 3 s, so a lister that gives up by itself is still
    // measured, while one that hangs is killed and reported as -1 with no output.
    if (!program.waitForFinished(15'000)) {
        program.kill();
        program.waitForFinished();
        return result;
    }
    result.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
    result.out = program.readAllStandardOutput();
    result.err = program.readAllStandardError();
    return result;
}

// The sinks as pactl reports them, in the order the lister promises: by description with the
// locale-aware comparison, equal descriptions by name.
QJsonArray expectedDevices(const QString& server) {
    // Built from pactl's output alone, so the lister is checked against a second source. If pactl
    // fails, the array is empty.
    QByteArray json;
    if (!pactl(server,
               {QStringLiteral("--format=json"), QStringLiteral("list"), QStringLiteral("sinks")},
               &json))
        return {};
    QList<QPair<QString, QString>> sinks;
    for (const QJsonValue& value : QJsonDocument::fromJson(json).array()) {
        const QJsonObject sink = value.toObject();
        sinks.append({sink.value(QStringLiteral("name")).toString(),
                      sink.value(QStringLiteral("description")).toString()});
    }
    // Compares descriptions first and falls back to the sink name on a tie: two sinks described as
    // "Same" come out as same_a, same_b.
    std::sort(sinks.begin(), sinks.end(), [](const auto& a, const auto& b) {
        const int byName = QString::localeAwareCompare(a.second, b.second);
        return byName != 0 ? byName < 0 : a.first < b.first;
    });
    QJsonArray devices;
    // The pair holds pactl's name and description, which the lister calls "id" and "name".
    for (const auto& [id, name] : sinks)
        devices.append(QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("name"), name}});
    return devices;
}

QString defaultSink(const QString& server) {
    QByteArray name;
    // The result is not checked: a failed call that prints nothing gives an empty name. pactl ends
    // the name with a line break, which trimmed() removes.
    pactl(server, {QStringLiteral("get-default-sink")}, &name);
    return QString::fromUtf8(name.trimmed());
}

}  // namespace

// Qt Test runs the private slots as tests; the one ending in _data fills the table for the slot
// that shares its name.
class TestAudioDevices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listsWhatTheServerHas();
    void ordersByNameThenId();
    void noSinksIsNotAFailure();
    void refusesOtherCommandLines_data();
    void refusesOtherCommandLines();
    void unreachableServerFails();
};

void TestAudioDevices::listsWhatTheServerHas() {
    if (!SharedPulse::running())
        QSKIP("needs the test command's PulseAudio daemon");
    const Listing listing = list({QStringLiteral("--list")}, SharedPulse::server());
    QCOMPARE(listing.exitCode, 0);
    // Together with the count below, this requires exactly one line, ended by its line break.
    QVERIFY(listing.out.endsWith('\n'));
    QCOMPARE(listing.out.count('\n'), 1);
    // Checked on the raw bytes because a parsed QJsonObject sorts its keys and would hide the
    // order and spacing the lister wrote.
    QVERIFY2(listing.out.startsWith("{\"default\":\""), listing.out.constData());
    QVERIFY(!listing.out.contains(' ') || listing.out.contains("\"name\":\""));
    const QJsonObject object = QJsonDocument::fromJson(listing.out).object();
    // Comparing the full key list makes an extra key fail as well as a missing one.
    QCOMPARE(object.keys(), (QStringList{QStringLiteral("default"), QStringLiteral("devices")}));
    QCOMPARE(object.value(QStringLiteral("devices")).toArray(),
             expectedDevices(SharedPulse::server()));
    QCOMPARE(object.value(QStringLiteral("default")).toString(),
             defaultSink(SharedPulse::server()));
    // Null sinks are real outputs here.
    QVERIFY(listing.out.contains(
        QStringLiteral("{\"id\":\"%1\",\"name\":\"").arg(SharedPulse::sinkA()).toUtf8()));
}

void TestAudioDevices::ordersByNameThenId() {
    OwnPulse pulse;
    // The sinks are loaded out of order, and their names contradict their descriptions: zzz_first
    // is "Alpha" and aaa_last is "Zulu". A lister that sorted by id, or not at all, would fail.
    QVERIFY(pulse.start({
        QStringLiteral("module-null-sink sink_name=same_b sink_properties=device.description=Same"),
        QStringLiteral("module-null-sink sink_name=same_a sink_properties=device.description=Same"),
        QStringLiteral(
            "module-null-sink sink_name=aaa_last sink_properties=device.description=Zulu"),
        QStringLiteral(
            "module-null-sink sink_name=zzz_first sink_properties=device.description=Alpha"),
    }));
    // start() made tavrin_test_a the default, so a different sink is chosen to show that the
    // lister reports the current one.
    QVERIFY(pulse.pactl({QStringLiteral("set-default-sink"), QStringLiteral("same_a")}));
    const Listing listing = list({QStringLiteral("--list")}, pulse.server());
    QCOMPARE(listing.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(listing.out).object();
    const QJsonArray devices = object.value(QStringLiteral("devices")).toArray();
    QCOMPARE(devices, expectedDevices(pulse.server()));
    QStringList ids;
    for (const QJsonValue& device : devices)
        ids << device.toObject().value(QStringLiteral("id")).toString();
    // Written out by hand so that the order does not rest on expectedDevices() alone, which uses
    // the same comparison rule.
    QCOMPARE(ids, (QStringList{QStringLiteral("zzz_first"), QStringLiteral("tavrin_test_a"),
                               QStringLiteral("tavrin_test_b"), QStringLiteral("same_a"),
                               QStringLiteral("same_b"), QStringLiteral("aaa_last")}));
    QCOMPARE(object.value(QStringLiteral("default")).toString(), QStringLiteral("same_a"));
}

void TestAudioDevices::noSinksIsNotAFailure() {
    OwnPulse pulse;
    QVERIFY(pulse.start());
    QByteArray modules;
    QVERIFY(pulse.pactl(
        {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")}, &modules));
    // Each line starts with the module's index and a tab, and unload-module takes that index.
    // Unloading by index removes both null sinks, though they share one module name.
    for (const QByteArray& line : modules.split('\n')) {
        if (line.contains("module-null-sink"))
            QVERIFY(pulse.pactl(
                {QStringLiteral("unload-module"), QString::fromLatin1(line.split('\t').first())}));
    }
    const Listing listing = list({QStringLiteral("--list")}, pulse.server());
    QCOMPARE(listing.exitCode, 0);
    // With no sink left the default is an empty string and the list an empty array; neither key is
    // dropped.
    QCOMPARE(listing.out, QByteArray("{\"default\":\"\",\"devices\":[]}\n"));
}

void TestAudioDevices::refusesOtherCommandLines_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList{};
    QTest::newRow("--list twice") << QStringList{QStringLiteral("--list"),
                                                 QStringLiteral("--list")};
    QTest::newRow("--LIST") << QStringList{QStringLiteral("--LIST")};
    QTest::newRow("-l") << QStringList{QStringLiteral("-l")};
    QTest::newRow("list") << QStringList{QStringLiteral("list")};
    QTest::newRow("--list=1") << QStringList{QStringLiteral("--list=1")};
    // Passes one argument that is empty, unlike the first row, which passes none.
    QTest::newRow("empty") << QStringList{QString()};
}

void TestAudioDevices::refusesOtherCommandLines() {
    QFETCH(QStringList, arguments);
    // The server address leads nowhere on purpose. Accepted arguments would end in exit code 1, as
    // in unreachableServerFails, so a 2 shows that the command line itself was refused.
    const Listing listing = list(arguments, QStringLiteral("unix:/nonexistent/native"));
    QCOMPARE(listing.exitCode, 2);
    QCOMPARE(listing.out, QByteArray());
}

void TestAudioDevices::unreachableServerFails() {
    Listing listing = list({QStringLiteral("--list")}, QStringLiteral("unix:/nonexistent/native"));
    QCOMPARE(listing.exitCode, 1);
    QCOMPARE(listing.out, QByteArray());

    // A server that accepts the connection and then never answers: the lister gives up after
    // its 3 s limit.
    OwnPulse pulse;
    QVERIFY(pulse.start());
    // The stopped daemon's socket still exists and the kernel still queues connections to it, so
    // connecting succeeds but no reply comes.
    pulse.stopDaemon();
    QElapsedTimer waited;
    waited.start();
    listing = list({QStringLiteral("--list")}, pulse.server());
    const qint64 waitedMs = waited.elapsed();
    // Continued before the checks, because a failing QCOMPARE leaves the function at once.
    pulse.continueDaemon();
    QCOMPARE(listing.exitCode, 1);
    QCOMPARE(listing.out, QByteArray());
    // The lower bound shows that the lister really waited for an answer and did not fail at once;
    // it allows 100 ms of timer slack below 3 s. The upper bound comes from the 15 s limit in
    // list(), which would give -1.
    QVERIFY2(waitedMs >= 2'900, qPrintable(QString::number(waitedMs)));
}

TAVRIN_TEST(TestAudioDevices)
#include "tst_audio_devices.moc"
