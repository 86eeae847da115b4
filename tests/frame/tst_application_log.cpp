#include "common/tavrin_test.h"
#include "frame/application_log.h"
#include "frame/application_log_internal.h"
#include "platform/files/file_lock.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QUrl>
#include <QUuid>

#include <gst/gst.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <functional>

Q_LOGGING_CATEGORY(lcLogTest, "tavrin.logtest")

namespace {

constexpr qint64 kPartLimit = 10 * 1024 * 1024;

QStringList partFiles(const QString& directory) {
    QStringList names =
        QDir(directory).entryList({QStringLiteral("tavrin-*.jsonl")}, QDir::Files, QDir::Name);
    for (QString& name : names)
        name = QDir(directory).filePath(name);
    return names;
}

QList<QByteArray> fileLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QList<QByteArray> allLines(const QString& directory) {
    QList<QByteArray> lines;
    for (const QString& part : partFiles(directory))
        lines += fileLines(part);
    return lines;
}

QJsonObject parse(const QByteArray& line) {
    return QJsonDocument::fromJson(line).object();
}

QList<QJsonObject> recordsWithMessage(const QString& directory, const QString& message) {
    QList<QJsonObject> found;
    for (const QByteArray& line : allLines(directory)) {
        const QJsonObject record = parse(line);
        if (record.value(QStringLiteral("message")).toString() == message)
            found.append(record);
    }
    return found;
}

// Every line of every part must be read by jq, an independent JSON parser.
void verifyWithJq(const QString& directory) {
    const QString jq = QStandardPaths::findExecutable(QStringLiteral("jq"));
    QVERIFY2(!jq.isEmpty(), "jq is needed by this test (installed by scripts/test)");
    const QStringList parts = partFiles(directory);
    QVERIFY(!parts.isEmpty());
    for (const QString& part : parts) {
        QProcess process;
        process.start(jq, {QStringLiteral("-e"), QStringLiteral("."), part});
        QVERIFY(process.waitForFinished(60000));
        QVERIFY2(process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0,
                 qPrintable(part + QLatin1Char(' ')
                            + QString::fromUtf8(process.readAllStandardError())));
    }
}

qint64 utf8LineSize(const QString& recentLine) {
    return recentLine.toUtf8().size() + 1;
}

}  // namespace

class TestApplicationLog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void recordLineFormat();
    void qtMessagesBecomeRecords();
    void debugRecordsNeedDebugMode();
    void messageLengthLimit_data();
    void messageLengthLimit();
    void fullQueueCountsAndReportsDrops();
    void recentLinesKeepTheNewest2000();
    void partRotatesExactlyAtTheLimit();
    void retentionKeepsNewestTenOfOurOwnParts_data();
    void retentionKeepsNewestTenOfOurOwnParts();
    void startupSnapshots();
    void secretsNeverReachTheLog_data();
    void secretsNeverReachTheLog();
    void unwritableDirectoryIsReported();
    void storageFailureKeepsWholeLinesAndResumes_data();
    void storageFailureKeepsWholeLinesAndResumes();
    void shutdownIsIdempotentAndFinal();
    void gstreamerMessages();
    void failedTypeGuessIsNoError();
    void quickTimeReadingRemarksAreDebugOutput();
    void stoppingPipelineFalloutIsDebugOutput_data();
    void stoppingPipelineFalloutIsDebugOutput();
    void stickyEventsHeldByAFlushAreDebugOutput_data();
    void stickyEventsHeldByAFlushAreDebugOutput();
    void repeatedGStreamerWarningsOncePerElement();
    void identicalGStreamerWarningsOncePerWindow();
    void afterTheEndGStreamerPrintsOnlyWhatIsNews();
    // Last: it leaves its own handler behind the log's.
    void afterTheEndOnlyWarningsReachThePreviousHandler();

private:
    QString freshDirectory();
    QTemporaryDir m_root;
    int m_directories = 0;
};

void TestApplicationLog::initTestCase() {
    QVERIFY(m_root.isValid());
    gst_init(nullptr, nullptr);
    // Before any start, the log accepts nothing and reports itself complete.
    QVERIFY(tavrin::applicationLogShutdownComplete());
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                QStringLiteral("before start"));
    QVERIFY(tavrin::applicationLogSnapshot().isEmpty());
}

void TestApplicationLog::cleanup() {
    tavrin::detail::holdApplicationLogWriter(false);
    tavrin::setDiagnosticLogging(false);
    tavrin::stopApplicationLog();
    tavrin::detail::setRepeatedWarningWindow(tavrin::detail::kRepeatedWarningWindow);
}

QString TestApplicationLog::freshDirectory() {
    return m_root.filePath(QStringLiteral("logs-%1").arg(++m_directories));
}

void TestApplicationLog::recordLineFormat() {
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    QCOMPARE(tavrin::applicationLogDirectory(), dir);
    QVERIFY(!tavrin::applicationLogShutdownComplete());

    const QString message = QStringLiteral(
        "quote \" backslash \\ newline \n tab \t bell \a "
        "nul-free \u00e9\u65e5\u672c \U0001F3AC end");
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"), message);
    tavrin::stopApplicationLog();
    QVERIFY(tavrin::applicationLogShutdownComplete());

    const QStringList parts = partFiles(dir);
    QCOMPARE(parts.size(), 1);
    QVERIFY(parts.first().endsWith(QLatin1String("-0000.jsonl")));
    static const QRegularExpression name(QStringLiteral(
        "/tavrin-\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}-0000\\.jsonl$"));
    QVERIFY2(name.match(parts.first()).hasMatch(), qPrintable(parts.first()));
    verifyWithJq(dir);

    static const QRegularExpression shape(
        QStringLiteral("^\\{\"level\":\"INFO\",\"message\":\".*\",\"pid\":\\d+,\"source\":\"TEST\","
                       "\"thread\":\"\\d+\",\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\."
                       "\\d{3}Z\"\\}$"));
    const QList<QJsonObject> records = recordsWithMessage(dir, message);
    QCOMPARE(records.size(), 1);
    bool shapeSeen = false;
    for (const QByteArray& line : allLines(dir)) {
        if (parse(line).value(QStringLiteral("message")).toString() == message)
            shapeSeen = shape.match(QString::fromUtf8(line)).hasMatch();
    }
    QVERIFY(shapeSeen);
    QCOMPARE(records.first().value(QStringLiteral("pid")).toInteger(),
             QCoreApplication::applicationPid());
    QVERIFY(records.first().value(QStringLiteral("thread")).isString());

    const QList<QByteArray> lines = allLines(dir);
    QVERIFY(QString::fromUtf8(lines.first()).contains(QLatin1String("Started Tavrin; Qt ")));
    QCOMPARE(parse(lines.last()).value(QStringLiteral("message")).toString(),
             QStringLiteral("Shutdown complete"));
}

void TestApplicationLog::qtMessagesBecomeRecords() {
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    qWarning("plain warning %d", 7);
    qCCritical(lcLogTest, "categorised critical");
    qCInfo(lcLogTest, "categorised info");
    tavrin::stopApplicationLog();

    struct Expected {
        const char* message;
        const char* level;
        const char* source;
    };
    const Expected expected[] = {
        {"plain warning 7", "WARN", "default"},
        {"categorised critical", "ERROR", "tavrin.logtest"},
        {"categorised info", "INFO", "tavrin.logtest"},
    };
    for (const Expected& e : expected) {
        const QList<QJsonObject> records = recordsWithMessage(dir, QLatin1String(e.message));
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().value(QStringLiteral("level")).toString(), QLatin1String(e.level));
        QCOMPARE(records.first().value(QStringLiteral("source")).toString(),
                 QLatin1String(e.source));
    }
}

void TestApplicationLog::debugRecordsNeedDebugMode() {
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    QVERIFY(!tavrin::diagnosticLogging());
    const qsizetype before = tavrin::applicationLogSnapshot().size();
    tavrin::writeApplicationLog(QStringLiteral("DEBUG"), QStringLiteral("TEST"),
                                QStringLiteral("hidden"));
    QCOMPARE(tavrin::applicationLogSnapshot().size(), before);
    tavrin::writeApplicationLog(QStringLiteral("debug"), QStringLiteral("TEST"),
                                QStringLiteral("lower case"));
    tavrin::setDiagnosticLogging(true);
    QVERIFY(tavrin::diagnosticLogging());
    tavrin::writeApplicationLog(QStringLiteral("DEBUG"), QStringLiteral("TEST"),
                                QStringLiteral("shown"));
    tavrin::setDiagnosticLogging(false);
    tavrin::stopApplicationLog();

    QCOMPARE(recordsWithMessage(dir, QStringLiteral("hidden")).size(), 0);
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("lower case")).size(), 1);
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("shown")).size(), 1);
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("Debug mode enabled")).size(), 1);
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("Debug mode disabled")).size(), 1);
}

void TestApplicationLog::messageLengthLimit_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("stored");

    const QString emoji = QStringLiteral("\U0001F3A5");  // two UTF-16 code units
    QTest::newRow("8193 cut") << QString(8193, QLatin1Char('a')) << QString(8192, QLatin1Char('a'));
    QTest::newRow("8192 whole") << QString(8192, QLatin1Char('b'))
                                << QString(8192, QLatin1Char('b'));
    QTest::newRow("pair across the limit")
        << QString(8191, QLatin1Char('c')) + emoji + QStringLiteral("tail")
        << QString(8191, QLatin1Char('c'));
    QTest::newRow("pair ends at the limit")
        << QString(8190, QLatin1Char('d')) + emoji + QStringLiteral("x")
        << QString(8190, QLatin1Char('d')) + emoji;
}

void TestApplicationLog::messageLengthLimit() {
    QFETCH(QString, message);
    QFETCH(QString, stored);
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("LIMIT"), message);
    tavrin::stopApplicationLog();

    QList<QJsonObject> records;
    for (const QByteArray& line : allLines(dir)) {
        const QJsonObject record = parse(line);
        if (record.value(QStringLiteral("source")).toString() == QLatin1String("LIMIT"))
            records.append(record);
    }
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().value(QStringLiteral("message")).toString(), stored);
    verifyWithJq(dir);
}

void TestApplicationLog::fullQueueCountsAndReportsDrops() {
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::detail::holdApplicationLogWriter(true);
    while (tavrin::detail::applicationLogQueuedLines() < 4096)
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("FILL"),
                                    QStringLiteral("filler"));
    for (int i = 0; i < 3; ++i)
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                    QStringLiteral("refused %1").arg(i));
    QCOMPARE(tavrin::detail::applicationLogQueuedLines(), 4096);

    tavrin::detail::holdApplicationLogWriter(false);
    QTRY_COMPARE(tavrin::detail::applicationLogQueuedLines(), 0);
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                QStringLiteral("accepted"));
    const QStringList recent = tavrin::applicationLogSnapshot();
    tavrin::stopApplicationLog();

    const QJsonObject notice = parse(recent.at(recent.size() - 2).toUtf8());
    const QJsonObject accepted = parse(recent.last().toUtf8());
    QCOMPARE(notice.value(QStringLiteral("message")).toString(),
             QStringLiteral("Dropped 3 records because the log queue was full"));
    QCOMPARE(notice.keys(), (QStringList{QStringLiteral("level"), QStringLiteral("message"),
                                         QStringLiteral("source"), QStringLiteral("time")}));
    QCOMPARE(notice.value(QStringLiteral("level")).toString(), QStringLiteral("WARN"));
    QCOMPARE(notice.value(QStringLiteral("source")).toString(), QStringLiteral("LOGGER"));
    QCOMPARE(notice.value(QStringLiteral("time")), accepted.value(QStringLiteral("time")));
    QCOMPARE(accepted.value(QStringLiteral("message")).toString(), QStringLiteral("accepted"));

    // The file holds the notice right before the record, and none of the refused ones.
    const QList<QByteArray> lines = allLines(dir);
    qsizetype acceptedAt = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString message = parse(lines[i]).value(QStringLiteral("message")).toString();
        QVERIFY(!message.startsWith(QLatin1String("refused")));
        if (message == QLatin1String("accepted"))
            acceptedAt = i;
    }
    QVERIFY(acceptedAt > 0);
    QCOMPARE(parse(lines[acceptedAt - 1]), notice);
    verifyWithJq(dir);
}

void TestApplicationLog::recentLinesKeepTheNewest2000() {
    tavrin::startApplicationLog(freshDirectory());
    for (int i = 0; i < 2001; ++i)
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                    QStringLiteral("line %1").arg(i));
    const QStringList recent = tavrin::applicationLogSnapshot();
    QCOMPARE(recent.size(), 2000);
    QCOMPARE(parse(recent.first().toUtf8()).value(QStringLiteral("message")).toString(),
             QStringLiteral("line 1"));
    QCOMPARE(parse(recent.last().toUtf8()).value(QStringLiteral("message")).toString(),
             QStringLiteral("line 2000"));
}

void TestApplicationLog::partRotatesExactlyAtTheLimit() {
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("FILL"),
                                QStringLiteral("x"));
    const QStringList accepted = tavrin::applicationLogSnapshot();
    qint64 used = 0;
    for (const QString& line : accepted)
        used += utf8LineSize(line);
    const qint64 overhead = utf8LineSize(accepted.last()) - 1;  // a record with an empty message

    // Records of known size that fill part 0000 to exactly the limit.
    qint64 remaining = kPartLimit - used;
    while (remaining > 0) {
        const qint64 length = remaining - overhead <= 8192
                                  ? remaining - overhead
                                  : qMin<qint64>(8192, remaining - 2 * overhead);
        QVERIFY(length >= 0);
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("FILL"),
                                    QString(length, QLatin1Char('f')));
        remaining -= length + overhead;
    }
    QTRY_COMPARE(tavrin::detail::applicationLogQueuedLines(), 0);
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                QStringLiteral("first of the next part"));
    tavrin::stopApplicationLog();

    const QStringList parts = partFiles(dir);
    QCOMPARE(parts.size(), 2);
    QCOMPARE(QFileInfo(parts[0]).size(), kPartLimit);
    QVERIFY(parts[1].endsWith(QLatin1String("-0001.jsonl")));
    QCOMPARE(parts[0].chopped(11), parts[1].chopped(11));  // same base name
    const QList<QByteArray> next = fileLines(parts[1]);
    QCOMPARE(parse(next.first()).value(QStringLiteral("message")).toString(),
             QStringLiteral("first of the next part"));
    verifyWithJq(dir);
}

void TestApplicationLog::retentionKeepsNewestTenOfOurOwnParts_data() {
    QTest::addColumn<bool>("oldestStillWritten");
    QTest::newRow("all finished") << false;
    QTest::newRow("oldest written by another run") << true;
}

void TestApplicationLog::retentionKeepsNewestTenOfOurOwnParts() {
    QFETCH(bool, oldestStillWritten);
    const QString dir = freshDirectory();
    QVERIFY(QDir().mkpath(dir));

    auto makeFile = [&dir](const QString& name, int minutesOld) {
        QFile file(QDir(dir).filePath(name));
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        file.write("{}\n");
        file.flush();  // a later flush would set the time to now
        file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60 * minutesOld),
                         QFileDevice::FileModificationTime);
        return file.fileName();
    };
    QStringList older;
    for (int i = 0; i < 12; ++i) {
        older << makeFile(QStringLiteral("tavrin-20260101-0000%1-000-%2-0000.jsonl")
                              .arg(i, 2, 10, QLatin1Char('0'))
                              .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)),
                          100 + i);  // older[11] is the oldest
    }
    const QStringList foreign{makeFile(QStringLiteral("tavrin-notes.jsonl"), 5000),
                              makeFile(QStringLiteral("tavrin-.jsonl"), 5000),
                              makeFile(QStringLiteral("other.txt"), 5000)};

    QFile writtenElsewhere(older.last());
    if (oldestStillWritten) {
        QVERIFY(writtenElsewhere.open(QIODevice::Append));
        QVERIFY(tavrin::platform::markFileWriter(writtenElsewhere));
    }

    tavrin::startApplicationLog(dir);
    tavrin::stopApplicationLog();

    for (const QString& file : foreign)
        QVERIFY2(QFile::exists(file), qPrintable(file));
    for (int i = 0; i < 9; ++i)
        QVERIFY2(QFile::exists(older[i]), qPrintable(older[i]));
    QVERIFY(!QFile::exists(older[9]));
    QVERIFY(!QFile::exists(older[10]));
    QCOMPARE(QFile::exists(older[11]), oldestStillWritten);
    QCOMPARE(partFiles(dir).size(), 10 + foreign.size() - 1 + (oldestStillWritten ? 1 : 0));
}

void TestApplicationLog::startupSnapshots() {
    QTemporaryDir settingsDir;
    const QString settingsPath = settingsDir.filePath(QStringLiteral("user.ini"));
    {
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(QStringLiteral("ui/language"), QStringLiteral("ja"));
        settings.setValue(QStringLiteral("switcher/lanPassword"), QStringLiteral("p4ss"));
        settings.setValue(QStringLiteral("updates/apiToken"), QStringLiteral("t0k"));
        settings.setValue(QStringLiteral("privacy/clientSecretKey"), QStringLiteral("s3c"));
        settings.setValue(QStringLiteral("audio/delayFrames"), 3);
    }
    qApp->setProperty("tavrin.settingsFile", settingsPath);
    qApp->setProperty("tavrin.portableMode", false);

    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::logStartupSnapshot(QStringLiteral("controller-ready"));
    tavrin::stopApplicationLog();
    qApp->setProperty("tavrin.settingsFile", QVariant());

    QHash<QString, QList<QJsonObject>> byPhase;
    for (const QByteArray& line : allLines(dir)) {
        const QJsonObject record = parse(line);
        if (record.value(QStringLiteral("source")).toString() != QLatin1String("STARTUP"))
            continue;
        QCOMPARE(record.value(QStringLiteral("level")).toString(), QStringLiteral("INFO"));
        const QJsonObject snapshot =
            parse(record.value(QStringLiteral("message")).toString().toUtf8());
        byPhase[snapshot.value(QStringLiteral("phase")).toString()].append(snapshot);
    }
    QCOMPARE(byPhase.size(), 2);
    for (const QString& phase :
         {QStringLiteral("before-settings-initialization"), QStringLiteral("controller-ready")}) {
        const QList<QJsonObject>& records = byPhase[phase];
        QStringList kinds;
        QHash<QString, QJsonValue> values;
        for (const QJsonObject& r : records) {
            kinds << r.value(QStringLiteral("kind")).toString();
            if (kinds.last() == QLatin1String("settings-read"))
                values.insert(r.value(QStringLiteral("key")).toString(),
                              r.value(QStringLiteral("value")));
        }
        const bool before = phase.startsWith(QLatin1String("before"));
        QCOMPARE(kinds.count(QStringLiteral("process")), before ? 1 : 0);
        QCOMPARE(kinds.count(QStringLiteral("settings-read")), 5);
        QCOMPARE(kinds.last(), QStringLiteral("settings-read-complete"));
        QCOMPARE(values.value(QStringLiteral("ui/language")).toString(), QStringLiteral("ja"));
        // Secrets never reach the log in the clear.
        for (const QString& key :
             {QStringLiteral("switcher/lanPassword"), QStringLiteral("updates/apiToken"),
              QStringLiteral("privacy/clientSecretKey")})
            QCOMPARE(values.value(key).toString(), QStringLiteral("<redacted>"));
        const QJsonObject file = records[kinds.indexOf(QStringLiteral("settings-file"))];
        QVERIFY(file.value(QStringLiteral("opened")).toBool());
        QCOMPARE(file.value(QStringLiteral("sha256")).toString().size(), 64);
        if (before) {
            const QJsonObject process = records[kinds.indexOf(QStringLiteral("process"))];
            QVERIFY(process.value(QStringLiteral("hashSucceeded")).toBool());
            QCOMPARE(process.value(QStringLiteral("logDirectory")).toString(), dir);
        }
    }
    for (const QByteArray& line : allLines(dir)) {
        QVERIFY(!line.contains("p4ss"));
        QVERIFY(!line.contains("t0k"));
        QVERIFY(!line.contains("s3c"));
    }
}

// One planted secret per place the settings can hold one; the part that is not secret stays
// readable.
void TestApplicationLog::secretsNeverReachTheLog_data() {
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<QStringList>("secrets");
    QTest::addColumn<QString>("visible");

    const auto profile = [](const QString& host, const QString& password) {
        return QVariantMap{{QStringLiteral("host"), host},
                           {QStringLiteral("port"), 8023},
                           {QStringLiteral("sourceNumber"), 2},
                           {QStringLiteral("password"), password}};
    };
    QTest::newRow("switcher profiles")
        << QStringLiteral("switcher/roland/profiles")
        << QVariant(QVariantMap{{QStringLiteral("v160hd"), profile("192.168.0.16", "Rl16")},
                                {QStringLiteral("v600uhd"), profile("192.168.0.60", "Rl60")},
                                {QStringLiteral("v1-4k"), profile("192.168.0.14", "R14k-pw8")},
                                {QStringLiteral("vr120hd"), profile("192.168.0.12", "R120")}})
        << QStringList{"Rl16", "Rl60", "R14k-pw8", "R120"} << QStringLiteral("192.168.0.60");
    QTest::newRow("switcher profile with a member of another name")
        << QStringLiteral("switcher/roland/profiles")
        << QVariant(QVariantMap{{QStringLiteral("v80hd"),
                                 QVariantMap{{QStringLiteral("host"), QStringLiteral("10.1.1.8")},
                                             {QStringLiteral("pin"), QStringLiteral("Pin8v80")}}}})
        << QStringList{"Pin8v80"} << QStringLiteral("10.1.1.8");
    QTest::newRow("switcher profile that is not a map")
        << QStringLiteral("switcher/roland/profiles")
        << QVariant(QVariantMap{{QStringLiteral("vr6hd"), QStringLiteral("VrSixPw")}})
        << QStringList{"VrSixPw"} << QString();
    QTest::newRow("switcher profiles as JSON text")
        << QStringLiteral("switcher/roland/profiles")
        << QVariant(QStringLiteral(R"({"vr120hd":{"host":"10.2.2.2","password":"JsPw"}})"))
        << QStringList{"JsPw"} << QStringLiteral("10.2.2.2");
    QTest::newRow("key named like a password")
        << QStringLiteral("switcher/lanPassword") << QVariant(QStringLiteral("p4ss-flat"))
        << QStringList{"p4ss-flat"} << QString();
    QTest::newRow("group named like a secret")
        << QStringLiteral("credentials/mail/user") << QVariant(QStringLiteral("ops-mailbox"))
        << QStringList{"ops-mailbox"} << QString();
    QTest::newRow("map inside a map")
        << QStringLiteral("network/services")
        << QVariant(QVariantMap{
               {QStringLiteral("ndi"),
                QVariantMap{{QStringLiteral("host"), QStringLiteral("ndi.example")},
                            {QStringLiteral("auth"),
                             QVariantMap{{QStringLiteral("Passphrase"), QStringLiteral("NdiPh")},
                                         {QStringLiteral("apiKey"), QStringLiteral("NdiKey")}}}}}})
        << QStringList{"NdiPh", "NdiKey"} << QStringLiteral("ndi.example");
    QTest::newRow("maps in a list")
        << QStringLiteral("updates/mirrors")
        << QVariant(QVariantList{
               QVariantMap{{QStringLiteral("url"), QStringLiteral("https://m1.example")},
                           {QStringLiteral("token"), QStringLiteral("M1tok")}},
               QVariantList{QVariantMap{{QStringLiteral("secret"), QStringLiteral("Deep2")}}}})
        << QStringList{"M1tok", "Deep2"} << QStringLiteral("https://m1.example");
    QTest::newRow("address with a password")
        << QStringLiteral("networkVideo/sourceUrl")
        << QVariant(QStringLiteral("rtsp://op:UrlPw9@10.0.0.5:554/live")) << QStringList{"UrlPw9"}
        << QStringLiteral("10.0.0.5:554/live");
    QTest::newRow("addresses in a list")
        << QStringLiteral("networkVideo/localOutputSourceNames")
        << QVariant(QStringList{QStringLiteral("srt://cam:LstPw@10.0.0.6:9000"),
                                QStringLiteral("https://h.example/feed?user=a&password=QryPw")})
        << QStringList{"LstPw", "QryPw"} << QStringLiteral("h.example/feed?user=a");
}

void TestApplicationLog::secretsNeverReachTheLog() {
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(QStringList, secrets);
    QFETCH(QString, visible);

    QTemporaryDir settingsDir;
    const QString settingsPath = settingsDir.filePath(QStringLiteral("user.ini"));
    {
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.setValue(key, value);
        settings.setValue(QStringLiteral("ui/language"), QStringLiteral("ja"));
    }
    qApp->setProperty("tavrin.settingsFile", settingsPath);

    // A folder that does not exist yet, below one that does not either.
    const QString dir = freshDirectory() + QStringLiteral("/deeper/logs");
    tavrin::startApplicationLog(dir);
    tavrin::logStartupSnapshot(QStringLiteral("controller-ready"));
    tavrin::stopApplicationLog();
    qApp->setProperty("tavrin.settingsFile", QVariant());

    int valueRecords = 0;
    for (const QByteArray& line : allLines(dir)) {
        for (const QString& secret : secrets)
            QVERIFY2(!line.contains(secret.toUtf8()), line.constData());
        const QJsonObject record = parse(line);
        const QJsonObject snapshot =
            parse(record.value(QStringLiteral("message")).toString().toUtf8());
        if (snapshot.value(QStringLiteral("key")).toString() != key)
            continue;
        ++valueRecords;
        const QByteArray shown =
            QJsonDocument(QJsonObject{{"v", snapshot.value(QStringLiteral("value"))}}).toJson();
        QVERIFY2(shown.contains("<redacted>"), shown.constData());
        if (!visible.isEmpty())
            QVERIFY2(shown.contains(visible.toUtf8()), shown.constData());
    }
    QCOMPARE(valueRecords, 2);  // one per phase

    // Only the owner reads the folder and its files.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(dir).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    const QStringList parts = partFiles(dir);
    QVERIFY(!parts.isEmpty());
    for (const QString& part : parts) {
        QCOMPARE(::stat(QFile::encodeName(part).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
    }
}

void TestApplicationLog::unwritableDirectoryIsReported() {
    QTemporaryDir parent;
    QFile blocker(parent.filePath(QStringLiteral("not-a-folder")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString dir = blocker.fileName() + QStringLiteral("/logs");

    tavrin::startApplicationLog(dir);
    QTRY_COMPARE(tavrin::applicationLogError(),
                 QStringLiteral("Cannot create log directory: %1: Not a directory").arg(dir));
    const qsizetype before = tavrin::applicationLogSnapshot().size();
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                QStringLiteral("kept"));
    QCOMPARE(tavrin::applicationLogSnapshot().size(), before + 1);
    tavrin::stopApplicationLog();
    QVERIFY(tavrin::applicationLogShutdownComplete());
}

// A disk that refuses records: the operator's message names the folder and the system's
// reason, no half line stays behind, and once the disk takes records again the waiting ones
// follow and the log says that it resumed.
void TestApplicationLog::storageFailureKeepsWholeLinesAndResumes_data() {
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("reason");
    if (geteuid() != 0)  // the superuser writes into read-only folders
        QTest::newRow("read-only folder")
            << QStringLiteral("read-only") << QStringLiteral("Permission denied");
    QTest::newRow("file size limit")
        << QStringLiteral("size limit") << QStringLiteral("File too large");
}

void TestApplicationLog::storageFailureKeepsWholeLinesAndResumes() {
    QFETCH(QString, failure);
    QFETCH(QString, reason);

    const QString dir = freshDirectory();
    const QString marker = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QStringList waiting;
    for (int i = 0; i < 20; ++i)
        waiting << QStringLiteral("%1 waiting %2 %3")
                       .arg(marker)
                       .arg(i)
                       .arg(QString(400, QLatin1Char('x')));

    rlimit original{};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &original), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto restore = qScopeGuard([&] {
        ::setrlimit(RLIMIT_FSIZE, &original);
        std::signal(SIGXFSZ, previousHandler);
        QFile::setPermissions(
            dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    });

    if (failure == QLatin1String("read-only")) {
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        tavrin::startApplicationLog(dir);
        for (const QString& text : waiting)
            tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"), text);
    } else {
        tavrin::startApplicationLog(dir);
        tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"), marker);
        QTRY_COMPARE(recordsWithMessage(dir, marker).size(), 1);
        QCOMPARE(partFiles(dir).size(), 1);
        const qint64 size = QFileInfo(partFiles(dir).first()).size();
        // The records arrive in one batch; the limit falls in the middle of the seventh.
        tavrin::detail::holdApplicationLogWriter(true);
        for (const QString& text : waiting)
            tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"), text);
        const qint64 recordSize = utf8LineSize(tavrin::applicationLogSnapshot().last());
        rlimit limited = original;
        limited.rlim_cur = rlim_t(size + 6 * recordSize + recordSize / 2);
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        tavrin::detail::holdApplicationLogWriter(false);
    }

    QTRY_VERIFY(!tavrin::applicationLogError().isEmpty());
    const QString error = tavrin::applicationLogError();
    QVERIFY2(error.contains(dir) && error.endsWith(QStringLiteral(": ") + reason),
             qPrintable(error));

    // Only whole records on disk.
    for (const QString& part : partFiles(dir)) {
        QFile file(part);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY2(bytes.isEmpty() || bytes.endsWith('\n'), qPrintable(part));
    }
    for (const QByteArray& line : allLines(dir))
        QVERIFY2(!parse(line).isEmpty(), line.constData());

    // The disk takes records again: everything that waited follows, once each and in order.
    if (failure == QLatin1String("read-only"))
        QVERIFY(QFile::setPermissions(
            dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    else
        QCOMPARE(::setrlimit(RLIMIT_FSIZE, &original), 0);
    const QString resumed = QStringLiteral("Log writing resumed in ") + dir;
    QTRY_COMPARE_WITH_TIMEOUT(recordsWithMessage(dir, resumed).size(), 1, 15000);
    QVERIFY(tavrin::applicationLogError().isEmpty());
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                QStringLiteral("after"));
    tavrin::stopApplicationLog();

    QStringList onDisk;
    for (const QByteArray& line : allLines(dir)) {
        const QString message = parse(line).value(QStringLiteral("message")).toString();
        if (message.startsWith(marker + QStringLiteral(" waiting")))
            onDisk << message;
    }
    QCOMPARE(onDisk, waiting);
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("after")).size(), 1);
    QVERIFY(recordsWithMessage(dir, QStringLiteral("Shutdown complete")).size() == 1);
    verifyWithJq(dir);
}

void TestApplicationLog::shutdownIsIdempotentAndFinal() {
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::requestApplicationLogShutdown();
    tavrin::requestApplicationLogShutdown();
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                QStringLiteral("after the request"));
    QTRY_VERIFY(tavrin::applicationLogShutdownComplete());

    // Complete means on disk: the last line is already there before the final stop.
    const QList<QByteArray> lines = allLines(dir);
    QCOMPARE(parse(lines.last()).value(QStringLiteral("message")).toString(),
             QStringLiteral("Shutdown complete"));
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("Shutdown complete")).size(), 1);
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("after the request")).size(), 0);

    tavrin::stopApplicationLog();
    const QStringList recent = tavrin::applicationLogSnapshot();
    tavrin::writeApplicationLog(QStringLiteral("INFO"), QStringLiteral("TEST"),
                                QStringLiteral("after the stop"));
    QCOMPARE(tavrin::applicationLogSnapshot(), recent);
    QCOMPARE(allLines(dir).size(), lines.size());
}

void TestApplicationLog::gstreamerMessages() {
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "tavrin-audio-bridge", 0, "log test");
    GstDebugCategory* audioElements = nullptr;
    GST_DEBUG_CATEGORY_INIT(audioElements, "pulse", 0, "log test");

    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::attachGStreamerLog();
    g_print("printed by glib");
    GST_CAT_LEVEL_LOG(category, GST_LEVEL_INFO, nullptr, "info while quiet");
    GST_CAT_LEVEL_LOG(category, GST_LEVEL_WARNING, nullptr, "warning while quiet");
    tavrin::setDiagnosticLogging(true);
    QCOMPARE(gst_debug_category_get_threshold(audioElements), GST_LEVEL_INFO);
    GST_CAT_LEVEL_LOG(category, GST_LEVEL_INFO, nullptr, "info in debug mode");
    tavrin::setDiagnosticLogging(false);
    QCOMPARE(gst_debug_category_get_threshold(category), GST_LEVEL_WARNING);
    tavrin::stopApplicationLog();

    bool infoSeen = false;
    bool warningSeen = false;
    for (const QByteArray& line : allLines(dir)) {
        const QJsonObject record = parse(line);
        const QString message = record.value(QStringLiteral("message")).toString();
        QVERIFY(!message.startsWith(QLatin1String("info while quiet")));
        if (message.startsWith(QLatin1String("info in debug mode ("))) {
            infoSeen = true;
            QCOMPARE(record.value(QStringLiteral("level")).toString(), QStringLiteral("DEBUG"));
            QCOMPARE(record.value(QStringLiteral("source")).toString(),
                     QStringLiteral("GST/tavrin-audio-bridge"));
            QVERIFY2(QRegularExpression(QStringLiteral("\\(.*tst_application_log\\.cpp:\\d+\\)$"))
                         .match(message)
                         .hasMatch(),
                     qPrintable(message));
        }
        if (message.startsWith(QLatin1String("warning while quiet ("))) {
            warningSeen = true;
            QCOMPARE(record.value(QStringLiteral("level")).toString(), QStringLiteral("WARN"));
        }
    }
    QVERIFY(infoSeen);
    QVERIFY(warningSeen);
    QCOMPARE(recordsWithMessage(dir, QStringLiteral("printed by glib")).size(), 1);
    QCOMPARE(recordsWithMessage(dir, QString::fromUtf8(gst_version_string())).size(), 1);
}

// Reading a valid WAV file makes wavparse check its PCM data for DTS, and GStreamer reports the
// guess that did not match at the ERROR level; the log keeps that out of its errors.
void TestApplicationLog::failedTypeGuessIsNoError() {
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    const QString media = freshDirectory();
    QVERIFY(QDir().mkpath(media));
    const QString wav = media + QStringLiteral("/tone.wav");
    const auto run = [](const QString& description) {
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
        g_clear_error(&error);
        if (!pipeline)
            return false;
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* end = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const bool ended = end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS;
        if (end)
            gst_message_unref(end);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return ended;
    };
    QVERIFY(run(QStringLiteral("audiotestsrc num-buffers=20 ! "
                               "audio/x-raw,format=S16LE,rate=48000,channels=2 ! wavenc ! "
                               "filesink location=\"%1\"")
                    .arg(wav)));
    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "tavrin-log-test", 0, "log test");

    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::attachGStreamerLog();
    QVERIFY(run(QStringLiteral("filesrc location=\"%1\" ! wavparse ! fakesink").arg(wav)));
    GST_CAT_LEVEL_LOG(category, GST_LEVEL_ERROR, nullptr, "a real failure");
    tavrin::setDiagnosticLogging(true);
    QVERIFY(run(QStringLiteral("filesrc location=\"%1\" ! wavparse ! fakesink").arg(wav)));
    tavrin::setDiagnosticLogging(false);
    tavrin::stopApplicationLog();

    QStringList guesses;
    QStringList failures;
    for (const QByteArray& line : allLines(dir)) {
        const QJsonObject record = parse(line);
        const QString message = record.value(QStringLiteral("message")).toString();
        const QString level = record.value(QStringLiteral("level")).toString();
        if (message.startsWith(QLatin1String("Failed to typefind for caps")))
            guesses << level;
        if (message.startsWith(QLatin1String("a real failure (")))
            failures << level;
    }
    // Only the run in debug mode shows the guess, as debug output.
    QVERIFY(!guesses.isEmpty());
    QCOMPARE(guesses, QStringList(guesses.size(), QStringLiteral("DEBUG")));
    QCOMPARE(failures, QStringList{QStringLiteral("ERROR")});
}

namespace {
QStringList lateMessages;
void lateCapture(QtMsgType type, const QMessageLogContext&, const QString& message) {
    lateMessages << QString::number(int(type)) + QLatin1Char(' ') + message;
}
}  // namespace

namespace {

// What the process writes to its standard error while `act` runs.
QByteArray standardErrorOf(const std::function<void()>& act) {
    QTemporaryFile capture;
    if (!capture.open())
        return "no capture file";
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(capture.handle(), STDERR_FILENO);
    act();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    capture.seek(0);
    return capture.readAll();
}

}  // namespace

// Once the log has ended, GStreamer prints on standard error again, but what the log keeps as
// debug output stays out of it there as well; a real warning is printed. A log started again
// takes GStreamer's output back whole.
void TestApplicationLog::afterTheEndGStreamerPrintsOnlyWhatIsNews() {
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    GstDebugCategory* demuxer = nullptr;
    GST_DEBUG_CATEGORY_INIT(demuxer, "qtdemux", 0, "log test");
    GstDebugCategory* own = nullptr;
    GST_DEBUG_CATEGORY_INIT(own, "tavrin-end-test", 0, "log test");
    const auto speak = [&](const char* when) {
        GST_CAT_LEVEL_LOG(demuxer, GST_LEVEL_WARNING, nullptr, "unknown QuickTime node %s", when);
        GST_CAT_LEVEL_LOG(own, GST_LEVEL_WARNING, nullptr, "a real warning %s", when);
    };
    for (int run = 0; run < 2; ++run) {
        const QString dir = freshDirectory();
        tavrin::startApplicationLog(dir);
        tavrin::attachGStreamerLog();
        const QByteArray running = standardErrorOf([&] { speak("while running"); });
        tavrin::requestApplicationLogShutdown();
        const QByteArray ended = standardErrorOf([&] { speak("after the end"); });
        tavrin::stopApplicationLog();
        QVERIFY2(running.isEmpty(), running.constData());
        QVERIFY2(ended.contains("a real warning after the end"), ended.constData());
        QVERIFY2(!ended.contains("unknown QuickTime node"), ended.constData());
        QCOMPARE(recordsWithMessage(dir, QStringLiteral("a real warning after the end")).size(), 0);
    }
}

// What the process says once the log has ended (windows and components going) does not fill
// standard error: only warnings and errors reach the handler the log found, debug and info
// lines only in debug mode. A log started and ended again behaves the same.
void TestApplicationLog::afterTheEndOnlyWarningsReachThePreviousHandler() {
    const QtMessageHandler before = qInstallMessageHandler(lateCapture);
    const auto restore = qScopeGuard([before] { qInstallMessageHandler(before); });
    for (int run = 0; run < 2; ++run) {
        lateMessages.clear();
        tavrin::startApplicationLog(freshDirectory());
        qInfo("while running");
        tavrin::requestApplicationLogShutdown();
        qDebug("late debug");
        qInfo("late info");
        qWarning("late warning");
        qCritical("late critical");
        tavrin::setDiagnosticLogging(true);
        qInfo("late info in debug mode");
        tavrin::setDiagnosticLogging(false);
        tavrin::stopApplicationLog();
        QCOMPARE(lateMessages,
                 (QStringList{QStringLiteral("%1 late warning").arg(int(QtWarningMsg)),
                              QStringLiteral("%1 late critical").arg(int(QtCriticalMsg)),
                              QStringLiteral("%1 late info in debug mode").arg(int(QtInfoMsg))}));
    }
}

// A MOV file as ordinary encoders write it (H.264 and AAC), opened as the players open files,
// makes qtdemux remark on boxes it skips and the file source remark on its start at the WARNING
// level, though the file is read whole: debug output, kept out of the warnings. A file that
// cannot be read is still logged.
void TestApplicationLog::quickTimeReadingRemarksAreDebugOutput() {
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    const QString media = freshDirectory();
    QVERIFY(QDir().mkpath(media));
    const QString mov = media + QStringLiteral("/clip.mov");
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 QStringLiteral("-nostdin -loglevel error -y -f lavfi -i testsrc=s=160x120:r=25 "
                                "-f lavfi -i sine=f=440:r=48000 -t 1 -c:v libx264 -preset "
                                "ultrafast -pix_fmt yuv420p -c:a aac")
                         .split(QLatin1Char(' '))
                     << mov);
    QVERIFY(ffmpeg.waitForFinished(120000) && ffmpeg.exitCode() == 0);
    // The same file cut short: no movie box, nothing to play.
    const QString damaged = media + QStringLiteral("/damaged.mov");
    {
        QFile whole(mov);
        QFile cut(damaged);
        QVERIFY(whole.open(QIODevice::ReadOnly) && cut.open(QIODevice::WriteOnly));
        cut.write(whole.read(64));
    }
    // The players open files through uridecodebin. A file cut short is read by the demuxer
    // alone: through uridecodebin, GStreamer 1.22 now and then leaves such a file waiting without
    // an error, and what is looked at here is how the demuxer's error is logged.
    const auto read = [](const QString& path, bool whole) {
        const QString description =
            whole ? QStringLiteral(
                        "uridecodebin uri=\"%1\" name=d d. ! queue ! fakesink d. ! "
                        "queue ! fakesink")
                        .arg(QString::fromUtf8(QUrl::fromLocalFile(path).toEncoded()))
                  : QStringLiteral(
                        "filesrc location=\"%1\" ! qtdemux name=d d.video_0 ! queue ! "
                        "fakesink d.audio_0 ! queue ! fakesink")
                        .arg(path);
        GError* error = nullptr;
        GstElement* pipeline = gst_parse_launch(description.toUtf8().constData(), &error);
        g_clear_error(&error);
        if (!pipeline)
            return QString();
        gst_element_set_state(pipeline, GST_STATE_PLAYING);
        GstBus* bus = gst_element_get_bus(pipeline);
        GstMessage* end = gst_bus_timed_pop_filtered(
            bus, 60 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
        const QString outcome = !end ? QStringLiteral("none")
                                : GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS
                                    ? QStringLiteral("eos")
                                    : QStringLiteral("error");
        if (end)
            gst_message_unref(end);
        gst_object_unref(bus);
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
        return outcome;
    };

    struct Run {
        QString path;
        bool debug;
        QString outcome;
    };
    const QList<Run> runs{{mov, false, QStringLiteral("eos")},
                          {mov, true, QStringLiteral("eos")},
                          {damaged, false, QStringLiteral("error")}};
    QList<QList<QJsonObject>> records;
    for (const Run& run : runs) {
        const QString dir = freshDirectory();
        tavrin::startApplicationLog(dir);
        tavrin::attachGStreamerLog();
        tavrin::setDiagnosticLogging(run.debug);
        QCOMPARE(read(run.path, run.path == mov), run.outcome);
        tavrin::setDiagnosticLogging(false);
        tavrin::stopApplicationLog();
        QList<QJsonObject> lines;
        for (const QByteArray& line : allLines(dir))
            lines << parse(line);
        records << lines;
    }
    const auto levelsFrom = [](const QList<QJsonObject>& lines, const QString& source) {
        QStringList levels;
        for (const QJsonObject& record : lines) {
            if (record.value(QStringLiteral("source")).toString() == source)
                levels << record.value(QStringLiteral("level")).toString();
        }
        return levels;
    };
    // Read whole: not a word outside debug mode; in debug mode the remarks are there, as debug.
    for (const QString& source : {QStringLiteral("GST/qtdemux"), QStringLiteral("GST/basesrc")}) {
        QCOMPARE(levelsFrom(records.at(0), source), QStringList());
        const QStringList remarks = levelsFrom(records.at(1), source);
        QVERIFY2(!remarks.isEmpty(), qPrintable(source));
        QVERIFY2(remarks.count(QStringLiteral("DEBUG")) == remarks.size(),
                 qPrintable(source + QLatin1Char(' ') + remarks.join(QLatin1Char(','))));
    }
    for (const QJsonObject& record : records.at(0)) {
        const QString level = record.value(QStringLiteral("level")).toString();
        QVERIFY2(level != QStringLiteral("WARN") && level != QStringLiteral("ERROR"),
                 qPrintable(QString::fromUtf8(QJsonDocument(record).toJson())));
    }
    // Not read: the demuxer's own word on the failure is in the log as a warning.
    bool failureLogged = false;
    for (const QJsonObject& record : records.at(2)) {
        failureLogged =
            failureLogged
            || (record.value(QStringLiteral("source")).toString() == QStringLiteral("GST/qtdemux")
                && record.value(QStringLiteral("level")).toString() == QStringLiteral("WARN")
                && record.value(QStringLiteral("message"))
                       .toString()
                       .startsWith(QStringLiteral("error: ")));
    }
    QVERIFY(failureLogged);
}

namespace {

// What a pipeline's elements log while the pipeline is in one of its moments.
struct LoggedMoment {
    GstDebugCategory* category = nullptr;
    GstElement* pipeline = nullptr;
    GstElement* speaker = nullptr;
    GstElement* sink = nullptr;
    GstState sinkReaches = GST_STATE_VOID_PENDING;
    bool logged = false;
};

void logOnce(LoggedMoment& moment) {
    if (moment.logged)
        return;
    moment.logged = true;
    GST_CAT_LEVEL_LOG(moment.category, GST_LEVEL_ERROR, moment.speaker, "negotiation failed");
    GST_CAT_LEVEL_LOG(moment.category, GST_LEVEL_WARNING, moment.speaker,
                      "could not get buffer from pool: flushing");
    // A pad speaks for its element.
    GstPad* pad = gst_element_get_static_pad(moment.speaker, "sink");
    GST_CAT_LEVEL_LOG(moment.category, GST_LEVEL_WARNING, pad,
                      "got data flow before segment event");
    gst_object_unref(pad);
}

// Runs on the thread that changes the pipeline's state, while the change is under way: the
// sink has just reached its state and the elements upstream have not yet.
GstBusSyncReply logAtTheSinksStep(GstBus*, GstMessage* message, gpointer data) {
    auto& moment = *static_cast<LoggedMoment*>(data);
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STATE_CHANGED
        && GST_MESSAGE_SRC(message) == GST_OBJECT(moment.sink)) {
        GstState reached = GST_STATE_VOID_PENDING;
        gst_message_parse_state_changed(message, nullptr, &reached, nullptr);
        if (reached == moment.sinkReaches)
            logOnce(moment);
    }
    gst_message_unref(message);
    return GST_BUS_DROP;
}

}  // namespace

// An element of a pipeline that is being stopped fails at what it was doing as its pads are
// flushed (a decoder setting up its output, a converter waiting for a buffer): debug output, and
// so from the moment its owner retires it, before the stop itself (a deck's pipeline replaced
// while it prepares is taken off the outputs first). The same lines from a pipeline that starts
// or runs are logged as they come, and so is a sink's word while its pipeline stops, and every
// line of a pipeline started again after its retirement.
void TestApplicationLog::stoppingPipelineFalloutIsDebugOutput_data() {
    QTest::addColumn<QString>("moment");
    QTest::addColumn<QString>("speaker");
    QTest::addColumn<QStringList>("levels");
    const QStringList kept{QStringLiteral("ERROR"), QStringLiteral("WARN"), QStringLiteral("WARN")};
    QTest::newRow("stopping, converter") << "stopping"
                                         << "middle" << QStringList();
    QTest::newRow("stopping, sink") << "stopping"
                                    << "end" << kept;
    QTest::newRow("starting, converter") << "starting"
                                         << "middle" << kept;
    QTest::newRow("running, converter") << "running"
                                        << "middle" << kept;
    QTest::newRow("stopped pipeline left at READY, converter") << "left at READY"
                                                               << "middle" << kept;
    QTest::newRow("retired while it runs, converter") << "retired"
                                                      << "middle" << QStringList();
    QTest::newRow("retired while it runs, sink") << "retired"
                                                 << "end" << kept;
    QTest::newRow("started again after its retirement, converter") << "started again"
                                                                   << "middle" << kept;
}

void TestApplicationLog::stoppingPipelineFalloutIsDebugOutput() {
    QFETCH(QString, moment);
    QFETCH(QString, speaker);
    QFETCH(QStringList, levels);
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    // Every row's lines are the same: none is held back as a repeat of the row before.
    tavrin::detail::setRepeatedWarningWindow(std::chrono::milliseconds(0));
    LoggedMoment logged;
    GST_DEBUG_CATEGORY_INIT(logged.category, "tavrin-stop-test", 0, "log test");
    GError* error = nullptr;
    logged.pipeline = gst_parse_launch(
        "audiotestsrc is-live=true ! audioconvert name=middle ! fakesink name=end sync=true",
        &error);
    g_clear_error(&error);
    QVERIFY(logged.pipeline);
    const auto release = qScopeGuard([&] {
        gst_element_set_state(logged.pipeline, GST_STATE_NULL);
        gst_object_unref(logged.pipeline);
    });
    logged.speaker = gst_bin_get_by_name(GST_BIN(logged.pipeline), speaker.toUtf8().constData());
    QVERIFY(logged.speaker);
    logged.sink = gst_bin_get_by_name(GST_BIN(logged.pipeline), "end");
    QVERIFY(logged.sink);
    // The pipeline holds them.
    gst_object_unref(logged.speaker);
    gst_object_unref(logged.sink);
    GstBus* bus = gst_element_get_bus(logged.pipeline);
    gst_bus_set_sync_handler(bus, logAtTheSinksStep, &logged, nullptr);
    gst_object_unref(bus);
    const auto changeTo = [&](GstState state) {
        gst_element_set_state(logged.pipeline, state);
        GstState current = GST_STATE_VOID_PENDING;
        return gst_element_get_state(logged.pipeline, &current, nullptr, 10 * GST_SECOND)
                   != GST_STATE_CHANGE_FAILURE
               && current == state;
    };

    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::attachGStreamerLog();
    if (moment == QLatin1String("starting")) {
        logged.sinkReaches = GST_STATE_READY;
        QVERIFY(changeTo(GST_STATE_PLAYING));
    } else if (moment == QLatin1String("stopping")) {
        QVERIFY(changeTo(GST_STATE_PLAYING));
        logged.sinkReaches = GST_STATE_READY;
        QVERIFY(changeTo(GST_STATE_NULL));
    } else if (moment == QLatin1String("running")) {
        QVERIFY(changeTo(GST_STATE_PLAYING));
        logOnce(logged);
    } else if (moment == QLatin1String("retired")) {
        QVERIFY(changeTo(GST_STATE_PLAYING));
        tavrin::setPipelineRetired(logged.pipeline, true);
        logOnce(logged);
    } else if (moment == QLatin1String("started again")) {
        QVERIFY(changeTo(GST_STATE_PLAYING));
        tavrin::setPipelineRetired(logged.pipeline, true);
        QVERIFY(changeTo(GST_STATE_NULL));
        tavrin::setPipelineRetired(logged.pipeline, false);
        QVERIFY(changeTo(GST_STATE_PLAYING));
        logOnce(logged);
    } else {
        QVERIFY(changeTo(GST_STATE_PLAYING));
        QVERIFY(changeTo(GST_STATE_READY));
        logOnce(logged);
    }
    QVERIFY(logged.logged);
    tavrin::stopApplicationLog();

    QStringList found;
    for (const QByteArray& line : allLines(dir)) {
        const QJsonObject record = parse(line);
        if (record.value(QStringLiteral("source")).toString()
            == QLatin1String("GST/tavrin-stop-test"))
            found << record.value(QStringLiteral("level")).toString();
    }
    QCOMPARE(found, levels);
}

// A serialized query from a source pad first passes the stream's sticky events on. GStreamer's
// own warning when they cannot pass is debug output while the pad or its peer is flushing (a
// seek or a stop under way, in a pipeline that is not being stopped), and stays a warning when
// the peer refuses them.
void TestApplicationLog::stickyEventsHeldByAFlushAreDebugOutput_data() {
    QTest::addColumn<QString>("flushing");
    QTest::addColumn<QStringList>("levels");
    QTest::newRow("peer flushing") << "peer" << QStringList();
    QTest::newRow("pad flushing") << "pad" << QStringList();
    QTest::newRow("peer refuses them") << "none" << QStringList{QStringLiteral("WARN")};
}

void TestApplicationLog::stickyEventsHeldByAFlushAreDebugOutput() {
    QFETCH(QString, flushing);
    QFETCH(QStringList, levels);
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    tavrin::detail::setRepeatedWarningWindow(std::chrono::milliseconds(0));
    GstPad* src = gst_pad_new("src", GST_PAD_SRC);
    GstPad* sink = gst_pad_new("sink", GST_PAD_SINK);
    const auto release = qScopeGuard([&] {
        gst_pad_set_active(src, FALSE);
        gst_pad_set_active(sink, FALSE);
        gst_object_unref(src);
        gst_object_unref(sink);
    });
    // A peer that is not flushing refuses every event.
    gst_pad_set_event_function(sink, [](GstPad*, GstObject*, GstEvent* event) -> gboolean {
        gst_event_unref(event);
        return FALSE;
    });
    QVERIFY(gst_pad_set_active(src, TRUE));
    QVERIFY(gst_pad_set_active(sink, TRUE));
    QCOMPARE(gst_pad_link(src, sink), GST_PAD_LINK_OK);
    // The stream start waits on the source pad, not yet received by the peer.
    QCOMPARE(gst_pad_store_sticky_event(src, gst_event_new_stream_start("test")), GST_FLOW_OK);
    if (flushing == QLatin1String("peer")) {
        gst_pad_send_event(sink, gst_event_new_flush_start());
        QVERIFY(GST_PAD_IS_FLUSHING(sink));
    } else if (flushing == QLatin1String("pad")) {
        // As a flush that has reached this pad and not yet its peer.
        GST_OBJECT_LOCK(src);
        GST_PAD_SET_FLUSHING(src);
        GST_OBJECT_UNLOCK(src);
    }
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::attachGStreamerLog();
    GstQuery* query = gst_query_new_drain();
    QVERIFY(!gst_pad_peer_query(src, query));
    gst_query_unref(query);
    tavrin::stopApplicationLog();

    QStringList found;
    for (const QByteArray& line : allLines(dir)) {
        const QJsonObject record = parse(line);
        if (record.value(QStringLiteral("message"))
                .toString()
                .startsWith(QLatin1String("could not send sticky events")))
            found << record.value(QStringLiteral("level")).toString();
    }
    QCOMPARE(found, levels);
}

// A warning that an element raises for every buffer is logged once for that element; another
// element, another warning, or the same warning from an element made afterwards are logged,
// and warnings that name no element are all kept.
void TestApplicationLog::repeatedGStreamerWarningsOncePerElement() {
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "tavrin-repeat-test", 0, "log test");
    // Only the rule per element: identical warnings of different elements are all logged.
    tavrin::detail::setRepeatedWarningWindow(std::chrono::milliseconds(0));
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::attachGStreamerLog();
    const auto damagedBuffers = [category](GstElement* element) {
        for (int i = 0; i < 50; ++i)
            GST_CAT_WARNING_OBJECT(category, element, "damaged buffer %d", i);
    };
    GstElement* first = gst_element_factory_make("identity", nullptr);
    GstElement* second = gst_element_factory_make("identity", nullptr);
    damagedBuffers(first);
    damagedBuffers(second);
    GST_CAT_WARNING_OBJECT(category, first, "another warning");
    gst_object_unref(first);
    GstElement* later = gst_element_factory_make("identity", nullptr);
    damagedBuffers(later);
    gst_object_unref(later);
    gst_object_unref(second);
    for (int i = 0; i < 3; ++i)
        GST_CAT_WARNING(category, "no element %d", i);
    tavrin::stopApplicationLog();

    int damaged = 0;
    int another = 0;
    int unnamed = 0;
    for (const QByteArray& line : allLines(dir)) {
        const QString message = parse(line).value(QStringLiteral("message")).toString();
        damaged += message.startsWith(QLatin1String("damaged buffer ")) ? 1 : 0;
        another += message.startsWith(QLatin1String("another warning (")) ? 1 : 0;
        unnamed += message.startsWith(QLatin1String("no element ")) ? 1 : 0;
    }
    QCOMPARE(damaged, 3);
    QCOMPARE(another, 1);
    QCOMPARE(unnamed, 3);
}

// Probing many files raises the same warning once for each. Within its window an identical
// warning (same category, text and place) is logged once, and the line that ends the window
// counts the ones held back; a warning of other text or another category, and every error, are
// logged as they come.
void TestApplicationLog::identicalGStreamerWarningsOncePerWindow() {
    qunsetenv("GST_DEBUG");
    qunsetenv("GST_DEBUG_FILE");
    GstDebugCategory* demuxer = nullptr;
    GST_DEBUG_CATEGORY_INIT(demuxer, "tavrin-window-demux", 0, "log test");
    GstDebugCategory* source = nullptr;
    GST_DEBUG_CATEGORY_INIT(source, "tavrin-window-source", 0, "log test");
    tavrin::detail::setRepeatedWarningWindow(std::chrono::hours(1));
    const QString dir = freshDirectory();
    tavrin::startApplicationLog(dir);
    tavrin::attachGStreamerLog();

    // One element per probed file, each raising the same warnings once.
    const auto probeFile = [&](const char* text) {
        GstElement* element = gst_element_factory_make("identity", nullptr);
        GST_CAT_WARNING_OBJECT(demuxer, element, "%s", text);
        GST_CAT_WARNING_OBJECT(source, element, "pad not activated yet");
        GST_CAT_ERROR_OBJECT(demuxer, element, "stream error");
        gst_object_unref(element);
    };
    for (int i = 0; i < 5; ++i)
        probeFile("no fragment defaults");
    probeFile("another text");
    for (int i = 0; i < 3; ++i)
        GST_CAT_WARNING(source, "no element");

    // The window ends while the log runs: its count is written, and the next one is logged.
    tavrin::detail::setRepeatedWarningWindow(std::chrono::milliseconds(1));
    QTRY_VERIFY_WITH_TIMEOUT(tavrin::applicationLogSnapshot()
                                 .join(QLatin1Char('\n'))
                                 .contains(QLatin1String("[repeated")),
                             10000);
    probeFile("no fragment defaults");
    tavrin::stopApplicationLog();

    QStringList seen;
    for (const QByteArray& line : allLines(dir)) {
        const QJsonObject record = parse(line);
        QString message = record.value(QStringLiteral("message")).toString();
        if (!record.value(QStringLiteral("source"))
                 .toString()
                 .startsWith(QLatin1String("GST/tavrin-window")))
            continue;
        message.remove(
            QRegularExpression(QStringLiteral(" \\(.*tst_application_log\\.cpp:\\d+\\)")));
        seen << record.value(QStringLiteral("level")).toString() + QLatin1Char(' ') + message;
    }
    seen.sort();
    QStringList expected{QStringLiteral("ERROR stream error")};
    expected = QStringList(7, expected.first());
    expected << QStringLiteral("WARN another text") << QStringLiteral("WARN no element")
             << QStringLiteral("WARN no element [repeated 2 more times within 3600 s]")
             << QStringLiteral("WARN no fragment defaults")
             << QStringLiteral("WARN no fragment defaults")
             << QStringLiteral("WARN no fragment defaults [repeated 4 more times within 3600 s]")
             << QStringLiteral("WARN pad not activated yet")
             << QStringLiteral("WARN pad not activated yet")
             << QStringLiteral("WARN pad not activated yet [repeated 5 more times within 3600 s]");
    expected.sort();
    QCOMPARE(seen, expected);
}

TAVRIN_TEST(TestApplicationLog)
#include "tst_application_log.moc"
