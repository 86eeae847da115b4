/*
 * Checks the rules by which a UserInfoCenter picks the one message to show, queues or drops the
 * others, and logs what is published. Scenario rows are lists of short text steps: runStep() turns
 * a step into a call on the centre, CentreRecorder writes the announcements back in much the same
 * notation, and the lists are compared. The recorder has to be attached before the first step,
 * because it learns of messages through signals. The other tests read the centre's fields, its
 * timer and the log files directly. Expected texts are English, from a translator installed for
 * the whole run.
 */
#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "frame/localized_text.h"
#include "frame/user_info_center.h"

#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QTranslator>

using tavrin::LocalizedText;

namespace {

const QString kQuestionEnglish = QStringLiteral(
    "PFL audio will be sent to the on-air output. Are you sure you want to play it?");

// Records what the centre shows, one entry per announcement: "-" for nothing, "Q" for the PFL
// question, otherwise the severity letter, ":", the text and, when there is one, "|" and the
// detail. Decisions and settings requests go to a list of their own, in order.
class CentreRecorder : public QObject {
public:
    explicit CentreRecorder(UserInfoCenter* centre) {
        connect(centre, &UserInfoCenter::messageChanged, this,
                [this, centre](UserInfoSeverity severity, const QString&, const QString& text,
                               const QString& detail) {
                    // None is tested first and the question second, because the question has
                    // warning severity and would otherwise be noted as a "W:" entry. Severity
                    // values 1 to 3 index the letters S, W and E; a warning "w1" with detail "a"
                    // becomes "W:w1|a". Audio messages get no mark of their own, so the step
                    // "AW:w1" is recorded as "W:w1".
                    if (severity == UserInfoSeverity::None)
                        shown.append(QStringLiteral("-"));
                    else if (centre->hasPflSameDeviceConfirmation())
                        shown.append(QStringLiteral("Q"));
                    else
                        shown.append(QString(QLatin1String(" SWE").at(int(severity))) + u':' + text
                                     + (detail.isEmpty() ? QString() : u'|' + detail));
                });
        connect(centre, &UserInfoCenter::pflSameDeviceDecision, this, [this](bool accepted) {
            answers.append(accepted ? QStringLiteral("yes") : QStringLiteral("no"));
        });
        connect(centre, &UserInfoCenter::audioSettingsRequested, this,
                [this] { answers.append(QStringLiteral("settings")); });
    }

    QStringList shown;
    QStringList answers;
};

// One scenario step: "S:text", "W:text", "E:text" (optionally "|detail") publish with source
// "PLAYLIST"; "AW:text" and "AE:text" are the audio-output forms; "question", "yes", "no",
// "cancel" and "settings" act on the PFL question and the audio link; "idle" waits until every
// shown and queued message has expired.
bool runStep(UserInfoCenter& centre, const QString& step) {
    if (step == QLatin1String("question")) {
        centre.showPflSameDeviceConfirmation();
    } else if (step == QLatin1String("yes") || step == QLatin1String("no")) {
        centre.resolvePflSameDeviceConfirmation(step == QLatin1String("yes"));
    } else if (step == QLatin1String("cancel")) {
        centre.cancelPflSameDeviceConfirmation();
    } else if (step == QLatin1String("settings")) {
        centre.activateAudioSettings();
    } else if (step == QLatin1String("idle")) {
        // Returns at once when nothing is shown, since no further empty announcement would come to
        // end the loop. Rows with duration 0 must not use this step while a message is shown: it
        // does not expire, so the step would run into the 60-second limit and fail.
        if (centre.severity() == UserInfoSeverity::None)
            return true;
        QEventLoop loop;
        QObject::connect(&centre, &UserInfoCenter::messageChanged, &loop,
                         [&loop](UserInfoSeverity severity) {
                             if (severity == UserInfoSeverity::None)
                                 loop.quit();
                         });
        // The loop is the timer's context, so the limit is cancelled when the loop goes out of
        // scope. The check after exec() tells expiry from timeout.
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        return centre.severity() == UserInfoSeverity::None;
    } else {
        // For "W:w1|a" this gives kind "W", rest "w1|a", text "w1" and detail "a". Taking
        // everything after the first colon lets a text contain colons itself. An unknown kind
        // makes the step return false, which fails the row.
        const QString kind = step.section(u':', 0, 0);
        const QString rest = step.section(u':', 1);
        const QString text = rest.section(u'|', 0, 0);
        const QString detail = rest.section(u'|', 1);
        const QString source = QStringLiteral("PLAYLIST");
        if (kind == QLatin1String("S"))
            centre.showSuccess(source, text, detail);
        else if (kind == QLatin1String("W"))
            centre.showWarning(source, text, detail);
        else if (kind == QLatin1String("E"))
            centre.showError(source, text, detail);
        else if (kind == QLatin1String("AW"))
            centre.showAudioOutputWarning(LocalizedText::fromRaw(text), detail);
        else if (kind == QLatin1String("AE"))
            centre.showAudioOutputError(LocalizedText::fromRaw(text), detail);
        else
            return false;
    }
    return true;
}

// Both ends are included: 1 to 3 gives three entries, and a from greater than to gives an empty
// list.
QStringList numbered(const QString& prefix, int from, int to) {
    QStringList list;
    for (int i = from; i <= to; ++i)
        list.append(prefix + QString::number(i));
    return list;
}

struct NoticeRecord {
    QString level;
    QString message;
};

QList<NoticeRecord> noticeRecords(const QString& directory) {
    QList<NoticeRecord> records;
    const QDir dir(directory);
    for (const QString& name :
         dir.entryList({QStringLiteral("tavrin-*.jsonl")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        // Splitting at line feeds works because JSON writes a line feed inside a string as an
        // escape, so a message of two lines stays in one record. An empty piece after the last
        // line parses to an empty object and is dropped by the NOTICE test, like records from
        // other sources.
        for (const QByteArray& line : file.readAll().split('\n')) {
            const QJsonObject record = QJsonDocument::fromJson(line).object();
            const QString message = record.value(QStringLiteral("message")).toString();
            if (message.startsWith(QLatin1String("NOTICE")))
                records.append({record.value(QStringLiteral("level")).toString(), message});
        }
    }
    return records;
}

}  // namespace

class TestUserInfoCenter : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();

    void queueScenarios_data();
    void queueScenarios();
    void shownMessageFields_data();
    void shownMessageFields();
    void questionMessage();
    void displayDuration();
    void everyPublishWritesItsNoticeLine();

private:
    QTranslator m_english;
};

void TestUserInfoCenter::initTestCase() {
    QVERIFY(m_english.load(QStringLiteral(":/i18n/tavrin_en.qm")));
    QVERIFY(QCoreApplication::installTranslator(&m_english));
}

void TestUserInfoCenter::cleanupTestCase() {
    QCoreApplication::removeTranslator(&m_english);
}

void TestUserInfoCenter::queueScenarios_data() {
    QTest::addColumn<int>("durationMs");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("answers");

    // The steps before "idle" run without returning to the event loop, so nothing can expire
    // between them and the rows do not depend on timing. Messages expire one after another inside
    // "idle".
    const int shortMs = 40;
    // s2 waits behind s1 until w1 arrives; w1 replaces s1 at once and clears s2 from the queue.
    // Neither comes back after w1 has expired.
    QTest::newRow("warning replaces a success and drops queued successes")
        << shortMs << QStringList{"S:s1", "S:s2", "W:w1", "idle"}
        << QStringList{"S:s1", "W:w1", "-"} << QStringList{};
    QTest::newRow("error replaces a warning and drops queued warnings and successes")
        << shortMs << QStringList{"W:w1", "W:w2", "S:s1", "E:e1", "idle"}
        << QStringList{"W:w1", "E:e1", "-"} << QStringList{};
    // An error can wait behind a warning only when both queued behind the question.
    QTest::newRow("error replacing a warning keeps queued errors")
        << shortMs << QStringList{"question", "W:w1", "E:e1", "S:s1", "yes", "E:e2", "idle"}
        << QStringList{"Q", "W:w1", "E:e2", "E:e1", "-"} << QStringList{"yes"};
    // e2 goes ahead of the waiting w1 and s1, and w2 goes between those two, which gives the order
    // e2, w1, w2, s1, s2.
    QTest::newRow("lower severities wait behind higher, in arrival order within one")
        << shortMs << QStringList{"E:e1", "S:s1", "W:w1", "E:e2", "W:w2", "S:s2", "idle"}
        << QStringList{"E:e1", "E:e2", "W:w1", "W:w2", "S:s1", "S:s2", "-"} << QStringList{};
    QTest::newRow("equal severity waits for the shown message")
        << shortMs << QStringList{"W:w1", "W:w2", "idle"} << QStringList{"W:w1", "W:w2", "-"}
        << QStringList{};
    // Duplicates are judged against what is shown or waiting, not against the past, so the same
    // warning is accepted again after it has expired.
    QTest::newRow("duplicate of the shown message is dropped and shown again after expiry")
        << shortMs << QStringList{"W:w1", "W:w1", "idle", "W:w1", "idle"}
        << QStringList{"W:w1", "-", "W:w1", "-"} << QStringList{};
    QTest::newRow("duplicate of a queued message is dropped")
        << shortMs << QStringList{"E:e1", "W:w1", "W:w1", "S:s1", "W:w1", "idle"}
        << QStringList{"E:e1", "W:w1", "S:s1", "-"} << QStringList{};
    QTest::newRow("another detail or severity is no duplicate")
        << shortMs << QStringList{"E:e0", "W:w1|a", "W:w1|b", "W:w1", "S:w1", "idle"}
        << QStringList{"E:e0", "W:w1|a", "W:w1|b", "W:w1", "S:w1", "-"} << QStringList{};
    // The two differ in their settings link, so both are kept; the recorder notes them alike.
    QTest::newRow("an audio warning is no duplicate of a plain one")
        << shortMs << QStringList{"W:w1", "AW:w1", "idle"} << QStringList{"W:w1", "W:w1", "-"}
        << QStringList{};
    QTest::newRow("blank text is not shown")
        << shortMs << QStringList{"W:   ", "E:\n\t", "S:s1", "idle"} << QStringList{"S:s1", "-"}
        << QStringList{};
    // The question removes w1 at once and for good. While it is open, arrivals are appended
    // without sorting, and the waiting s0 keeps its place, so after the answer s0 is shown before
    // e1 and the success s1 before the warning w2.
    QTest::newRow("question holds everything behind it, in arrival order")
        << shortMs << QStringList{"W:w1", "S:s0", "question", "E:e1", "S:s1", "W:w2", "yes", "idle"}
        << QStringList{"W:w1", "Q", "S:s0", "E:e1", "S:s1", "W:w2", "-"} << QStringList{"yes"};
    QTest::newRow("question answered no") << shortMs << QStringList{"question", "no", "idle"}
                                          << QStringList{"Q", "-"} << QStringList{"no"};
    QTest::newRow("withdrawn question gives no answer")
        << shortMs << QStringList{"question", "E:e1", "cancel", "idle"}
        << QStringList{"Q", "E:e1", "-"} << QStringList{};
    QTest::newRow("audio link on the question answers no before the settings request")
        << shortMs << QStringList{"question", "settings", "idle"} << QStringList{"Q", "-"}
        << QStringList{"no", "settings"};
    // The second question is announced again and the first one ends without a decision; the first
    // "yes" closes it and the second finds nothing. No "idle" is needed, because the empty state
    // is announced at once.
    QTest::newRow("a second question replaces the first; one answer")
        << shortMs << QStringList{"question", "question", "yes", "yes"}
        << QStringList{"Q", "Q", "-"} << QStringList{"yes"};
    QTest::newRow("answers without a question do nothing")
        << shortMs << QStringList{"W:w1", "yes", "no", "cancel", "idle", "yes"}
        << QStringList{"W:w1", "-"} << QStringList{};
    QTest::newRow("audio warning stays after its link was used")
        << shortMs << QStringList{"AW:a1", "settings", "settings", "idle"}
        << QStringList{"W:a1", "-"} << QStringList{"settings", "settings"};
    QTest::newRow("plain warning has no audio link")
        << shortMs << QStringList{"W:w1", "settings", "idle"} << QStringList{"W:w1", "-"}
        << QStringList{};
    QTest::newRow("audio error replaces a warning")
        << shortMs << QStringList{"W:w1", "AE:a1", "idle"} << QStringList{"W:w1", "E:a1", "-"}
        << QStringList{};
    // With duration 0 a lower severity also replaces a higher one and nothing waits, yet a repeat
    // of the shown message is still dropped. There is no closing "-" because nothing expires.
    QTest::newRow("duration 0: every publish replaces the shown message at once")
        << 0 << QStringList{"E:e1", "S:s1", "W:w1", "W:w1"} << QStringList{"E:e1", "S:s1", "W:w1"}
        << QStringList{};
    // e1 and w1 wait while the question is open. After the answer e1 is shown and stays until s2
    // replaces it directly; w1 is not shown at all.
    QTest::newRow("duration 0: only the question makes messages wait")
        << 0 << QStringList{"question", "E:e1", "W:w1", "yes", "S:s2"}
        << QStringList{"Q", "E:e1", "S:s2"} << QStringList{"yes"};

    // The queue is bounded: the oldest waiting message of the lowest severity gives way.
    {
        const QStringList warnings = numbered(QStringLiteral("W:w"), 1, 300);
        // 300 warnings arrive behind e0 and the queue holds 256, so the oldest 300 - 256 = 44 are
        // dropped and w45 is the first to appear. The duration of 1 ms keeps the run through
        // hundreds of expiries short.
        QTest::newRow("flood of warnings keeps the newest 256")
            << 1 << QStringList{"E:e0"} + warnings + QStringList{"idle"}
            << QStringList{"E:e0"} + numbered(QStringLiteral("W:w"), 45, 300) + QStringList{"-"}
            << QStringList{};
    }
    {
        // 128 warnings and 128 successes wait behind e0; then a warning, a success and an
        // error arrive.
        const QStringList steps = QStringList{"E:e0"} + numbered(QStringLiteral("W:w"), 1, 128)
                                  + numbered(QStringLiteral("S:s"), 1, 128)
                                  + QStringList{"W:w129", "S:s129", "E:e1", "idle"};
        // The queue is full with 128 + 128 = 256 messages, and each of the three late arrivals
        // pushes out the oldest success: w129 removes s1, s129 removes s2 and e1 removes s3. The
        // successes therefore start at s4, while no warning is lost.
        const QStringList shown = QStringList{"E:e0", "E:e1"}
                                  + numbered(QStringLiteral("W:w"), 1, 129)
                                  + numbered(QStringLiteral("S:s"), 4, 129) + QStringList{"-"};
        QTest::newRow("full queue drops the oldest of the lowest severity")
            << 1 << steps << shown << QStringList{};
    }
    {
        const QStringList steps = QStringList{"E:e0"} + numbered(QStringLiteral("W:w"), 1, 256)
                                  + QStringList{"S:s1", "idle"};
        // All 256 waiting messages are warnings, so the success s1 is itself the lowest and is
        // turned away instead of displacing one.
        QTest::newRow("full queue refuses a message below every waiting one")
            << 1 << steps
            << QStringList{"E:e0"} + numbered(QStringLiteral("W:w"), 1, 256) + QStringList{"-"}
            << QStringList{};
    }
    {
        const QStringList steps = QStringList{"question"} + numbered(QStringLiteral("S:s"), 1, 256)
                                  + QStringList{"E:e1", "yes", "idle"};
        // e1 displaces s1, the oldest success, but does not jump the queue: messages behind the
        // question stay in arrival order, so it is shown last.
        QTest::newRow("full queue behind the question still makes room for an error")
            << 1 << steps
            << QStringList{"Q"} + numbered(QStringLiteral("S:s"), 2, 256) + QStringList{"E:e1", "-"}
            << QStringList{"yes"};
    }
}

void TestUserInfoCenter::queueScenarios() {
    QFETCH(int, durationMs);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, answers);

    UserInfoCenter centre;
    centre.setDisplayDuration(durationMs);
    CentreRecorder recorder(&centre);
    for (const QString& step : steps)
        QVERIFY2(runStep(centre, step), qPrintable(step));
    // Whole lists are compared, so an extra or repeated announcement fails the row just as a wrong
    // one does.
    QCOMPARE(recorder.shown, shown);
    QCOMPARE(recorder.answers, answers);
}

void TestUserInfoCenter::shownMessageFields_data() {
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("storedSource");
    QTest::addColumn<QString>("detail");

    QTest::newRow("known tag") << "PLAYLIST"
                               << "PLAYLIST"
                               << "";
    QTest::newRow("blanks around a tag are trimmed") << "  EDIT \t"
                                                     << "EDIT"
                                                     << "";
    QTest::newRow("only blanks become SYSTEM") << "   "
                                               << "SYSTEM"
                                               << "";
    QTest::newRow("empty becomes SYSTEM") << ""
                                          << "SYSTEM"
                                          << "";
    QTest::newRow("unknown tag kept") << "MIDI"
                                      << "MIDI"
                                      << "";
    // Unlike the source, the detail must keep its leading blanks and its final line feed.
    QTest::newRow("detail kept untrimmed") << "UVC"
                                           << "UVC"
                                           << "  /media/a b.mov\n";
}

void TestUserInfoCenter::shownMessageFields() {
    QFETCH(QString, source);
    QFETCH(QString, storedSource);
    QFETCH(QString, detail);

    UserInfoCenter centre;
    QSignalSpy changed(&centre, &UserInfoCenter::messageChanged);
    centre.showError(source, LocalizedText("info.action.audio_settings"), detail);
    QCOMPARE(changed.size(), 1);
    QCOMPARE(changed.at(0).at(0).value<UserInfoSeverity>(), UserInfoSeverity::Error);
    QCOMPARE(changed.at(0).at(1).toString(), storedSource);
    QCOMPARE(changed.at(0).at(2).toString(), QStringLiteral("Open audio device settings"));
    QCOMPARE(changed.at(0).at(3).toString(), detail);
    QCOMPARE(centre.severity(), UserInfoSeverity::Error);
    QCOMPARE(centre.source(), storedSource);
    QCOMPARE(centre.text(), QStringLiteral("Open audio device settings"));
    QCOMPARE(centre.detail(), detail);
    // The text is the wording of the settings link, yet no action is offered: that depends on the
    // show method used, not on the text.
    QVERIFY(!centre.hasAudioSettingsAction());
    QVERIFY(!centre.hasPflSameDeviceConfirmation());

    // Re-announcing repeats the shown message; nothing shown announces an empty one.
    centre.retranslate();
    QCOMPARE(changed.size(), 2);
    QCOMPARE(changed.at(1), changed.at(0));
    UserInfoCenter empty;
    QSignalSpy emptyChanged(&empty, &UserInfoCenter::messageChanged);
    empty.retranslate();
    QCOMPARE(emptyChanged.size(), 1);
    QCOMPARE(emptyChanged.at(0).at(0).value<UserInfoSeverity>(), UserInfoSeverity::None);
    QVERIFY(emptyChanged.at(0).at(1).toString().isEmpty());
    QVERIFY(emptyChanged.at(0).at(2).toString().isEmpty());
    QVERIFY(emptyChanged.at(0).at(3).toString().isEmpty());
}

void TestUserInfoCenter::questionMessage() {
    UserInfoCenter centre;
    centre.showAudioOutputError(LocalizedText::fromRaw(QStringLiteral("device gone")),
                                QStringLiteral("hw:1"));
    QVERIFY(centre.hasAudioSettingsAction());
    QCOMPARE(centre.source(), QStringLiteral("SYSTEM"));

    // The question takes over although its severity is lower than that of the shown error, and it
    // brings a settings action of its own.
    centre.showPflSameDeviceConfirmation();
    QCOMPARE(centre.severity(), UserInfoSeverity::Warning);
    QCOMPARE(centre.source(), QStringLiteral("EDIT"));
    QCOMPARE(centre.text(), kQuestionEnglish);
    QVERIFY(centre.detail().isEmpty());
    QVERIFY(centre.hasAudioSettingsAction());
    QVERIFY(centre.hasPflSameDeviceConfirmation());

    // The replaced error is gone for good: answering leaves nothing shown.
    centre.resolvePflSameDeviceConfirmation(true);
    QCOMPARE(centre.severity(), UserInfoSeverity::None);
    QVERIFY(!centre.hasAudioSettingsAction());
    QVERIFY(!centre.hasPflSameDeviceConfirmation());
}

void TestUserInfoCenter::displayDuration() {
    UserInfoCenter centre;
    QCOMPARE(centre.displayDuration(), 5000);
    // Reaches into the centre for its QTimer, so the test depends on the centre keeping its expiry
    // timer as a child object.
    auto* timer = centre.findChild<QTimer*>();
    QVERIFY(timer);

    centre.showSuccess(QStringLiteral("PLAYLIST"), QStringLiteral("saved"));
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), 5000);

    // A new duration applies from the next shown message; a negative one means "stay".
    centre.setDisplayDuration(-20);
    QCOMPARE(centre.displayDuration(), 0);
    QVERIFY(timer->isActive());
    centre.showWarning(QStringLiteral("PLAYLIST"), QStringLiteral("stays"));
    QVERIFY(!timer->isActive());
    QCOMPARE(centre.text(), QStringLiteral("stays"));

    // A positive duration is set again to show that the question runs without a timer for its own
    // sake, not because the duration is 0.
    centre.setDisplayDuration(30);
    centre.showPflSameDeviceConfirmation();
    QVERIFY(!timer->isActive());
}

void TestUserInfoCenter::everyPublishWritesItsNoticeLine() {
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    // No check stands between start and stop, because a failing one returns from the test and
    // would leave the log running. The log is stopped before its files are read back.
    tavrin::startApplicationLog(logs.path());

    UserInfoCenter centre;
    centre.setDisplayDuration(0);
    const QString playlist = QStringLiteral("PLAYLIST");
    centre.showSuccess(playlist, LocalizedText("playlist.export.succeeded").arg(2).arg(15));
    centre.showWarning(QStringLiteral(" EDIT "), QStringLiteral("raw <b>text</b>"),
                       QStringLiteral("/media/clip.mov"));
    centre.showError(QString(), LocalizedText("info.action.audio_settings"),
                     QStringLiteral("two\nlines"));
    centre.showAudioOutputWarning(LocalizedText::fromRaw(QStringLiteral("output gone")));
    centre.showAudioOutputError(LocalizedText::fromRaw(QStringLiteral("output failed")),
                                QStringLiteral("hw:2"));
    centre.showPflSameDeviceConfirmation();  // not a publish: no line
    centre.showWarning(playlist, QStringLiteral("   "));
    centre.showWarning(playlist, QStringLiteral("queued"));
    centre.showWarning(playlist, QStringLiteral("queued"));  // duplicate, still logged
    tavrin::stopApplicationLog();

    // A line is "NOTICE", source, text and detail joined by single blanks, and an empty part keeps
    // its blank. The source is logged as passed: " EDIT " is untrimmed and an empty one does not
    // become SYSTEM. The blank message has its own three blanks plus the two separators, five in
    // all after PLAYLIST.
    const QList<QPair<QString, QString>> expected = {
        {"INFO", "NOTICE PLAYLIST Exported 2 playlist(s) and 15 item(s). "},
        {"WARN", "NOTICE  EDIT  raw <b>text</b> /media/clip.mov"},
        {"ERROR", "NOTICE  Open audio device settings two\nlines"},
        {"WARN", "NOTICE SYSTEM output gone "},
        {"ERROR", "NOTICE SYSTEM output failed hw:2"},
        {"WARN", "NOTICE PLAYLIST     "},
        {"WARN", "NOTICE PLAYLIST queued "},
        {"WARN", "NOTICE PLAYLIST queued "},
    };
    const QList<NoticeRecord> records = noticeRecords(logs.path());
    // Compared before the loop so that at(i) stays in range; the count also proves that the
    // question wrote no line.
    QCOMPARE(records.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        QCOMPARE(records.at(i).message, expected.at(i).second);
        QCOMPARE(records.at(i).level, expected.at(i).first);
    }
}

TAVRIN_TEST(TestUserInfoCenter)
#include "tst_user_info_center.moc"
