/*
 * Checks the record a SwitcherCheckSession keeps of a trial with a switcher. start opens it and
 * logs a first event, append adds events, stop closes it, setAnswers stores what the operator
 * found, and report gives it out as one JSON object, which is what the tests look at besides
 * hasReport and isRecording. In event details, addresses, the host and the password are replaced;
 * texts are cut to fixed lengths, and the oldest events make room for new ones. Each test creates
 * its own session.
 */
#include "common/tavrin_test.h"
#include "switchers/switcher_check_session.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

using tavrin::RolandModelSettings;
using tavrin::RolandSwitcherModel;
using tavrin::SwitcherCheckSession;

namespace {

QJsonArray eventsOf(const SwitcherCheckSession& session) {
    return session.report().value("events").toArray();
}

// Usable from start on, since start itself logs an event and the list is then never empty.
QString lastDetail(const SwitcherCheckSession& session) {
    return eventsOf(session).last().toObject().value("detail").toString();
}

// Checks the shape only, a date, T, a time with three decimals and Z; month 13 would pass. The
// pattern is compiled once and shared by the tests.
const QRegularExpression& timeText() {
    static const QRegularExpression pattern(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    return pattern;
}

}  // namespace

class TestSwitcherCheckSession : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void newRecordHasNoReport() {
        SwitcherCheckSession session;
        QVERIFY(!session.hasReport());
        QVERIFY(session.report().isEmpty());
        // Before start there is nothing to add to: append and stop are ignored and report stays an
        // empty object.
        session.append("TX", "ignored");
        session.stop("ignored");
        QVERIFY(session.report().isEmpty());
    }

    void reportHoldsTheTwentyOneMembers() {
        SwitcherCheckSession session;
        // Host, password and serial port get distinctive texts, because the report is searched for
        // them further down.
        RolandModelSettings settings;
        settings.host = "10.0.0.9";
        settings.password = "Secret1";
        settings.serialPort = "COM7";
        settings.port = 8100;
        settings.sourceNumber = 3;
        settings.takeOnAirWhenProgramSelected = true;
        session.start(RolandSwitcherModel::V160Hd, settings);
        QJsonObject report = session.report();
        // QJsonObject gives its keys sorted, so the list has to be in that order, and a member too
        // many or too few fails.
        QCOMPARE(report.keys(), QStringList({"applicationVersion",
                                             "architecture",
                                             "build",
                                             "capabilities",
                                             "droppedEventCount",
                                             "endedAt",
                                             "events",
                                             "firmwareReportedByUser",
                                             "format",
                                             "implementation",
                                             "model",
                                             "modelName",
                                             "operatorComment",
                                             "operatorResults",
                                             "os",
                                             "recording",
                                             "settings",
                                             "startedAt",
                                             "stopReason",
                                             "transport",
                                             "version"}));
        QCOMPARE(report.value("format").toString(), QStringLiteral("tavrin-switcher-check"));
        QCOMPARE(report.value("implementation").toString(), QStringLiteral("mac-roland-report-2"));
        QCOMPARE(report.value("version").toInt(), 1);
        QCOMPARE(report.value("model").toString(), QStringLiteral("v160hd"));
        QCOMPARE(report.value("modelName").toString(), QStringLiteral("V-160HD"));
        QCOMPARE(report.value("transport").toString(), QStringLiteral("LAN"));
        QCOMPARE(report.value("recording").toBool(), true);
        // While recording, endedAt is present as an empty string, neither missing nor null.
        QVERIFY(report.value("endedAt").isString());
        QVERIFY(report.value("endedAt").toString().isEmpty());
        QVERIFY(timeText().match(report.value("startedAt").toString()).hasMatch());
        // Follows the table row of the V-160HD: receive is 1 and ftb is 0.
        QCOMPARE(report.value("capabilities").toObject(),
                 QJsonObject({{"inputSend", true}, {"inputReceive", true}, {"fade", false}}));
        // takeOnAirWhenProgramSelected comes out as inputReceiveEnabled. Host, password and serial
        // port have no member here; values of other transports, such as the baud rate, are given
        // even for a LAN model.
        QCOMPARE(report.value("settings").toObject(), QJsonObject({{"sourceNumber", 3},
                                                                   {"tcpPort", 8100},
                                                                   {"baudRate", 38400},
                                                                   {"midiDeviceId", 16},
                                                                   {"inputSendEnabled", false},
                                                                   {"inputReceiveEnabled", true},
                                                                   {"fadeEnabled", false}}));
        const QJsonArray events = eventsOf(session);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.at(0).toObject().value("kind").toString(), QStringLiteral("SESSION"));
        QVERIFY(timeText().match(events.at(0).toObject().value("time").toString()).hasMatch());

        session.append("TX", "x");
        session.stop(QString());
        session.setAnswers("1.02", {{"connection", "worked"}}, "fine");
        report = session.report();
        QVERIFY(timeText().match(report.value("endedAt").toString()).hasMatch());
        // Searching the finished text finds a leak at whatever depth it sits.
        const QByteArray text = QJsonDocument(report).toJson(QJsonDocument::Indented);
        QVERIFY(!text.contains("Secret1"));
        QVERIFY(!text.contains("10.0.0.9"));
        QVERIFY(!text.contains("COM7"));

        // The indented text is already in jq's sorted form.
        const QString jq = QStandardPaths::findExecutable("jq");
        // The skip ends the function, so checks that need no jq have to stay above this point.
        if (jq.isEmpty())
            QSKIP("jq is not installed");
        QProcess process;
        // -S sorts the keys at all levels, and the indent of 4 is that of QJsonDocument. With line
        // ends trimmed off, a difference can only come from key order or from the way values are
        // written.
        process.start(jq, {"-S", "--indent", "4", "."});
        process.write(text);
        // jq reads up to the end of its input and would wait on without this.
        process.closeWriteChannel();
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()).trimmed(),
                 QString::fromUtf8(text).trimmed());
    }

    void limitDropsTheOldestEvents() {
        SwitcherCheckSession session;
        session.start(RolandSwitcherModel::V8Hd, RolandModelSettings());
        // The SESSION event of start is the first, and 1999 more fill the list to exactly 2000
        // without a loss.
        for (int i = 1; i < 2000; ++i)
            session.append("TX", QString::number(i));
        QCOMPARE(eventsOf(session).size(), 2000);
        QCOMPARE(session.report().value("droppedEventCount").toInt(), 0);
        // One too many: the SESSION event goes, so detail 1 becomes the first entry and the count
        // of dropped events is 1.
        session.append("TX", "2000");
        QJsonArray events = eventsOf(session);
        QCOMPARE(events.size(), 2000);
        QCOMPARE(session.report().value("droppedEventCount").toInt(), 1);
        QCOMPARE(events.first().toObject().value("detail").toString(), QStringLiteral("1"));
        QCOMPARE(events.last().toObject().value("detail").toString(), QStringLiteral("2000"));
        session.append("TX", "2001");
        QCOMPARE(eventsOf(session).size(), 2000);
        QCOMPARE(session.report().value("droppedEventCount").toInt(), 2);

        // A new start clears everything.
        session.stop("reason");
        session.setAnswers("1.0", {{"connection", "worked"}}, "comment");
        session.start(RolandSwitcherModel::V8Hd, RolandModelSettings());
        const QJsonObject report = session.report();
        QCOMPARE(report.value("droppedEventCount").toInt(), 0);
        QCOMPARE(report.value("events").toArray().size(), 1);
        QCOMPARE(report.value("stopReason").toString(), QString());
        QCOMPARE(report.value("endedAt").toString(), QString());
        QCOMPARE(report.value("firmwareReportedByUser").toString(), QString());
        QCOMPARE(report.value("operatorComment").toString(), QString());
        // The results are an empty object again, not the five not-tested entries that setAnswers
        // fills in.
        QCOMPARE(report.value("operatorResults").toObject(), QJsonObject());
    }

    void masking_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("expected");
        // Four groups of digits with dots between count as an address, valid or not: 999 is
        // replaced as well, and so is a four-part version number. The port stays readable.
        QTest::newRow("address with port") << ""
                                           << ""
                                           << "connect 999.1.2.3:80"
                                           << "connect [address omitted]:80";
        QTest::newRow("version number") << ""
                                        << ""
                                        << "VER 1.20.3.4"
                                        << "VER [address omitted]";
        // The configured host is replaced as plain text and by exact case, so SWITCHER-A stays.
        QTest::newRow("host text") << "switcher-a"
                                   << ""
                                   << "to switcher-a and SWITCHER-A"
                                   << "to [address omitted] and SWITCHER-A";
        // The password is replaced inside longer words too: xPw9x keeps only its outer letters.
        QTest::newRow("password case-sensitive")
            << ""
            << "Pw9"
            << "auth Pw9 pw9 xPw9x"
            << "auth [password omitted] pw9 x[password omitted]x";
        // An empty search text matches at every position, so an empty password has to be left out
        // of the replacing.
        QTest::newRow("empty password masks nothing") << ""
                                                      << ""
                                                      << "auth Pw9"
                                                      << "auth Pw9";
        QTest::newRow("three groups stay") << ""
                                           << ""
                                           << "1.2.3"
                                           << "1.2.3";
    }

    void masking() {
        QFETCH(QString, host);
        QFETCH(QString, password);
        QFETCH(QString, detail);
        QFETCH(QString, expected);
        RolandModelSettings settings;
        settings.host = host;
        settings.password = password;
        SwitcherCheckSession session;
        session.start(RolandSwitcherModel::Vr120Hd, settings);
        session.append("RX", detail);
        QCOMPARE(lastDetail(session), expected);
    }

    void cuttingComesAfterMasking() {
        SwitcherCheckSession session;
        session.start(RolandSwitcherModel::V8Hd, RolandModelSettings());
        // Masking first gives [address omitted] and a blank, 18 characters, plus 494 of the 600
        // letters, 512 in all. Cutting first would give 521 after the replacement, and an address
        // lying across the limit would be left in part.
        session.append("RX", "10.0.0.1 " + QString(600, 'a'));
        const QString detail = lastDetail(session);
        QCOMPARE(detail.size(), 512);
        QVERIFY(detail.startsWith("[address omitted] aaa"));
        session.append(QString(40, 'K'), "x");
        QCOMPARE(eventsOf(session).last().toObject().value("kind").toString(), QString(32, 'K'));
        // The kind is never masked.
        session.append("10.0.0.1", "x");
        QCOMPARE(eventsOf(session).last().toObject().value("kind").toString(),
                 QStringLiteral("10.0.0.1"));
    }

    void stopping_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("detail");
        QTest::newRow("without reason") << ""
                                        << "Recording stopped.";
        QTest::newRow("with reason") << "Application shutdown."
                                     << "Application shutdown.";
    }

    void stopping() {
        QFETCH(QString, reason);
        QFETCH(QString, detail);
        SwitcherCheckSession session;
        session.start(RolandSwitcherModel::V8Hd, RolandModelSettings());
        session.stop(reason);
        QVERIFY(!session.isRecording());
        QVERIFY(session.hasReport());
        QJsonObject report = session.report();
        // The report keeps the reason as given, even empty; only the closing event gets the stock
        // text instead.
        QCOMPARE(report.value("stopReason").toString(), reason);
        QCOMPARE(report.value("recording").toBool(), false);
        QCOMPARE(lastDetail(session), detail);
        QCOMPARE(eventsOf(session).last().toObject().value("kind").toString(),
                 QStringLiteral("SESSION"));
        // A second stop and later events change nothing.
        session.stop("again");
        session.append("TX", "late");
        // The copy taken before the late calls is compared as a whole, endedAt included, so a
        // second stop must not move the end time.
        QCOMPARE(session.report(), report);
    }

    void answers_data() {
        QTest::addColumn<QJsonObject>("answers");
        QTest::addColumn<QJsonObject>("stored");
        // Stored results hold these five questions whatever was given: an unknown or missing
        // answer becomes not-tested, and a name outside the five is dropped.
        const QJsonObject untested{{"connection", "not-tested"},
                                   {"inputSend", "not-tested"},
                                   {"inputReceive", "not-tested"},
                                   {"fade", "not-tested"},
                                   {"reconnect", "not-tested"}};
        QTest::newRow("nothing given") << QJsonObject() << untested;
        // Worked is refused for its capital, 1 for not being text, and extra for its name.
        QTest::newRow("wrong case, number, stranger")
            << QJsonObject{{"connection", "Worked"}, {"fade", 1}, {"extra", "worked"}} << untested;
        QJsonObject mixed = untested;
        mixed["connection"] = "worked";
        mixed["inputSend"] = "failed";
        mixed["reconnect"] = "unavailable";
        QTest::newRow("accepted words") << QJsonObject{{"connection", "worked"},
                                                       {"inputSend", "failed"},
                                                       {"reconnect", "unavailable"},
                                                       {"fade", "not-tested"}}
                                        << mixed;
    }

    void answers() {
        QFETCH(QJsonObject, answers);
        QFETCH(QJsonObject, stored);
        SwitcherCheckSession session;
        session.start(RolandSwitcherModel::V8Hd, RolandModelSettings());
        // The inputs exceed the limits: 100 characters are cut to 80 and 5000 to 4096.
        session.setAnswers(QString(100, 'f'), answers, QString(5000, 'c'));
        const QJsonObject report = session.report();
        QCOMPARE(report.value("operatorResults").toObject(), stored);
        QCOMPARE(report.value("firmwareReportedByUser").toString(), QString(80, 'f'));
        QCOMPARE(report.value("operatorComment").toString(), QString(4096, 'c'));
    }
};

TAVRIN_TEST(TestSwitcherCheckSession)
#include "tst_switcher_check_session.moc"
