#include "common/tavrin_test.h"
#include "log_records.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

// The main controller in a child process of its own, since its close arms the process-wide
// shutdown watchdog.
class TestMainController : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void helpMenuOpensOneAboutWindowAndFollowsTheLanguage();
    void closeIsStagedAndEndsWithTheLog_data();
    void closeIsStagedAndEndsWithTheLog();
    void logWriteFailureReachesTheOperator();
    void everyComponentIsComposed();
    void exitStartsTheCloseAndClosesTheRegistry();
    void returnTimerReachesTheProgramPanel_data();
    void returnTimerReachesTheProgramPanel();
};

namespace {

struct ChildRun {
    int exitCode = -1;
    QMap<QString, QString> findings;
};

ChildRun runChild(const QStringList& arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(tavrin::test::buildRoot() + "/tests/main_controller_child", arguments);
    ChildRun run;
    if (!process.waitForFinished(300000) || process.exitStatus() != QProcess::NormalExit)
        return run;
    run.exitCode = process.exitCode();
    for (const QByteArray& line : process.readAllStandardOutput().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            run.findings.insert(QString::fromUtf8(line.left(equals)),
                                QString::fromUtf8(line.mid(equals + 1)));
    }
    return run;
}

QStringList logMessages(const QString& directory) {
    return logRecordMessages(readLogRecords(directory));
}

}  // namespace

void TestMainController::helpMenuOpensOneAboutWindowAndFollowsTheLanguage() {
    const ChildRun run = runChild({"menu"});
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(run.findings.value("helpMenu"), QString("&Help"));
    QCOMPARE(run.findings.value("actions"),
             QString("showLogAction,debugModeAction,checkUpdatesAction,aboutAction"));
    QCOMPARE(run.findings.value("aboutText"), QString("About Tavrin"));
    QCOMPARE(run.findings.value("aboutWindows"), QString("1"));
    QCOMPARE(run.findings.value("aboutVisible"), QString("true"));
    // A language change reaches the menu through the window's language-change event.
    QCOMPARE(run.findings.value("helpMenuJa"), QString("ヘルプ(&H)"));
    QCOMPARE(run.findings.value("aboutTextJa"), QString("Tavrin について"));
}

void TestMainController::closeIsStagedAndEndsWithTheLog_data() {
    QTest::addColumn<QString>("window");
    QTest::newRow("controller window") << "controller";
    QTest::newRow("program window") << "program";
}

void TestMainController::closeIsStagedAndEndsWithTheLog() {
    QFETCH(QString, window);
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    const ChildRun run = runChild({"close", window, logs.path()});
    QCOMPARE(run.exitCode, 0);
    // The first close request only starts the staged close; the window closes once it is done.
    QCOMPARE(run.findings.value("firstCloseAccepted"), QString("false"));
    QCOMPARE(run.findings.value("stillOpen"), QString("true"));
    QCOMPARE(run.findings.value("controllerDestroyed"), QString("true"));
    const QStringList messages = logMessages(logs.path());
    QVERIFY2(messages.contains("Close requested"), qPrintable(messages.join('\n')));
    QCOMPARE(messages.last(), QString("Shutdown complete"));
}

void TestMainController::logWriteFailureReachesTheOperator() {
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QFile blocker(root.filePath("not-a-directory"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString logs = blocker.fileName() + "/logs";
    const ChildRun run = runChild({"log-error", logs});
    QCOMPARE(run.exitCode, 0);
    const QString bar = run.findings.value("bar");
    QVERIFY2(bar.contains("Cannot create log directory: " + logs + ": Not a directory"),
             qPrintable(bar));
    const QString resumed = run.findings.value("resumedBar");
    QVERIFY2(resumed.contains("Log writing resumed in " + logs), qPrintable(resumed));
}

// No part of the window is left out: the start log names nothing as absent, and the operator
// is not told of any.
void TestMainController::everyComponentIsComposed() {
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    const ChildRun run = runChild({"bar", logs.path()});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(!run.findings.value("bar").contains("not in this build"),
             qPrintable(run.findings.value("bar")));
    const QStringList messages = logMessages(logs.path());
    // The start was logged.
    QCOMPARE(messages.filter(QRegularExpression("^Started Tavrin; ")).size(), 1);
    QCOMPARE(messages.filter(QRegularExpression("not in this build")), QStringList());
}

void TestMainController::exitStartsTheCloseAndClosesTheRegistry() {
    QTemporaryDir logs;
    QVERIFY(logs.isValid());
    const ChildRun run = runChild({"exit", logs.path()});
    QCOMPARE(run.exitCode, 0);
    // Exit has done what it is for once the staged close is under way.
    QCOMPARE(run.findings.value("exit"), QString("Invoked"));
    QCOMPARE(run.findings.value("closing"), QString("true"));
    QCOMPARE(run.findings.value("exitAgain"), QString("Unavailable"));
    QCOMPARE(run.findings.value("addFiles"), QString("Unavailable"));
    QCOMPARE(run.findings.value("offAir"), QString("Unavailable"));
    QCOMPARE(run.findings.value("moveItem"), QString("Unavailable"));
    QCOMPARE(run.findings.value("controllerDestroyed"), QString("true"));
    const QStringList messages = logMessages(logs.path());
    QCOMPARE(messages.count("Close requested"), 1);
    QCOMPARE(messages.last(), QString("Shutdown complete"));
}

void TestMainController::returnTimerReachesTheProgramPanel_data() {
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::newRow("switched off") << false << "Rejected"
                                  << "00:02"
                                  << "00:02";
    QTest::newRow("switched on") << true << "Invoked"
                                 << "00:02"
                                 << "00:00";
}

// The View menu stands before Tools and Help, a return monitor that cannot start is reported while
// ON AIR stays available, and the return timer's actions and presentation reach the ON AIR panel.
void TestMainController::returnTimerReachesTheProgramPanel() {
    QFETCH(bool, enabled);
    QFETCH(QString, start);
    QFETCH(QString, first);
    QFETCH(QString, last);
    const ChildRun run = runChild({enabled ? "view-on" : "view-off"});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.findings.value("menus").endsWith("viewMenu,toolsMenu,helpMenu"),
             qPrintable(run.findings.value("menus")));
    QCOMPARE(run.findings.value("timerShown"), enabled ? QString("true") : QString("false"));
    QVERIFY2(run.findings.value("monitorBar")
                 .contains("RETURN MONITOR|The return monitor is unavailable. ON AIR continues "
                           "independently."),
             qPrintable(run.findings.value("monitorBar")));
    QCOMPARE(run.findings.value("monitorChecked"), QString("false"));
    QCOMPARE(run.findings.value("available"), QString("true"));
    QCOMPARE(run.findings.value("start"), start);
    // A busy start may hold the window past a whole second, so only the ends of the count are
    // certain.
    const QStringList shown = run.findings.value("remaining").split(',');
    QCOMPARE(shown.first(), first);
    QCOMPARE(shown.last(), last);
}

TAVRIN_TEST(TestMainController)
#include "tst_main_controller.moc"
