#include "common/tavrin_test.h"
#include "frame/helpers/chrony_server.h"
#include "frame/network_time_clock.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTimer>
#include <QUdpSocket>

#include <functional>
#include <memory>

#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <csignal>

using tavrin::NetworkTimeClock;
namespace ntp = tavrin::ntp;

namespace {

QByteArray bytes(const char* hex) {
    return QByteArray::fromHex(hex);
}

// The 8 bytes of an NTP timestamp for `ms` since 1970.
QByteArray timestampBytes(qint64 ms) {
    return ntp::buildRequest(ms).mid(40, 8);
}

struct ReplyContext {
    QByteArray request;
    qint64 receivedMs = 0;
};

}  // namespace

Q_DECLARE_METATYPE(std::function<QByteArray(const ReplyContext&)>)

namespace {

// A scripted server on the loopback interface: every request is answered by `reply` (nothing is
// sent when it returns an empty array), after `holdMs`, from the bound socket or from `sender`.
class ScriptedResponder : public QObject {
public:
    ScriptedResponder() {
        QVERIFY(m_socket.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        connect(&m_socket, &QUdpSocket::readyRead, this, [this] { answer(); });
    }

    quint16 port() const { return m_socket.localPort(); }

    std::function<QByteArray(const ReplyContext&)> reply;
    QUdpSocket* sender = nullptr;
    int holdMs = 0;
    int requests = 0;
    int repliesSent = 0;
    QList<QByteArray> requestBytes;

    // A valid server reply with the server clock `aheadMs` ahead of the system clock.
    static QByteArray validReply(const ReplyContext& context, qint64 aheadMs = 0, int stratum = 2) {
        QByteArray reply(48, '\0');
        reply[0] = char(0x24);
        reply[1] = char(stratum);
        reply.replace(24, 8, context.request.mid(40, 8));
        reply.replace(32, 8, timestampBytes(context.receivedMs + aheadMs));
        reply.replace(40, 8, timestampBytes(QDateTime::currentMSecsSinceEpoch() + aheadMs));
        return reply;
    }

private:
    void answer() {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket.receiveDatagram();
            ReplyContext context{datagram.data(), QDateTime::currentMSecsSinceEpoch()};
            ++requests;
            requestBytes.append(datagram.data());
            const QHostAddress to = datagram.senderAddress();
            const quint16 toPort = quint16(datagram.senderPort());
            auto send = [this, context, to, toPort] {
                if (!reply)
                    return;
                const QByteArray answer = reply(context);
                if (answer.isEmpty())
                    return;
                QUdpSocket* out = sender ? sender : &m_socket;
                if (out->writeDatagram(answer, to, toPort) == answer.size())
                    ++repliesSent;
            };
            if (holdMs > 0)
                QTimer::singleShot(holdMs, this, send);
            else
                send();
        }
    }

    QUdpSocket m_socket;
};

qint64 msFromSystem(const NetworkTimeClock& clock) {
    return QDateTime::currentDateTimeUtc().msecsTo(clock.currentLocalDateTime());
}

}  // namespace

class TestNetworkTimeClock : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void requestBytes_data() {
        QTest::addColumn<qint64>("t1Ms");
        QTest::addColumn<QByteArray>("transmit");
        // Seconds since 1900 (2208988800 = 0x83AA7E80 at 1970), fraction = ms * 2^32 / 1000.
        QTest::newRow("1970") << qint64(0) << bytes("83AA7E8000000000");
        QTest::newRow("one ms") << qint64(1) << bytes("83AA7E8000418937");
        QTest::newRow("999 ms") << qint64(999) << bytes("83AA7E80FFBE76C8");
        QTest::newRow("half second") << qint64(1500) << bytes("83AA7E8180000000");
        QTest::newRow("2023") << qint64(1700000000123) << bytes("E8FE6F801F7CED91");
        QTest::newRow("2036 rollover") << qint64(2085978496000) << bytes("0000000000000000");
        QTest::newRow("after 2036") << qint64(2085978497250) << bytes("0000000140000000");
    }

    void requestBytes() {
        QFETCH(qint64, t1Ms);
        QFETCH(QByteArray, transmit);
        const QByteArray request = ntp::buildRequest(t1Ms);
        QCOMPARE(request.size(), 48);
        QCOMPARE(quint8(request[0]), quint8(0x23));
        QCOMPARE(request.left(40), QByteArray(40, '\0').replace(0, 1, "\x23"));
        QCOMPARE(request.mid(40).toHex(), transmit.toHex());
    }

    void timestampConversion_data() {
        QTest::addColumn<quint32>("seconds");
        QTest::addColumn<quint32>("fraction");
        QTest::addColumn<double>("expectedMs");
        QTest::newRow("1970") << quint32(0x83AA7E80) << quint32(0) << 0.0;
        QTest::newRow("half second") << quint32(0x83AA7E81) << quint32(0x80000000) << 1500.0;
        QTest::newRow("2023") << quint32(0xE8FE6F80) << quint32(0) << 1700000000000.0;
        QTest::newRow("last second of era 0")
            << quint32(0xFFFFFFFF) << quint32(0) << 2085978495000.0;
        // 2^32 - 2208988800 = 2085978496 s: 2036-02-07T06:28:16Z.
        QTest::newRow("era 1 start") << quint32(0) << quint32(0) << 2085978496000.0;
        QTest::newRow("era 1 quarter second")
            << quint32(1) << quint32(0x40000000) << 2085978497250.0;
        QTest::newRow("era 1 end, 2104") << quint32(0x7FFFFFFF) << quint32(0) << 4233462143000.0;
        // Top bit set: the first half of era 0, 1968, before 1970.
        QTest::newRow("1968") << quint32(0x80000000) << quint32(0) << -61505152000.0;
    }

    void timestampConversion() {
        QFETCH(quint32, seconds);
        QFETCH(quint32, fraction);
        QFETCH(double, expectedMs);
        QCOMPARE(ntp::timestampToMs(seconds, fraction), expectedMs);
    }

    void replyAfter2036IsAccepted() {
        const QByteArray request = ntp::buildRequest(2085978497250);
        QByteArray reply(48, '\0');
        reply[0] = char(0x24);
        reply[1] = char(1);
        reply.replace(24, 8, request.mid(40, 8));
        reply.replace(32, 8, request.mid(40, 8));
        reply.replace(40, 8, request.mid(40, 8));
        const auto times = ntp::readReply(reply, request.mid(40, 8));
        QVERIFY(times);
        QCOMPARE(times->receiveMs, 2085978497250.0);
        QCOMPARE(ntp::networkTimeMs(2085978497250, *times, 2085978497260), 2085978497255);
    }

    void roundTripBounds_data() {
        QTest::addColumn<qint64>("t4Ms");
        QTest::addColumn<double>("serverHoldMs");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("5000 ms round trip") << qint64(5000) << 0.0 << true;
        QTest::newRow("5001 ms round trip") << qint64(5001) << 0.0 << false;
        QTest::newRow("-10 ms round trip") << qint64(0) << 10.0 << true;
        QTest::newRow("-11 ms round trip") << qint64(0) << 11.0 << false;
    }

    void roundTripBounds() {
        QFETCH(qint64, t4Ms);
        QFETCH(double, serverHoldMs);
        QFETCH(bool, accepted);
        const qint64 base = 1700000000000;
        const ntp::ReplyTimes times{double(base) + 100, double(base) + 100 + serverHoldMs};
        QCOMPARE(ntp::networkTimeMs(base, times, base + t4Ms).has_value(), accepted);
    }

    void networkTimeRoundsHalvesAwayFromZero() {
        // Offset ((101 - 0) + (101 - 1)) / 2 = 100.5 ms at T4 = 1.
        const ntp::ReplyTimes times{1700000000101.0, 1700000000101.0};
        QCOMPARE(ntp::networkTimeMs(1700000000000, times, 1700000000001), 1700000000102);
    }

    void beforeFirstReplyShowsSystemClock() {
        ScriptedResponder silent;
        NetworkTimeClock clock(QStringLiteral("127.0.0.1"), silent.port());
        clock.setTimeZone(QTimeZone(QByteArrayLiteral("Asia/Tokyo")));
        QVERIFY(!clock.isNetworkSynchronized());
        const QDateTime shown = clock.currentLocalDateTime();
        QCOMPARE(shown.timeZone(), QTimeZone(QByteArrayLiteral("Asia/Tokyo")));
        QVERIFY(qAbs(msFromSystem(clock)) < 1000);

        clock.setTimeZone(QTimeZone(QByteArrayLiteral("No/Such_Zone")));
        QCOMPARE(clock.timeZone(), QTimeZone::systemTimeZone());
        QCOMPARE(clock.currentLocalDateTime().timeZone(), QTimeZone::systemTimeZone());
    }

    void serverAheadWithHeldReply() {
        ScriptedResponder responder;
        responder.holdMs = 100;
        responder.reply = [](const ReplyContext& c) {
            return ScriptedResponder::validReply(c, 2000);
        };
        NetworkTimeClock clock(QStringLiteral("127.0.0.1"), responder.port());
        QSignalSpy changed(&clock, &NetworkTimeClock::networkSynchronizationChanged);
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toBool(), true);
        QVERIFY(clock.isNetworkSynchronized());
        QVERIFY(!clock.isSynchronizationInProgress());
        const qint64 ahead = msFromSystem(clock);
        QVERIFY2(qAbs(ahead - 2000) <= 50, qPrintable(QString::number(ahead)));
    }

    void laterFailureKeepsReference() {
        ScriptedResponder responder;
        responder.reply = [](const ReplyContext& c) {
            return ScriptedResponder::validReply(c, 60000);
        };
        NetworkTimeClock clock(QStringLiteral("127.0.0.1"), responder.port());
        QSignalSpy changed(&clock, &NetworkTimeClock::networkSynchronizationChanged);
        QSignalSpy started(&clock, &NetworkTimeClock::synchronizationStarted);
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QVERIFY(finished.at(0).at(0).toBool());

        responder.reply = nullptr;
        clock.synchronize();
        QVERIFY(clock.isSynchronizationInProgress());
        clock.synchronize();  // ignored while running
        QCOMPARE(started.size(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 2, 15000);
        QCOMPARE(finished.at(1).at(0).toBool(), false);
        QCOMPARE(changed.size(), 1);
        QVERIFY(clock.isNetworkSynchronized());
        QVERIFY(qAbs(msFromSystem(clock) - 60000) <= 1000);

        // A later success replaces the reference.
        responder.reply = [](const ReplyContext& c) {
            return ScriptedResponder::validReply(c, -30000);
        };
        clock.synchronize();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 3, 15000);
        QVERIFY(finished.at(2).at(0).toBool());
        QCOMPARE(changed.size(), 1);
        QVERIFY(qAbs(msFromSystem(clock) + 30000) <= 1000);
    }

    void rejectedReplies_data() {
        using Reply = std::function<QByteArray(const ReplyContext&)>;
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QString>("sender");  // "", "other port" or "other address"
        QTest::addColumn<bool>("accepted");

        auto patched = [](std::function<void(QByteArray&, const ReplyContext&)> patch) {
            return Reply([patch](const ReplyContext& c) {
                QByteArray reply = ScriptedResponder::validReply(c);
                patch(reply, c);
                return reply;
            });
        };
        auto header = [&](int byte0) {
            return patched([byte0](QByteArray& r, const ReplyContext&) { r[0] = char(byte0); });
        };
        auto stratum = [&](int value) {
            return patched([value](QByteArray& r, const ReplyContext&) { r[1] = char(value); });
        };

        QTest::newRow("valid") << patched([](QByteArray&, const ReplyContext&) {}) << QString()
                               << true;
        QTest::newRow("version 3") << header(0x1C) << QString() << true;
        QTest::newRow("stratum 15") << stratum(15) << QString() << true;
        QTest::newRow("stratum 0") << stratum(0) << QString() << false;
        QTest::newRow("stratum 16") << stratum(16) << QString() << false;
        QTest::newRow("leap 3") << header(0xE4) << QString() << false;
        QTest::newRow("client mode") << header(0x23) << QString() << false;
        QTest::newRow("broadcast mode") << header(0x25) << QString() << false;
        QTest::newRow("version 2") << header(0x14) << QString() << false;
        QTest::newRow("version 5") << header(0x2C) << QString() << false;
        QTest::newRow("wrong origin")
            << patched([](QByteArray& r, const ReplyContext&) { r[31] = char(r[31] ^ 0x01); })
            << QString() << false;
        QTest::newRow("short reply")
            << patched([](QByteArray& r, const ReplyContext&) { r.chop(1); }) << QString() << false;
        QTest::newRow("transmit before receive")
            << patched([](QByteArray& r, const ReplyContext& c) {
                   r.replace(40, 8, timestampBytes(c.receivedMs - 1000));
               })
            << QString() << false;
        QTest::newRow("receive time at 1970") << patched([](QByteArray& r, const ReplyContext&) {
            r.replace(32, 8, timestampBytes(0));
        }) << QString() << false;
        // A zero timestamp means "not set", never the first instant of the 2036 era.
        QTest::newRow("zero receive and transmit") << patched(
            [](QByteArray& r, const ReplyContext&) { r.replace(32, 16, QByteArray(16, '\0')); })
                                                   << QString() << false;
        QTest::newRow("zero receive") << patched([](QByteArray& r, const ReplyContext&) {
            r.replace(32, 8, QByteArray(8, '\0'));
        }) << QString() << false;
        QTest::newRow("zero transmit") << patched([](QByteArray& r, const ReplyContext&) {
            r.replace(40, 8, QByteArray(8, '\0'));
        }) << QString() << false;
        // The server claims to have held the request a second longer than the whole round trip.
        QTest::newRow("excessive delay") << patched([](QByteArray& r, const ReplyContext& c) {
            r.replace(32, 8, timestampBytes(c.receivedMs - 1000));
        }) << QString() << false;
        QTest::newRow("wrong source port") << patched([](QByteArray&, const ReplyContext&) {})
                                           << QStringLiteral("other port") << false;
        QTest::newRow("wrong source address") << patched([](QByteArray&, const ReplyContext&) {})
                                              << QStringLiteral("other address") << false;
    }

    void rejectedReplies() {
        using Reply = std::function<QByteArray(const ReplyContext&)>;
        QFETCH(Reply, reply);
        QFETCH(QString, sender);
        QFETCH(bool, accepted);

        ScriptedResponder responder;
        responder.reply = reply;
        QUdpSocket otherSender;
        if (sender == QLatin1String("other port")) {
            QVERIFY(otherSender.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
            responder.sender = &otherSender;
        } else if (sender == QLatin1String("other address")) {
            if (!otherSender.bind(QHostAddress(QStringLiteral("127.0.0.2")), responder.port()))
                QSKIP("127.0.0.2 cannot be bound here");
            responder.sender = &otherSender;
        }

        QElapsedTimer elapsed;
        elapsed.start();
        NetworkTimeClock clock(QStringLiteral("127.0.0.1"), responder.port());
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QCOMPARE(finished.at(0).at(0).toBool(), accepted);
        QCOMPARE(clock.isNetworkSynchronized(), accepted);
        QCOMPARE(responder.requests, 1);
        QCOMPARE(responder.repliesSent, 1);
        if (!accepted) {
            // One address: its response time runs out, well before the attempt's 8 s limit.
            QVERIFY2(elapsed.elapsed() >= 1400 && elapsed.elapsed() < 7500,
                     qPrintable(QString::number(elapsed.elapsed())));
            QVERIFY(qAbs(msFromSystem(clock)) < 1000);
        }
    }

    void validReplyAfterRejectedOneCounts() {
        // One request, two answers: the first echoes a wrong origin, the second is valid.
        QUdpSocket server;
        QVERIFY(server.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
        QObject::connect(&server, &QUdpSocket::readyRead, [&server] {
            while (server.hasPendingDatagrams()) {
                const QNetworkDatagram request = server.receiveDatagram();
                const ReplyContext c{request.data(), QDateTime::currentMSecsSinceEpoch()};
                QByteArray wrongOrigin = ScriptedResponder::validReply(c, 5000);
                wrongOrigin[24] = char(wrongOrigin[24] ^ 0x80);
                const QHostAddress to = request.senderAddress();
                const quint16 port = quint16(request.senderPort());
                server.writeDatagram(wrongOrigin, to, port);
                server.writeDatagram(ScriptedResponder::validReply(c, 5000), to, port);
            }
        });
        NetworkTimeClock clock(QStringLiteral("127.0.0.1"), server.localPort());
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(qAbs(msFromSystem(clock) - 5000) <= 1000);
    }

    void hostNameAsksIpv4First() {
        const QHostInfo info = QHostInfo::fromName(QStringLiteral("localhost"));
        bool v4 = false;
        bool v6 = false;
        for (const QHostAddress& a : info.addresses()) {
            v4 = v4 || a.protocol() == QAbstractSocket::IPv4Protocol;
            v6 = v6 || a.protocol() == QAbstractSocket::IPv6Protocol;
        }
        if (!v4)
            QSKIP("localhost does not resolve to an IPv4 address here");

        ScriptedResponder v4Server;
        QUdpSocket v6Server;
        QList<QByteArray> v6Requests;
        if (v6) {
            if (!v6Server.bind(QHostAddress::LocalHostIPv6, v4Server.port()))
                v6 = false;
            QObject::connect(&v6Server, &QUdpSocket::readyRead, [&] {
                while (v6Server.hasPendingDatagrams()) {
                    const QNetworkDatagram request = v6Server.receiveDatagram();
                    v6Requests.append(request.data());
                    const ReplyContext c{request.data(), QDateTime::currentMSecsSinceEpoch()};
                    v6Server.writeDatagram(ScriptedResponder::validReply(c, 3000),
                                           request.senderAddress(), quint16(request.senderPort()));
                }
            });
        }
        // The IPv4 server stays silent, so an IPv6 address is asked only after it.
        NetworkTimeClock clock(QStringLiteral("localhost"), v4Server.port());
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QCOMPARE(v4Server.requests, 1);
        if (!v6) {
            QCOMPARE(finished.at(0).at(0).toBool(), false);
            return;
        }
        QCOMPARE(v6Requests.size(), 1);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(v6Requests.at(0).mid(40, 8) != v4Server.requestBytes.at(0).mid(40, 8));
    }

    void unknownHostEndsAttempt() {
        NetworkTimeClock clock(QStringLiteral("no-such-host.invalid"), 123);
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QVERIFY(!clock.isNetworkSynchronized());
    }

    void synchronisesWithChrony() {
        ChronyServer server;
        QString error;
        QVERIFY2(server.start(true, &error), qPrintable(error));
        NetworkTimeClock clock(QStringLiteral("127.0.0.1"), server.port());
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(clock.isNetworkSynchronized());
        const qint64 difference = msFromSystem(clock);
        QVERIFY2(qAbs(difference) <= 50, qPrintable(QString::number(difference)));
    }

    void unsynchronisedChronyKeepsSystemTime() {
        ChronyServer server;
        QString error;
        QVERIFY2(server.start(false, &error), qPrintable(error));
        NetworkTimeClock clock(QStringLiteral("127.0.0.1"), server.port());
        QSignalSpy changed(&clock, &NetworkTimeClock::networkSynchronizationChanged);
        QSignalSpy finished(&clock, &NetworkTimeClock::synchronizationFinished);
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 15000);
        QCOMPARE(finished.at(0).at(0).toBool(), false);
        QCOMPARE(changed.size(), 0);
        QVERIFY(!clock.isNetworkSynchronized());
        QVERIFY(qAbs(msFromSystem(clock)) <= 50);
    }
};

TAVRIN_TEST(TestNetworkTimeClock)
#include "tst_network_time_clock.moc"
