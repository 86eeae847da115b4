/*
 * Runs the VR-50HD MK II LAN device against a RolandLanPeer on the loopback address. A test sets
 * what the peer answers, opens the device and waits; signals from the device are recorded with
 * their time in said, with errors, programs and readyCount beside it, and the checks read those
 * records and the commands the peer received. Connecting sends VER; and then QPG;, and the device
 * is ready only after both are answered; from then on it keeps polling QPG;. init and cleanup give
 * each test function and data row a fresh peer and empty records.
 */
#include "common/tavrin_test.h"
#include "roland_lan_peer.h"
#include "switchers/roland_vr50hd_lan_switcher.h"

#include <QElapsedTimer>

#include <memory>

using switchertest::RolandLanPeer;
using tavrin::RolandVr50HdLanSwitcher;
using tavrin::SwitcherDevice;

class TestRolandVr50HdLanSwitcher : public QObject {
    Q_OBJECT

private:
    struct Said {
        QString what;
        qint64 atMs;
    };

    std::unique_ptr<RolandLanPeer> peer;
    std::unique_ptr<RolandVr50HdLanSwitcher> device;
    QElapsedTimer clock;
    QList<Said> said;
    QStringList errors;
    // Input numbers counted from 1, while the digits in QPG and PGM count from 0.
    QList<int> programs;
    int readyCount = 0;

    // Connects the signals before the caller can call open, so the first TX VER; is recorded too.
    // A second call would replace the device of the first.
    RolandVr50HdLanSwitcher* build(const QString& host, int port, bool report = true) {
        device = std::make_unique<RolandVr50HdLanSwitcher>(host, port, report);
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

    // The address has blanks around it, which the device must strip. An error ends the wait early,
    // so a failed connection does not take the full 30 seconds.
    bool openAndWaitReady(bool report = true) {
        if (!build(QStringLiteral(" 127.0.0.1 "), peer->port(), report)->open(nullptr))
            return false;
        return QTest::qWaitFor([this] { return readyCount >= 1 || !errors.isEmpty(); }, 30000)
               && readyCount == 1;
    }

    bool waitForError() {
        return QTest::qWaitFor([this] { return !errors.isEmpty(); }, 30000);
    }

    // Two more polls answered: the program status set before has been taken into account.
    bool waitTwoPolls() { return peer->waitForCommands("QPG;", peer->countOf("QPG;") + 2); }

    qint64 timeOf(const QString& what) const {
        for (const Said& s : said)
            if (s.what.startsWith(what))
                return s.atMs;
        return -1;
    }

private Q_SLOTS:
    void init() {
        clock.start();
        said.clear();
        errors.clear();
        programs.clear();
        readyCount = 0;
        peer = std::make_unique<RolandLanPeer>(RolandLanPeer::Framing::Stx);
        peer->versionName = "VR-50HDMK2";
    }

    void cleanup() {
        // The device goes before the peer; the other way round it would still be alive when the
        // connection drops and would report that as an error.
        device.reset();
        peer.reset();
    }

    void handshakeAndProgramReports() {
        // Two telnet offers, DO option 1 and WILL option 3; the device has to answer WONT 1 and
        // DONT 3.
        peer->greeting = {QByteArray("\xff\xfd\x01\xff\xfb\x03", 6)};
        QVERIFY(openAndWaitReady());
        // "VER;" goes out at connecting, so the refusals may come before or after it.
        const QByteArray refusals("\xff\xfc\x01\xff\xfe\x03");
        QCOMPARE(peer->received.count(refusals), 1);
        QCOMPARE(peer->received.count('\xff'), 2);
        QVERIFY(QByteArray(peer->received).replace(refusals, "").startsWith("\x02VER;\x02QPG;"));
        QCOMPARE(said.at(0).what, QStringLiteral("TX VER;"));
        QCOMPARE(said.at(1).what, QStringLiteral("VERSION VER:VR-50HDMK2,1.00"));
        // Entry 2 is left unchecked. The status 0 comes before READY, since the first answer to
        // QPG; completes the handshake.
        QCOMPARE(said.at(3).what, QStringLiteral("RX QPG:0"));
        const QString detail = QStringLiteral("VR-50HD MK II LAN 127.0.0.1:%1").arg(peer->port());
        QCOMPARE(said.at(4).what, "READY " + detail);
        QCOMPARE(device->connectionDetail(), detail);

        // Digit 2 is input 3. A later poll finds the change, and the two polls waited for after
        // that must not report it again.
        peer->programDigit = "2";
        QVERIFY(QTest::qWaitFor([this] { return !programs.isEmpty(); }, 30000));
        QVERIFY(waitTwoPolls());
        QCOMPARE(programs, QList<int>{3});
        // Input 5 is reported although it cannot be selected.
        peer->programDigit = "4";
        QVERIFY(QTest::qWaitFor([this] { return programs.size() == 2; }, 30000));
        QCOMPARE(programs, QList<int>({3, 5}));
        QString refused;
        QVERIFY(!device->setProgramInput(5, &refused));
        QCOMPARE(refused,
                 QStringLiteral("VR-50HD MK II requires a ready LAN connection and INPUT 1-4."));
        QVERIFY(device->setFadeToBlack(true, nullptr));
        QVERIFY(peer->waitForCommands("FDE:1;", 1));
        QVERIFY(errors.isEmpty());
    }

    void baselineTakesNothing() {
        // Set before connecting: the first status is the starting point, not a change, so input 2
        // is not reported.
        peer->programDigit = "1";
        QVERIFY(openAndWaitReady());
        QVERIFY(waitTwoPolls());
        peer->dropConnection();
        QVERIFY(waitForError());
        QCOMPARE(errors, QStringList{"VR-50HD MK II LAN disconnected."});
        // Changed while the connection is down. The device reconnects by itself, and the first
        // status of the new connection is again only a starting point.
        peer->programDigit = "3";
        QVERIFY(QTest::qWaitFor([this] { return readyCount == 2; }, 30000));
        QVERIFY(waitTwoPolls());
        QVERIFY(programs.isEmpty());
    }

    void ownSelectIsNoChange_data() {
        QTest::addColumn<bool>("echoBeforeAck");
        QTest::newRow("echo before the acknowledgement") << true;
        QTest::newRow("echo after the acknowledgement") << false;
    }

    void ownSelectIsNoChange() {
        QFETCH(bool, echoBeforeAck);
        QVERIFY(openAndWaitReady());
        // Returning false leaves the answer to the peer. For PGM:1; the handler also moves the
        // peer's own program, so that later polls agree with the echo. 06 alone is the
        // acknowledgement, a bare byte without STX or semicolon.
        peer->intercept = [this, echoBeforeAck](const QByteArray& command, QByteArray* reply) {
            if (command != "PGM:1;")
                return false;
            peer->programDigit = "1";
            *reply = echoBeforeAck ? QByteArray("\x02QPG:1;\x06") : QByteArray("\x06");
            return true;
        };
        QVERIFY(device->setProgramInput(2, nullptr));
        QVERIFY(QTest::qWaitFor([this] { return timeOf("RX ACK") >= 0; }, 30000));
        QVERIFY(waitTwoPolls());
        QVERIFY(programs.isEmpty());
        QCOMPARE(peer->startingWith("PGM:"), QList<QByteArray>{"PGM:1;"});
        QVERIFY(errors.isEmpty());
    }

    void reportsOffPollsSlowly() {
        QVERIFY(openAndWaitReady(false));
        peer->programDigit = "2";
        QVERIFY(waitTwoPolls());
        QVERIFY(programs.isEmpty());
        const QList<RolandLanPeer::Command>& commands = peer->commands;
        // With reports off the device still polls, only more slowly. The last two commands are
        // both QPG;, and only a lower bound is checked, so a busy machine that stretches the gap
        // does no harm.
        const qint64 gap =
            commands.at(commands.size() - 1).atMs - commands.at(commands.size() - 2).atMs;
        QVERIFY2(gap >= 1900, qPrintable(QString::number(gap)));
    }

    // An empty failure text means the device must become ready. A status is one digit from 0 to 4;
    // a CR at the end of a frame is dropped, but one at the front makes it a different frame,
    // which is ignored.
    void failures_data() {
        QTest::addColumn<QByteArray>("versionReply");
        QTest::addColumn<QByteArray>("statusReply");
        QTest::addColumn<QString>("failure");
        const QByteArray ok("\x02VER:VR-50HDMK2\r;");
        const QString status = QStringLiteral("Invalid VR-50HD MK II input status.");
        QTest::newRow("QPG:5") << ok << QByteArray("\x02QPG:5;") << status;
        QTest::newRow("empty value") << ok << QByteArray("\x02QPG:;") << status;
        QTest::newRow("two characters") << ok << QByteArray("\x02QPG:12;") << status;
        QTest::newRow("value with CR") << ok << QByteArray("\x02QPG:1\r;") << QString();
        QTest::newRow("CR before QPG is another frame")
            << ok << QByteArray("\x02\rQPG:1;\x02QPG:1;") << QString();
        QTest::newRow("reply without STX")
            << ok << QByteArray("QPG:0;") << "VR-50HD MK II LAN response timed out (QPG;).";
        QTest::newRow("name with spaces")
            << QByteArray("\x02VER:VR-50HD MK II;") << QByteArray()
            << "The LAN device did not identify itself as VR-50HDMK2.";
        QTest::newRow("name in lower case")
            << QByteArray("\x02VER:vr-50hdmk2;") << QByteArray()
            << "The LAN device did not identify itself as VR-50HDMK2.";
        // The literal is split after 02 because E is a hex digit and would be read as part of the
        // escape; A in the row below likewise.
        QTest::newRow("error reply") << QByteArray(
            "\x02"
            "ERR:0;") << QByteArray() << "VR-50HD MK II rejected VER;: ERR:0";
        QTest::newRow("text ACK is no acknowledgement") << QByteArray(
            "\x02"
            "ACK;\x02VER:VR-50HDMK2;") << QByteArray("\x02QPG:0;")
                                                        << QString();
        // "VER:VR-50HDMK2," has 15 characters, so 1009 times x fill the frame to 1024; STX and the
        // semicolon do not count.
        QTest::newRow("frame of 1,024 bytes")
            << "\x02VER:VR-50HDMK2," + QByteArray(1024 - 15, 'x') + ";" << QByteArray("\x02QPG:0;")
            << QString();
        QTest::newRow("frame of 1,025 bytes")
            << "\x02VER:VR-50HDMK2," + QByteArray(1025 - 15, 'x') + ";" << QByteArray()
            << "VR-50HD MK II LAN response exceeded the frame limit.";
    }

    void failures() {
        QFETCH(QByteArray, versionReply);
        QFETCH(QByteArray, statusReply);
        QFETCH(QString, failure);
        peer->intercept = [versionReply, statusReply](const QByteArray& command,
                                                      QByteArray* reply) {
            *reply = command == "VER;" ? versionReply : statusReply;
            return true;
        };
        build(QStringLiteral("127.0.0.1"), peer->port())->open(nullptr);
        QVERIFY(QTest::qWaitFor([this] { return readyCount > 0 || !errors.isEmpty(); }, 30000));
        if (failure.isEmpty()) {
            QVERIFY2(errors.isEmpty(), qPrintable(errors.value(0)));
            QCOMPARE(readyCount, 1);
            return;
        }
        QCOMPARE(errors, QStringList{failure});
        QCOMPARE(said.last().what, "ERROR " + failure);
        QCOMPARE(said.at(said.size() - 2).what, "NOT READY " + failure);
        // Only the row without STX sends this status. It is not taken as an answer, so the device
        // must have waited at least 2900 ms before giving up.
        if (statusReply == "QPG:0;") {
            const qint64 wait = timeOf("ERROR") - timeOf("TX QPG;");
            QVERIFY2(wait >= 2900, qPrintable(QString::number(wait)));
        }
    }

    void badStatusWhileIdleFails() {
        QVERIFY(openAndWaitReady(false));
        peer->send("\x02QPG:7;");
        QVERIFY(waitForError());
        QCOMPARE(errors, QStringList{"Invalid VR-50HD MK II input status."});
    }

    void refusals_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("port 0") << "127.0.0.1" << 0;
        QTest::newRow("port 65536") << "127.0.0.1" << 65536;
        QTest::newRow("host name") << "localhost" << 8023;
        QTest::newRow("0.0.0.0") << "0.0.0.0" << 8023;
        QTest::newRow("multicast") << "239.1.1.1" << 8023;
    }

    void refusals() {
        QFETCH(QString, host);
        QFETCH(int, port);
        QString error;
        // open refuses at once, before a signal is sent: the host must be a numeric IPv4 address
        // that can belong to one device, so localhost is not looked up.
        QVERIFY(!build(host, port)->open(&error));
        QCOMPARE(error, QStringLiteral(
                            "Enter the VR-50HD MK II IPv4 address and TCP port (default 8023)."));
        QVERIFY(!device->setFadeToBlack(true, &error));
        QCOMPARE(error, QStringLiteral("VR-50HD MK II LAN is not ready."));
        QVERIFY(said.isEmpty());
    }
};

TAVRIN_TEST(TestRolandVr50HdLanSwitcher)
#include "tst_roland_vr50hd_lan_switcher.moc"
