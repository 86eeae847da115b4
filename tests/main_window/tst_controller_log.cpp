#include "common/tavrin_test.h"
#include "controller_child.h"
#include "controller_program.h"
#include "log_records.h"
#include "shared/product_identity.h"
#include "x11_windows.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

// The built controller through an ordinary session with MOV clips, driven on the test's X
// display with keys as an operator would: what its log and its standard error say.
class TestControllerLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void sessionWithMovClipsLogsOnlyFaults();
};

namespace {

// A QuickTime clip of H.264 and AAC as ordinary encoders write it: a test picture and a tone.
QString makeMovClip(const QString& path, int width, int height, int audioRate, int seconds) {
    const int frames = seconds * 25;
    const int audioBuffers = seconds * audioRate / 1024 + 1;
    QProcess gst;
    gst.start("gst-launch-1.0",
              {"-q",
               "videotestsrc",
               QString("num-buffers=%1").arg(frames),
               "!",
               QString("video/x-raw,format=I420,width=%1,height=%2,framerate=25/1")
                   .arg(width)
                   .arg(height),
               "!",
               "x264enc",
               "speed-preset=ultrafast",
               "key-int-max=25",
               "!",
               "h264parse",
               "!",
               "queue",
               "!",
               "qtmux",
               "name=mux",
               "!",
               "filesink",
               "location=" + path,
               "audiotestsrc",
               "wave=sine",
               "freq=440",
               "volume=0.3",
               QString("num-buffers=%1").arg(audioBuffers),
               "samplesperbuffer=1024",
               "!",
               QString("audio/x-raw,rate=%1,channels=2").arg(audioRate),
               "!",
               "avenc_aac",
               "!",
               "aacparse",
               "!",
               "queue",
               "!",
               "mux."});
    return gst.waitForFinished(120000) && gst.exitCode() == 0 ? path : QString();
}

// The lines that tell of a real fault of the sound output, which the log is there to keep: the
// sound server or the program's own watch finding that the output ran out of sound, the output
// finding a gap in the sound it was given, the output's device falling behind the media clock
// (held up by a busy machine) and its playout pointer moved to catch up. Whether the output runs
// short is for the sound tests to judge; here only the telling of it is allowed.
bool isSoundOutputFault(const QJsonObject& record) {
    const QString source = record.value("source").toString();
    const QString message = record.value("message").toString();
    return (source == "default" && message.startsWith("PROGRAM_AUDIO_UNDERFLOW "))
           || (source == "GST/pulse" && message.startsWith("Got underflow "))
           || (source == "GST/audiobasesink"
               && message.startsWith("Unexpected discontinuity in audio timestamps "))
           || (source == "GST/tavrinoutputclock" && message.startsWith("device drifted "));
}

// The controller started by the test on its display, with settings, data and logs of its own.
class Session {
public:
    bool start() {
        if (!home.isValid())
            return false;
        QMap<QString, QString> environment{{"TZ", "UTC"}};
        for (const char* variable : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const QString path = home.path() + "/" + variable;
            QDir().mkpath(path);
            environment.insert(variable, path);
        }
        logs = home.path() + "/XDG_DATA_HOME/" + QString::fromLatin1(tavrin::kDevelopmentProfile)
               + "/logs";
        startController(process, builtController(), {}, "xcb", QString(), environment);
        if (!process.waitForStarted())
            return false;
        pid = process.processId();
        if (!waitFor(process, [&] { return controllerReady(pid, logs); }))
            return false;
        X11Windows x(qEnvironmentVariable("DISPLAY"));
        const QList<quint32> windows = x.windowsTitled("Tavrin Controller", pid);
        if (windows.size() != 1)
            return false;
        window = windows.first();
        return true;
    }
    QList<QJsonObject> records() const { return readLogRecords(logs, pid); }
    QStringList messages() const { return logRecordMessages(records()); }
    QString all() const { return messages().join('\n'); }
    // A step's outcome; a failed step first prints the whole session log (a failure's own
    // message is cut short by Qt Test).
    bool told(bool ok) const {
        if (!ok)
            qInfo().noquote() << lastKeys + "\nthe session's log:\n" + all();
        return ok;
    }
    // The first message that matches, once there is one; empty when the process ended first.
    QString waitForMessage(const QRegularExpression& pattern) {
        QString found;
        waitFor(process, [&] {
            found = messages().filter(pattern).value(0);
            return !found.isEmpty();
        });
        return found;
    }
    QString waitForMessage(const QString& pattern) {
        return waitForMessage(QRegularExpression(pattern));
    }
    // The controller window takes the keys: the focus goes to it afresh, as a window manager
    // gives it when the operator clicks the window, once no dialog of its own is open.
    bool keys(const QStringList& names) {
        X11Windows x(qEnvironmentVariable("DISPLAY"));
        if (!QTest::qWaitFor(
                [&] { return x.windowsTitled("Add Files to Playlist", pid).isEmpty(); }, 30000)
            || !x.refocus(window))
            return false;
        QTest::qWait(500);
        const quint32 focusBefore = x.inputFocus();
        for (const QString& name : names) {
            if (!xdotool({"key", "--clearmodifiers", name}))
                return false;
        }
        // Where the keys went, for a step that then gets no answer.
        lastKeys = QString("the keys %1 went out with the X focus on 0x%2 and left it on 0x%3 "
                           "(the window is 0x%4)")
                       .arg(names.join(' '))
                       .arg(focusBefore, 0, 16)
                       .arg(x.inputFocus(), 0, 16)
                       .arg(window, 0, 16);
        return true;
    }
    // Ctrl+F, the path and Return: the id of the item added once its media has been read, 0 when
    // none was.
    quint64 addClip(const QString& clip) {
        const QString added = addThroughFileDialog(
            pid, clip, [&](const QStringList& names) { return keys(names); },
            [&](const QRegularExpression& pattern) { return waitForMessage(pattern); });
        const quint64 id = added.section(' ', 2, 2).toULongLong();
        if (id == 0 || waitForMessage(QString("^ITEM replaced %1$").arg(id)).isEmpty())
            return 0;
        return id;
    }

    QTemporaryDir home;
    QString logs;
    QProcess process;
    qint64 pid = 0;
    quint32 window = 0;
    QString lastKeys;
};

QString cueLine(quint64 id, int cueState) {
    return QString("^STATE CUE previous= \\d+ current= %1 cueState= %2$").arg(id).arg(cueState);
}

}  // namespace

void TestControllerLog::initTestCase() {
    const QString missing = missingDisplayOrSoundServer();
    if (!missing.isEmpty())
        QFAIL(qPrintable(missing));
}

// Start, three MOV clips added, the first cued, taken ON AIR and played (its 44.1 kHz sound is
// resampled for the output), the cue moved on to the third while the second is still being
// prepared and back to the second, and the close by Ctrl+Shift+Q. The log holds no warning or
// error but what tells of a real fault of the sound output, and standard error stays empty from
// the close on: once the log has ended, nothing more is said.
void TestControllerLog::sessionWithMovClipsLogsOnlyFaults() {
    QVERIFY(QProcess::execute("pactl",
                              {"set-default-sink", qEnvironmentVariable("TAVRIN_TEST_PULSE_SINK")})
            == 0);
    QTemporaryDir media;
    QVERIFY(media.isValid());
    const QStringList clips{makeMovClip(media.filePath("first.mov"), 640, 360, 44100, 10),
                            makeMovClip(media.filePath("second.mov"), 640, 360, 48000, 10),
                            makeMovClip(media.filePath("third.mov"), 1920, 1080, 48000, 4)};
    QVERIFY(!clips.contains(QString()));

    Session session;
    QVERIFY2(session.told(session.start()), "the session's log is printed above");
    QList<quint64> ids;
    for (const QString& clip : clips) {
        ids << session.addClip(clip);
        QVERIFY2(session.told(ids.last() != 0), "the session's log is printed above");
    }

    // Down selects and cues the first clip; Return takes it ON AIR once it is ready, Space plays.
    QVERIFY2(session.told(session.keys({"Down"})), "the session's log is printed above");
    QVERIFY2(session.told(!session.waitForMessage(cueLine(ids[0], 3)).isEmpty()),
             "the session's log is printed above");
    QVERIFY2(session.told(session.keys({"Return"})), "the session's log is printed above");
    QVERIFY2(
        session.told(
            !session.waitForMessage(QString("^STATE ON_AIR previous= 0 current= %1 ").arg(ids[0]))
                 .isEmpty()),
        "the session's log is printed above");
    QVERIFY2(session.told(session.keys({"space"})), "the session's log is printed above");
    QVERIFY2(session.told(
                 !session.waitForMessage("^STATE PROGRAM playback hasMedia= true playing= true$")
                      .isEmpty()),
             "the session's log is printed above");
    QTest::qWait(2000);

    // The cue moves on while the deck prepares: the second clip, at once the third, and back.
    QVERIFY2(session.told(session.keys({"Down", "Down", "Up"})),
             "the session's log is printed above");
    QVERIFY2(session.told(
                 !session
                      .waitForMessage(QString("^STATE CUE previous= %1 current= %2 cueState= 1$")
                                          .arg(ids[2])
                                          .arg(ids[1]))
                      .isEmpty()),
             "the session's log is printed above");
    QVERIFY2(session.told(!session.waitForMessage(cueLine(ids[1], 3)).isEmpty()),
             "the session's log is printed above");
    QTest::qWait(1000);

    const QByteArray beforeClose = session.process.readAllStandardError();
    QVERIFY2(session.told(session.keys({"ctrl+shift+q"})), "the session's log is printed above");
    QVERIFY2(session.process.waitForFinished(kStartTimeoutMs), "the controller did not end");
    QCOMPARE(session.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(session.process.exitCode(), 0);
    const QByteArray afterClose = session.process.readAllStandardError();
    QVERIFY2(afterClose.isEmpty(),
             qPrintable("standard error after the close:\n" + QString::fromUtf8(afterClose)
                        + "\nbefore it:\n" + QString::fromUtf8(beforeClose)));

    const QList<QJsonObject> records = session.records();
    QCOMPARE(logRecordMessages(records).value(records.size() - 1), QString("Shutdown complete"));
    QStringList faults;
    QStringList noise;
    for (const QJsonObject& record : records) {
        const QString level = record.value("level").toString();
        if (level != "WARN" && level != "ERROR")
            continue;
        const QString line =
            QString::fromUtf8(QJsonDocument(record).toJson(QJsonDocument::Compact));
        (isSoundOutputFault(record) ? faults : noise) << line;
    }
    if (!faults.isEmpty())
        qInfo().noquote() << "Faults of the sound output told in the log:\n" + faults.join('\n');
    if (!noise.isEmpty()) {
        QStringList timeline;
        for (const QJsonObject& record : records)
            timeline << QStringList{record.value("time").toString(),
                                    record.value("level").toString(),
                                    record.value("source").toString(),
                                    record.value("message").toString().left(200)}
                            .join(' ');
        QFAIL(qPrintable(noise.join('\n') + "\nin the session:\n" + timeline.join('\n')));
    }
}

TAVRIN_TEST(TestControllerLog)
#include "tst_controller_log.moc"
