/*
 * Runs a RolandRemoteSwitcher against a RolandLanPeer on the loopback address and compares two
 * records: what the peer received and what the device signalled. A scenario scripts the peer
 * first, through playModel() or its public fields, then creates the device with build() or
 * openAndWaitReady(), because the peer's port goes into the settings. The device's signals feed
 * one timestamped list plus the error, program and ready tallies, and the tests wait on these
 * while the event loop runs. init() renews all of that state before each test or data row, and
 * cleanup() destroys the device before the peer and searches everything recorded for the password.
 */
#include "common/tavrin_test.h"
#include "roland_lan_peer.h"
#include "switchers/roland_remote_switcher.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <memory>

using switchertest::RolandLanPeer;
using tavrin::RolandModelSettings;
using tavrin::RolandRemoteSwitcher;
using tavrin::RolandSwitcherModel;
using tavrin::SwitcherDevice;

namespace {

// Four characters, the length the refusal texts in refusals_data() ask for. The long password must
// keep this one as its beginning: cleanup() searches the log for the short one alone and so finds
// either.
const QString kPassword = QStringLiteral("Zq7!");
const QString kLongPassword = QStringLiteral("Zq7!m9Xk");

// Filled by captureLog() from the whole process, not just from the device, and emptied by init().
QStringList logLines;
// captureLog() calls this without a null check, so it has to hold a handler whenever captureLog()
// is installed.
QtMessageHandler previousHandler = nullptr;

// Passes each message on after recording it, so the log still reaches the test output.
void captureLog(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    logLines << message;
    previousHandler(type, context, message);
}

// Everything a device says, in order, each with the time it was said.
struct Said {
    // Starts with a word that tells the source: the diagnostic kind (such as AUTH, TX, RX), READY,
    // NOT READY, ERROR or PROGRAM. timeOf() searches by that beginning, so a changed prefix breaks
    // the waits and time checks.
    QString what;
    // Milliseconds since init() started the clock, not since open().
    qint64 atMs;
};

}  // namespace

// Each private slot is one scenario, and a slot with a _data twin runs once per row. Calls that
// can be refused report at once through their return value and error text; all later results come
// as signals and need a wait.
class TestRolandRemoteSwitcher : public QObject {
    Q_OBJECT

private:
    // The peer has to exist before settingsFor() or playModel() is called and has to outlive the
    // device connected to it.
    std::unique_ptr<RolandLanPeer> peer;
    std::unique_ptr<RolandRemoteSwitcher> device;
    QElapsedTimer clock;
    QList<Said> said;
    QStringList errors;
    QList<int> programs;
    // Counts successful connectionOpened signals, which is not the number of connections: without
    // a tally, each keep-alive reply adds one, as commandsOfTheModels() checks.
    int readyCount = 0;

    // `source` is the linked input, counted from 1. Tally lists count from 0, so source 5 is
    // matched by entry 4.
    RolandModelSettings settingsFor(RolandSwitcherModel model, int source = 1,
                                    bool takeOnAir = true) {
        RolandModelSettings settings;
        settings.host = QStringLiteral("127.0.0.1");
        settings.port = peer->port();
        // Two of the models get the eight-character password, the others the four-character one; a
        // wrong length is refused by open() before anything connects.
        settings.password =
            model == RolandSwitcherModel::V80Hd || model == RolandSwitcherModel::V1_4K
                ? kLongPassword
                : kPassword;
        settings.sourceNumber = source;
        settings.takeOnAirWhenProgramSelected = takeOnAir;
        return settings;
    }

    // A peer that behaves like the model, the linked input `on` in its tally.
    void playModel(const QByteArray& name, int tallySize, const QList<int>& on = {}) {
        peer->versionName = name;
        // Two digits per entry: a size of 52 gives 104 digits, and 52 is the hexadecimal 34 at the
        // end of the request "RQH:0C0000,000034;". A size of 0 stands for a model that is not
        // asked for a tally.
        peer->tally = RolandLanPeer::tallyDigits(tallySize, on);
        peer->expectPassword = true;
        // Each list element is a separate piece of the greeting, which lets a test split or delay
        // the prompt.
        peer->greeting = {"Password:"};
    }

    // Connects the signals but does not open, so nothing said during open() is missed and a test
    // can still add its own connections. The returned pointer is owned by `device` and dies with
    // the next build() or with cleanup().
    RolandRemoteSwitcher* build(RolandSwitcherModel model, const RolandModelSettings& settings,
                                bool report = true) {
        device = std::make_unique<RolandRemoteSwitcher>(model, settings, report);
        SwitcherDevice* const d = device.get();
        connect(d, &SwitcherDevice::diagnosticEvent, this,
                [this](const QString& kind, const QString& detail) {
                    said << Said{kind + " " + detail, clock.elapsed()};
                });
        connect(d, &SwitcherDevice::connectionOpened, this, [this](bool ok, const QString& text) {
            said << Said{(ok ? "READY " : "NOT READY ") + text, clock.elapsed()};
            readyCount += ok ? 1 : 0;
        });
        connect(d, &SwitcherDevice::errorOccurred, this, [this](const QString& text) {
            said << Said{"ERROR " + text, clock.elapsed()};
            errors << text;
        });
        connect(d, &SwitcherDevice::programInputChanged, this, [this](int input) {
            said << Said{QStringLiteral("PROGRAM %1").arg(input), clock.elapsed()};
            programs << input;
        });
        return device.get();
    }

    bool openAndWaitReady(RolandSwitcherModel model, const RolandModelSettings& settings,
                          bool report = true) {
        QString error;
        // open() returning false means the settings were refused, and no signal would follow to
        // wait for.
        if (!build(model, settings, report)->open(&error)) {
            qWarning() << error;
            return false;
        }
        // At least one rather than exactly one, since a keep-alive may add more before the wait
        // looks. The 30 s is only a ceiling; the wait ends as soon as the condition holds.
        return QTest::qWaitFor([this] { return readyCount >= 1; }, 30000);
    }

    // `count` is the total since init(), not the number of further errors, so waiting for a second
    // error takes 2.
    bool waitForError(int count = 1) {
        return QTest::qWaitFor([this, count] { return errors.size() >= count; }, 30000);
    }

    // Gives the time of the first entry that starts with `what`, or -1 if there is none. Tests use
    // ">= 0" as "has been said" and "-1" as "was not said"; later repetitions are not seen.
    qint64 timeOf(const QString& what) const {
        for (const Said& s : said)
            if (s.what.startsWith(what))
                return s.atMs;
        return -1;
    }

private Q_SLOTS:
    void initTestCase() { previousHandler = qInstallMessageHandler(captureLog); }
    void cleanupTestCase() { qInstallMessageHandler(previousHandler); }

    void init() {
        clock.start();
        said.clear();
        errors.clear();
        programs.clear();
        readyCount = 0;
        logLines.clear();
        peer = std::make_unique<RolandLanPeer>();
    }

    // Whatever the scenario, the password went only to the peer.
    void cleanup() {
        // Destroying the device before the search means that anything it says while closing is
        // checked too.
        device.reset();
        for (const Said& s : said) {
            QVERIFY2(!s.what.contains(kPassword), qPrintable(s.what));
            QVERIFY2(!s.what.contains(kLongPassword), qPrintable(s.what));
        }
        // The long password begins with the short one, so this single search covers both.
        for (const QString& line : logLines)
            QVERIFY2(!line.contains(kPassword), qPrintable(line));
        peer.reset();
    }

    // Checks the whole opening exchange byte for byte: Telnet negotiation, a prompt split in two,
    // the password line, version, status, ready.
    void handshake() {
        playModel("V-160HD", 52, {0});
        // Telnet option bytes come mixed with the prompt. The DO for option 1 is answered with
        // WONT and the WILL for option 3 with DONT; the WONT, the subnegotiation and the doubled
        // 0xFF get no answer. "Password:" arrives in two pieces, so the device has to recognise it
        // across them.
        peer->greeting = {QByteArray("\xff\xfd\x01\xff\xfb\x03\xff\xfc\x05"
                                     "\xff\xfa\x18\x01\x41\xff\xf0"
                                     "\xff\xff"
                                     "Pass"),
                          QByteArray("word:")};
        QVERIFY(openAndWaitReady(RolandSwitcherModel::V160Hd,
                                 settingsFor(RolandSwitcherModel::V160Hd)));
        // The first status request belongs to connecting; the second shows that polling goes on
        // afterwards.
        QVERIFY(peer->waitForCommands("RQH:", 2));
        QVERIFY(peer->received.startsWith("\xff\xfc\x01\xff\xfe\x03" + kPassword.toLatin1()
                                          + "\r\nVER;RQH:0C0000,000034;"));
        QCOMPARE(peer->passwordLines, QList<QByteArray>{kPassword.toLatin1()});
        // One 0xFF for each of the two negotiation answers; a third would mean that something else
        // was answered as well.
        QCOMPARE(peer->received.count('\xff'), 2);
        QCOMPARE(peer->commandTexts().mid(0, 3),
                 QList<QByteArray>({"VER;", "RQH:0C0000,000034;", "RQH:0C0000,000034;"}));
        // The device holds back its first command after the password. A peer that prompts again
        // within this gap, like the 20 ms row of passwordRejected(), does so before "VER;" is
        // sent.
        QVERIFY(timeOf("TX VER;") - timeOf("AUTH Password sent (omitted).") >= 150);
        // Fixed positions pin the order as well as the texts, so one more diagnostic before READY
        // shifts the indexes used here.
        QCOMPARE(said.at(0).what, QStringLiteral("AUTH Password sent (omitted)."));
        QCOMPARE(said.at(2).what, QStringLiteral("VERSION VER:V-160HD,1.00"));
        QCOMPARE(said.at(5).what, QStringLiteral("READY V-160HD / LAN"));
        // Linked input on program at connecting: only the baseline, no program change.
        QVERIFY(programs.isEmpty());
        QCOMPARE(device->connectionDetail(), QStringLiteral("V-160HD / LAN"));
    }

    void passwordRejected_data() {
        QTest::addColumn<int>("repromptMs");
        // 20 ms falls inside the pause of at least 150 ms between password and "VER;", so this row
        // covers a rejection while no command is waiting for a reply.
        QTest::newRow("at once") << 20;
        // After "VER;" went out: without the mend this was "No response to VER;".
        QTest::newRow("later") << 1000;
    }

    void passwordRejected() {
        QFETCH(int, repromptMs);
        playModel("V-160HD", 52);
        peer->repromptAfterMs = repromptMs;
        build(RolandSwitcherModel::V160Hd, settingsFor(RolandSwitcherModel::V160Hd))->open(nullptr);
        QVERIFY(waitForError());
        QCOMPARE(errors, QStringList{"V-160HD: Network password was rejected."});
        // A second prompt counts as a rejection and is not answered by sending the password again.
        QCOMPARE(peer->passwordLines.size(), 1);
        QCOMPARE(readyCount, 0);
    }

    // The follow-up of a password sent on a connection that was closed never acts on the next
    // connection, whose prompt comes later.
    void reopenDuringThePasswordPhase() {
        playModel("V-160HD", 52);
        // Ten empty pieces go ahead of the prompt to put it off, which leaves time for a leftover
        // follow-up from the first connection to show itself on the second.
        peer->greeting = QList<QByteArray>(10, QByteArray()) << "Password:";
        build(RolandSwitcherModel::V160Hd, settingsFor(RolandSwitcherModel::V160Hd))->open(nullptr);
        // AUTH is said when the password goes out, so the reopening below lands between the
        // password and "VER;".
        QVERIFY(QTest::qWaitFor([this] { return timeOf("AUTH") >= 0; }, 30000));
        QVERIFY(device->open(nullptr));
        QVERIFY(QTest::qWaitFor([this] { return readyCount == 1; }, 30000));
        QCOMPARE(peer->connectionTimes.size(), 2);
        // The first connection's line may be left unread; the second one's is the password.
        QCOMPARE(peer->passwordLines.last(), kPassword.toLatin1());
        // Connections count from 1. The very first command being on the second one proves that the
        // first sent nothing after its password.
        QCOMPARE(peer->commands.first().connection, 2);
        QCOMPARE(peer->commands.first().text, QByteArray("VER;"));
        QVERIFY(errors.isEmpty());
    }

    void otherModelKeepsReconnecting() {
        playModel("V-80HD", 52);
        build(RolandSwitcherModel::V160Hd, settingsFor(RolandSwitcherModel::V160Hd))->open(nullptr);
        // Three connections and two equal errors show that a wrong model ends the attempt but not
        // the retrying, and that each attempt reports it anew.
        QVERIFY(QTest::qWaitFor([this] { return peer->connectionTimes.size() >= 3; }, 30000));
        QVERIFY(waitForError(2));
        QCOMPARE(errors.first(),
                 QStringLiteral("V-160HD: Connected device does not match the selected model."));
        QCOMPARE(errors.at(1), errors.first());
        QCOMPARE(readyCount, 0);
    }

    // With input 5 linked, only two changes count: it comes on program (reported as 5) or another
    // input takes over (reported as 0, not as that input's number).
    void tallyTable() {
        playModel("V-160HD", 52);
        QVERIFY(openAndWaitReady(RolandSwitcherModel::V160Hd,
                                 settingsFor(RolandSwitcherModel::V160Hd, 5)));
        // Waits for two further requests because the first may be the only one answered from the
        // new tally; once the second arrives, the device has dealt with that answer.
        const auto pollsAfterChange = [this] {
            return peer->waitForCommands("RQH:", peer->countOf("RQH:") + 2);
        };
        peer->tally = RolandLanPeer::tallyDigits(52, {4});
        QVERIFY(QTest::qWaitFor([this] { return !programs.isEmpty(); }, 30000));
        // The tally stays the same over these polls, so a device that reported on every poll would
        // add a second 5 here.
        QVERIFY(pollsAfterChange());
        QCOMPARE(programs, QList<int>{5});
        peer->tally = RolandLanPeer::tallyDigits(52, {1});
        QVERIFY(QTest::qWaitFor([this] { return programs.size() == 2; }, 30000));
        // No source on program at all: nothing.
        peer->tally = RolandLanPeer::tallyDigits(52);
        QVERIFY(pollsAfterChange());
        QCOMPARE(programs, QList<int>({5, 0}));
        QVERIFY(errors.isEmpty());
    }

    void statusReplies_data() {
        QTest::addColumn<QByteArray>("versionReply");
        QTest::addColumn<QByteArray>("statusReply");
        QTest::addColumn<QString>("failure");
        // 104 zeros, the right length for 52 entries; the rows below damage one thing each.
        const QByteArray zeros = RolandLanPeer::tallyDigits(52);
        const QByteArray ok = "VER:V-160HD;";
        QTest::newRow("103 digits") << ok << "DTH:0C0000," + zeros.chopped(1) + ";"
                                    << "V-160HD: Invalid parameter response.";
        QTest::newRow("105 digits") << ok << "DTH:0C0000," + zeros + "0;"
                                    << "V-160HD: Invalid parameter response.";
        // Only the digits are wrong here, and this counts as a malformed reply. The next row uses
        // permitted digits in a pair that is no tally value, which gives a different error.
        QTest::newRow("digit 3") << ok << "DTH:0C0000,03" + zeros.mid(2) + ";"
                                 << "V-160HD: Invalid parameter response.";
        QTest::newRow("pair 10") << ok << "DTH:0C0000,10" + zeros.mid(2) + ";"
                                 << "V-160HD: Invalid tally value.";
        QTest::newRow("lower-case prefix") << ok << "dth:0c0000," + zeros + ";" << QString();
        // Keywords of version and error replies are matched in upper case only. Were "ver:"
        // accepted, V-80HD would fail the model check; "err:1" is likewise no error, and a version
        // reply arriving while the status is awaited is passed over.
        QTest::newRow("lower-case err and ver")
            << QByteArray("ver:V-80HD;VER:V-160HD,1.00;")
            << "err:1;VER:V-80HD;DTH:0C0000," + zeros + ";" << QString();
        QTest::newRow("error reply")
            << QByteArray("ERR:0;") << QByteArray() << "V-160HD: Device rejected command: ERR:0";
        // The password is replaced by a marker before the text is cut. "ERR:" plus the first 12
        // characters of the marker make 16, so the marker itself appears cut short.
        QTest::newRow("password echoed in an error")
            << "ERR:" + kPassword.toLatin1() + ";" << QByteArray()
            << "V-160HD: Device rejected command: ERR:[password om";
        // "VER:V-160HD," has 12 bytes, so 1024 - 12 filler bytes make a frame of exactly 1,024.
        // The closing semicolon is not counted, and one more byte in the next row is refused.
        QTest::newRow("frame of 1,024 bytes") << "VER:V-160HD," + QByteArray(1024 - 12, 'x') + ";"
                                              << "DTH:0C0000," + zeros + ";" << QString();
        QTest::newRow("frame of 1,025 bytes")
            << "VER:V-160HD," + QByteArray(1025 - 12, 'x') + ";" << QByteArray()
            << "V-160HD: Response frame exceeded the limit.";
    }

    void statusReplies() {
        QFETCH(QByteArray, versionReply);
        QFETCH(QByteArray, statusReply);
        QFETCH(QString, failure);
        playModel("V-160HD", 52);
        // Returning true sends `reply` in place of the peer's own answer. The replies are captured
        // by copy because the peer keeps the function after this slot has returned.
        peer->intercept = [versionReply, statusReply](const QByteArray& command,
                                                      QByteArray* reply) {
            *reply = command == "VER;" ? versionReply : statusReply;
            return true;
        };
        build(RolandSwitcherModel::V160Hd, settingsFor(RolandSwitcherModel::V160Hd))->open(nullptr);
        // Waits for either outcome, so an unexpected one fails at the comparison below instead of
        // running into the time limit.
        QVERIFY(QTest::qWaitFor([this] { return readyCount > 0 || !errors.isEmpty(); }, 30000));
        if (failure.isEmpty()) {
            QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0)));
            QCOMPARE(readyCount, 1);
        } else {
            QCOMPARE(errors, QStringList{failure});
            QCOMPARE(readyCount, 0);
        }
    }

    void ownSelectIsWatched_data() {
        QTest::addColumn<bool>("confirmed");
        QTest::newRow("switcher shows it") << true;
        QTest::newRow("switcher never shows it") << false;
    }

    // After its own select the device expects the input to appear in the tally. Input 1 is on at
    // first and stays on in the unconfirmed row, so the old picture must not be reported as a
    // change straight away.
    void ownSelectIsWatched() {
        QFETCH(bool, confirmed);
        playModel("V-160HD", 52, {0});
        QVERIFY(openAndWaitReady(RolandSwitcherModel::V160Hd,
                                 settingsFor(RolandSwitcherModel::V160Hd, 4)));
        QString error;
        QVERIFY(device->setProgramInput(4, &error));
        QVERIFY(peer->waitForCommands("DTH:", 1));
        // The command carries the input less one in hexadecimal: input 4 becomes 03.
        QCOMPARE(peer->startingWith("DTH:"), QList<QByteArray>{"DTH:002100,03;"});
        QVERIFY(QTest::qWaitFor([this] { return timeOf("RX ACK") >= 0; }, 30000));
        if (confirmed) {
            peer->tally = RolandLanPeer::tallyDigits(52, {3});
            // Two more requests make sure the tally showing input 4 was read before it changes
            // again.
            QVERIFY(peer->waitForCommands("RQH:", peer->countOf("RQH:") + 2));
            // The confirmation emits nothing; leaving the input again is reported at once.
            QVERIFY(programs.isEmpty());
            peer->tally = RolandLanPeer::tallyDigits(52, {0});
            QVERIFY(QTest::qWaitFor([this] { return !programs.isEmpty(); }, 30000));
            QCOMPARE(timeOf("OBSERVATION"), -1);
        } else {
            QVERIFY(QTest::qWaitFor([this] { return !programs.isEmpty(); }, 30000));
            const qint64 observed = timeOf(
                "OBSERVATION Requested input was not observed before "
                "another source became active.");
            QVERIFY(observed >= 0);
            // Measured from the acknowledgement, not from the sending of the command.
            QVERIFY2(observed - timeOf("RX ACK") >= 4750,
                     qPrintable(QString::number(observed - timeOf("RX ACK"))));
            // The change to 0 is held back until the device gives up on its own select; reporting
            // it sooner would undo a select that the switcher is still carrying out.
            QVERIFY(timeOf("PROGRAM 0") >= observed);
        }
        QCOMPARE(programs, QList<int>{0});
    }

    void commandsOfTheModels_data() {
        // Carried as int and cast back in the test, so the column needs no metatype for the enum.
        QTest::addColumn<int>("model");
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<int>("tallySize");
        QTest::addColumn<int>("input");
        QTest::addColumn<QByteArray>("programCommand");
        QTest::addColumn<QByteArray>("fadeOn");
        QTest::addColumn<QByteArray>("fadeOff");
        QTest::newRow("V-600UHD") << int(RolandSwitcherModel::V600Uhd) << QByteArray("V-600UHD")
                                  << 0 << 1 << QByteArray("PGM:0;") << QByteArray("FDE:1;")
                                  << QByteArray("FDE:0;");
        // Input 12 less one is 11, hexadecimal 0B, which tells hexadecimal from decimal where the
        // small inputs of the other rows cannot.
        QTest::newRow("VR-120HD") << int(RolandSwitcherModel::Vr120Hd) << QByteArray("VR-120HD")
                                  << 37 << 12 << QByteArray("DTH:001B00,0B;")
                                  << QByteArray("FTB:ON;") << QByteArray("FTB:OFF;");
        // Empty fade commands mark a model without fade to black; the test then expects the call
        // to be refused.
        QTest::newRow("V-1-4K") << int(RolandSwitcherModel::V1_4K) << QByteArray("V-1-4K") << 15
                                << 5 << QByteArray("DTH:001200,04;") << QByteArray()
                                << QByteArray();
    }

    void commandsOfTheModels() {
        QFETCH(int, model);
        QFETCH(QByteArray, name);
        QFETCH(int, tallySize);
        QFETCH(int, input);
        QFETCH(QByteArray, programCommand);
        QFETCH(QByteArray, fadeOn);
        QFETCH(QByteArray, fadeOff);
        const auto m = RolandSwitcherModel(model);
        playModel(name, tallySize);
        QVERIFY(openAndWaitReady(m, settingsFor(m, 1, false), false));
        QString error;
        QVERIFY(device->setProgramInput(input, &error));
        QVERIFY(peer->waitForCommands(programCommand, 1));
        QString refused;
        QCOMPARE(device->setProgramInput(0, &refused), false);
        QCOMPARE(refused, QStringLiteral("Switcher is not ready or input is out of range."));
        refused.clear();
        // The upper limit comes from the model's profile, so the first number beyond it is tested
        // for each model. Like input 0 it is refused in the call itself, with no error signal.
        QCOMPARE(device->setProgramInput(tavrin::rolandSwitcherProfile(m).inputs + 1, &refused),
                 false);
        QCOMPARE(refused, QStringLiteral("Switcher is not ready or input is out of range."));
        if (fadeOn.isEmpty()) {
            QCOMPARE(device->setFadeToBlack(true, &refused), false);
            QCOMPARE(refused, QStringLiteral("FTB is unavailable for this model or connection."));
        } else {
            QVERIFY(device->setFadeToBlack(true, &error));
            QVERIFY(device->setFadeToBlack(false, &error));
            QVERIFY(peer->waitForCommands(fadeOff, 1));
            QVERIFY(peer->commandTexts().indexOf(fadeOn) < peer->commandTexts().indexOf(fadeOff));
        }
        if (tallySize == 0) {
            // Keep-alive "VER;" every 2 s, each reply a ready report.
            QVERIFY(QTest::qWaitFor([this] { return readyCount >= 3; }, 30000));
            QList<qint64> readyTimes;
            for (const Said& s : said)
                if (s.what == "READY V-600UHD / LAN")
                    readyTimes << s.atMs;
            // Compares the second and third reports, as the first comes from connecting and not
            // from the 2 s timer. 1900 is 2000 less the 5 % by which a coarse timer may fire
            // early.
            QVERIFY2(readyTimes.at(2) - readyTimes.at(1) >= 1900,
                     qPrintable(QString::number(readyTimes.at(2) - readyTimes.at(1))));
            QCOMPARE(peer->countOf("RQH:"), 0);
        }
        QVERIFY(errors.isEmpty());
    }

    void refusals_data() {
        QTest::addColumn<int>("model");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("refusal");
        const QString address = QStringLiteral("Enter a valid IPv4 address.");
        const int v160 = int(RolandSwitcherModel::V160Hd);
        QTest::newRow("0.0.0.0") << v160 << "0.0.0.0" << kPassword << address;
        QTest::newRow("broadcast") << v160 << "255.255.255.255" << kPassword << address;
        QTest::newRow("multicast") << v160 << "224.0.0.1" << kPassword << address;
        QTest::newRow("IPv6") << v160 << "::1" << kPassword << address;
        QTest::newRow("host name") << v160 << "localhost" << kPassword << address;
        QTest::newRow("short form") << v160 << "127.1" << kPassword << address;
        QTest::newRow("short password")
            << v160 << "127.0.0.1"
            << "Zq7"
            << "Enter the 4-character network password configured on the switcher.";
        // Four characters long, so it passes on length and is refused for the tab alone.
        QTest::newRow("control character")
            << v160 << "127.0.0.1"
            << "Zq\t7"
            << "Enter the 4-character network password configured on the switcher.";
        QTest::newRow("V-1HD+") << int(RolandSwitcherModel::V1HdPlus) << "127.0.0.1" << QString()
                                << "Selected switcher is unavailable on this platform.";
    }

    // A refused open() leaves no trace: the reason comes back in the error text, no signal is
    // emitted and the peer sees no connection. Later commands are refused as not ready rather than
    // kept for a connection.
    void refusals() {
        QFETCH(int, model);
        QFETCH(QString, host);
        QFETCH(QString, password);
        QFETCH(QString, refusal);
        RolandModelSettings settings = settingsFor(RolandSwitcherModel(model));
        settings.host = host;
        settings.password = password;
        build(RolandSwitcherModel(model), settings);
        QString error;
        QVERIFY(!device->open(&error));
        QCOMPARE(error, refusal);
        QString notReady;
        QVERIFY(!device->setProgramInput(1, &notReady));
        QCOMPARE(notReady, QStringLiteral("Switcher is not ready or input is out of range."));
        QVERIFY(!device->setFadeToBlack(true, &notReady));
        QCOMPARE(notReady, QStringLiteral("FTB is unavailable for this model or connection."));
        QVERIFY(said.isEmpty());
        QCOMPARE(peer->connectionTimes.size(), 0);
    }

    void refusedConnectionIsRetried() {
        quint16 closedPort = 0;
        {
            // Listening on port 0 makes the system pick a free port, and leaving the block closes
            // it again, which yields a port number where a connection is refused.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            closedPort = probe.serverPort();
        }
        RolandModelSettings settings = settingsFor(RolandSwitcherModel::V160Hd);
        settings.port = closedPort;
        build(RolandSwitcherModel::V160Hd, settings)->open(nullptr);
        // Three errors give two gaps to measure.
        QVERIFY(waitForError(3));
        QList<qint64> times;
        for (const Said& s : said)
            if (s.what.startsWith("ERROR "))
                times << s.atMs;
        QCOMPARE(errors.at(0), QStringLiteral("V-160HD: Connection refused"));
        QCOMPARE(errors.at(1), errors.at(0));
        for (int i = 1; i < 3; ++i) {
            const qint64 gap = times.at(i) - times.at(i - 1);
            // A coarse 3 s timer fires up to 5 % early and, on a busy machine, late: a skipped
            // retry would show as a gap of two periods.
            QVERIFY2(gap >= 2850 && gap < 5000, qPrintable(QString::number(gap)));
        }
        // Each failed attempt is told twice, as an error and as an unsuccessful connectionOpened.
        QCOMPARE(std::count_if(said.begin(), said.end(),
                               [](const Said& s) { return s.what.startsWith("NOT READY"); }),
                 3);
    }

    void queueHoldsThirtyTwo() {
        playModel("V-160HD", 52);
        // Selects get no answer at all, so the first stays in flight and the queue behind it
        // cannot drain while it is being filled.
        peer->intercept = [](const QByteArray& command, QByteArray* reply) {
            reply->clear();
            return command.startsWith("DTH:");
        };
        build(RolandSwitcherModel::V160Hd, settingsFor(RolandSwitcherModel::V160Hd));
        // At the moment it becomes ready nothing is in flight: one goes out, 32 wait.
        QList<bool> accepted;
        QString last;
        // Selecting inside the ready signal catches the moment before the next poll is sent. The
        // check on `accepted` limits this to the first ready report.
        connect(device.get(), &SwitcherDevice::connectionOpened, this, [&](bool ok) {
            if (!ok || !accepted.isEmpty())
                return;
            // One in flight and 32 waiting make 33 accepted; the 34th finds the queue full.
            for (int i = 0; i < 34; ++i)
                accepted << device->setProgramInput(2, &last);
        });
        device->open(nullptr);
        QVERIFY(waitForError());
        QCOMPARE(accepted.count(true), 33);
        QCOMPARE(accepted.last(), false);
        QCOMPARE(last, QStringLiteral("Command queue full."));
        // A full queue is reported through the error signal as well as in the refused call.
        QCOMPARE(errors, QStringList{"V-160HD: Command queue full."});
    }

    void flowControl() {
        playModel("V-160HD", 52);
        // The first select is acknowledged and then held up; the second waits for XON.
        peer->intercept = [this](const QByteArray& command, QByteArray* reply) {
            if (!command.startsWith("DTH:"))
                return false;
            *reply = peer->countOf("DTH:") == 1 ? QByteArray("\x06\x13") : QByteArray("\x13");
            return true;
        };
        QVERIFY(openAndWaitReady(RolandSwitcherModel::V160Hd,
                                 settingsFor(RolandSwitcherModel::V160Hd), false));
        QVERIFY(device->setProgramInput(2, nullptr));
        QVERIFY(device->setProgramInput(3, nullptr));
        QVERIFY(QTest::qWaitFor([this] { return timeOf("RX ACK") >= 0; }, 30000));
        // Taken before the timer starts, so it is a lower limit for the XON (0x11) and for the
        // select that waits for it.
        const qint64 resumed = peer->nowMs() + 300;
        QTimer::singleShot(300, peer.get(), [this] { peer->send("\x11"); });
        QVERIFY(peer->waitForCommands("DTH:", 2));
        // The peer's command list and its texts share their indexes, so the position found in one
        // gives the time in the other.
        QVERIFY(peer->commands.at(peer->commandTexts().lastIndexOf("DTH:002100,02;")).atMs
                >= resumed);
        QCOMPARE(peer->startingWith("DTH:"),
                 QList<QByteArray>({"DTH:002100,01;", "DTH:002100,02;"}));
        // Held up again with a command in flight, and no XON.
        QVERIFY(waitForError());
        QCOMPARE(errors, QStringList{"V-160HD: No response to DTH:002100,02;"});
        // XOFF holds back sending but does not stop the wait for a reply: the command in flight
        // still times out, counted from when it was sent.
        const qint64 wait = timeOf("ERROR") - timeOf("TX DTH:002100,02;");
        QVERIFY2(wait >= 3900, qPrintable(QString::number(wait)));
    }

    void connectionLosses_data() {
        QTest::addColumn<int>("cue");
        QTest::addColumn<QString>("failure");
        QTest::newRow("peer closes") << 0 << "V-160HD: Transport disconnected.";
        QTest::newRow("no prompt") << 1 << "V-160HD: Network authentication timed out.";
        QTest::newRow("error while idle") << 2 << "V-160HD: Device rejected command: ERR:4";
    }

    // `cue` selects the trouble: 0 closes the connection, 1 withholds the prompt, 2 sends an error
    // that answers no command. In cases 0 and 2 the device has to report once and come back by
    // itself.
    void connectionLosses() {
        QFETCH(int, cue);
        QFETCH(QString, failure);
        playModel("V-160HD", 52, {0});
        if (cue == 1)
            peer->greeting.clear();
        build(RolandSwitcherModel::V160Hd, settingsFor(RolandSwitcherModel::V160Hd))->open(nullptr);
        if (cue != 1) {
            QVERIFY(QTest::qWaitFor([this] { return readyCount == 1; }, 30000));
            if (cue == 0)
                peer->dropConnection();
            else
                peer->send("ERR:4;");
        }
        QVERIFY(waitForError());
        QCOMPARE(errors, QStringList{failure});
        if (cue == 1) {
            // Counted from init(), which runs shortly before open(). The test ends here because
            // without a prompt no later attempt could become ready.
            const qint64 wait = timeOf("ERROR");
            QVERIFY2(wait >= 3900, qPrintable(QString::number(wait)));
            return;
        }
        // The next attempt comes up again, from a new baseline that takes nothing ON AIR.
        QVERIFY(QTest::qWaitFor([this] { return readyCount == 2; }, 30000));
        QCOMPARE(peer->connectionTimes.size(), 2);
        // Each connection logs in afresh, so the password is sent once on each of the two.
        QCOMPARE(peer->passwordLines.size(), 2);
        // Input 1 is both linked and on program throughout, so a device that took the first tally
        // after reconnecting for a change would report 1 here.
        QVERIFY(programs.isEmpty());
        QCOMPARE(errors.size(), 1);
    }
};

// The class with Q_OBJECT is defined in a .cpp, so the moc output has to be included after it;
// without that include the program does not link.
TAVRIN_TEST(TestRolandRemoteSwitcher)
#include "tst_roland_remote_switcher.moc"
