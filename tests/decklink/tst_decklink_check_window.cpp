/*
 * Drives the DeckLink check window as a user would and compares its JSON preview, saved report and
 * support mail with the expected content. The email button saves a report and opens a mailto link;
 * a stub xdg-open appends that link to a log, from which the test reads and decodes it. QtTest
 * runs the slots in the order they are declared, and the first test depends on that, since it
 * needs a process in which no runtime has run. The test add-on has to be prepared before PATH is
 * reduced to the stub directory.
 */
#include "common/tavrin_test.h"
#include "decklink_fixture.h"

#include "frame/support_address.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "outputs/decklink_check_window.h"
#include "outputs/decklink_runtime.h"
#include "outputs/decklink_settings.h"

#include <gst/gst.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QtTest>

#include <memory>

// The report window runs on the X server of the test command, with a recording link handler
// alone on PATH: the offscreen platform cannot open links.

using tavrin::DeckLinkSettings;

namespace {

// Becomes the whole PATH in initTestCase() and also holds the log the stub writes.
QString stubDir() {
    return tavrin::test::scratchDirectory() + QStringLiteral("/stubs");
}
QString openLog() {
    return stubDir() + QStringLiteral("/xdg-open.log");
}

// A missing log means that no link was opened yet, so this can be polled before the stub has run.
// Each entry ends with a newline: "a\n" splits into "a" and an empty string, which is removed,
// leaving a count of 1.
QStringList openedLinks() {
    QFile file(openLog());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList links = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    links.removeAll(QString());
    return links;
}

// Python is named by its full path because PATH holds nothing but the stub by now. parse_qs undoes
// the percent escapes and reads a bare plus as a space, so a wrongly encoded link shows up as
// altered text. Any failure gives an empty object, which then fails the caller's comparisons.
QJsonObject decodeMailto(const QString& link) {
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, json, urllib.parse as u\n"
                                 "q = u.parse_qs(u.urlsplit(sys.argv[1]).query)\n"
                                 "print(json.dumps({'subject': q['subject'][0],"
                                 " 'body': q['body'][0]}))"),
                  link});
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

template <typename T>
T* child(QWidget* window, const char* name) {
    // Null when no descendant has both this object name and the type T.
    return window->findChild<T*>(QLatin1String(name));
}

// Reads the text the user sees rather than the window's inner state. Text that is not a JSON
// object gives an empty object.
QJsonObject previewOf(QWidget* window) {
    return QJsonDocument::fromJson(
               child<QPlainTextEdit>(window, "deckLinkCheckPreview")->toPlainText().toUtf8())
        .object();
}

}  // namespace

class TestDeckLinkCheckWindow : public QObject {
    Q_OBJECT

    std::unique_ptr<QWidget> parent;
    // Made once in initTestCase() and kept for all tests, as cleanup() uses it after each of them.
    std::unique_ptr<tavrin::UiLanguageManager> languages;
    // Set by one test only. Being a member, it is still shut down by cleanup() when that test
    // stops at a failed check.
    std::unique_ptr<tavrin::DeckLinkRuntime> runtime;

    // The window is found by name among the descendants of parent, so it is destroyed with parent.
    // A second call within a test has to find the same window.
    QWidget* open() {
        tavrin::showDeckLinkCheckWindow(parent.get());
        return parent->findChild<QWidget*>(QStringLiteral("deckLinkCheckWindow"));
    }

private Q_SLOTS:
    void initTestCase() {
        gst_init(nullptr, nullptr);
        // Named now, while the signing tools are on PATH; no runtime loads it before the second
        // test.
        QString failure;
        QVERIFY2(dltest::useAddon(&failure), qPrintable(failure));
        QDir().mkpath(stubDir());
        QFile stub(stubDir() + QStringLiteral("/xdg-open"));
        QVERIFY(stub.open(QIODevice::WriteOnly));
        // arg() replaces only %1 with the log path and leaves the shell's %s alone. The shell is
        // named by its full path and printf is normally built into it, so the script runs without
        // help from PATH. Appending keeps earlier links, which lets a test count them.
        stub.write(
            QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(openLog()).toUtf8());
        stub.close();
        // Without the execute permission the stub could not be started as a program.
        QVERIFY(stub.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        // Replaces PATH instead of extending it, so no real link opener can be found there and
        // started by the test.
        qputenv("PATH", QFile::encodeName(stubDir()));
        // The snapshot and the mail are later compared with exactly this version.
        QCoreApplication::setApplicationVersion(QStringLiteral("3.0.0-beta.2"));
        languages = std::make_unique<tavrin::UiLanguageManager>(qApp);
        QVERIFY(languages->setLanguage(tavrin::UiLanguage::English));
    }

    // A new parent for each test also means a new window, with no answers or text left from the
    // test before.
    void init() { parent = std::make_unique<QWidget>(); }

    // The window goes first, then the runtime. requestShutdown() only asks, so the runtime is
    // deleted after shutdownComplete() confirms the end. English is set again because
    // reportFieldsAndMail() leaves Japanese active and other tests compare English texts.
    void cleanup() {
        parent.reset();
        if (runtime) {
            runtime->requestShutdown();
            QTRY_VERIFY_WITH_TIMEOUT(runtime->shutdownComplete(), 10000);
            runtime.reset();
        }
        QVERIFY(languages->setLanguage(tavrin::UiLanguage::English));
    }

    // First: no runtime has run yet.
    void snapshotWithoutAddon() {
        DeckLinkSettings settings;
        settings.outputEnabled = false;
        settings.compositeEnabled = settings.fillEnabled = settings.keyEnabled = true;
        settings.inputMode = 7;
        tavrin::saveDeckLinkSettings(settings);
        const QJsonObject snapshot = tavrin::deckLinkCheckSnapshot();
        // Counts every top-level field, so a field added to the report has to be added here as
        // well.
        QCOMPARE(snapshot.size(), 15);
        QCOMPARE(snapshot.value("kind").toString(),
                 QStringLiteral("tavrin-decklink-operation-report"));
        QCOMPARE(snapshot.value("availability").toString(), QStringLiteral("addon_missing"));
        // The default of -1 keeps a missing field from passing as 0. The toBool(true) calls below
        // serve the same purpose for false.
        QCOMPARE(snapshot.value("channelCount").toInt(-1), 0);
        // The mode id and the frame counts are stored as strings; toInt() on them would just
        // return its default.
        QCOMPARE(snapshot.value("inputModeId").toString(), QStringLiteral("7"));
        QCOMPARE(snapshot.value("hardwareVerification").toString(), QStringLiteral("unverified"));
        QCOMPARE(snapshot.value("applicationVersion").toString(), QStringLiteral("3.0.0-beta.2"));
        QVERIFY(snapshot.value("createdAt").toString().endsWith(QLatin1Char('Z')));
        const QJsonArray outputs = snapshot.value("outputs").toArray();
        QCOMPARE(outputs.size(), 3);
        const QStringList routes = {"composite", "fill", "key"};
        for (int i = 0; i < 3; ++i) {
            const QJsonObject output = outputs.at(i).toObject();
            QCOMPARE(output.value("route").toString(), routes.at(i));
            // Switched off as a whole: no route counts as enabled.
            QCOMPARE(output.value("enabled").toBool(true), false);
            QCOMPARE(output.value("running").toBool(true), false);
            QCOMPARE(output.value("sentFrames").toString(), QStringLiteral("0"));
        }
    }

    void runningCompositeAfterRefresh() {
        dltest::resetSwitches();
        DeckLinkSettings settings;
        settings.outputEnabled = true;
        settings.outputChannel = QStringLiteral("decklink://7/0/1/0");
        settings.outputMode = DLTEST_MODE_1080;
        tavrin::saveDeckLinkSettings(settings);

        // Opened before the runtime exists, so the preview starts out with the stopped state that
        // the refresh has to replace.
        QWidget* window = open();
        QCOMPARE(previewOf(window).value("outputs").toArray().at(0).toObject().value("running"),
                 QJsonValue(false));
        runtime = std::make_unique<tavrin::DeckLinkRuntime>();
        // Bit 0 stands for the composite route, so 1 means that it runs and that fill and key do
        // not. The runtime gets there some time after its construction, hence the wait.
        QTRY_COMPARE_WITH_TIMEOUT(tavrin::deckLinkOutputMask(), 1u, 10000);
        const QByteArray picture(1920 * 1080 * 4, '\x40');
        // The macro evaluates the lambda again and again, so each pass publishes the picture anew
        // with the generation of that moment. A single publish could be lost, since a frame with
        // an outdated generation is dropped.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                tavrin::publishDeckLinkVideo(picture, 1920, 1080,
                                             tavrin::deckLinkOutputGeneration(), 0);
                return tavrin::deckLinkState().outputs[0].sentFrames > 0;
            }(),
            10000);
        // Only the refresh renews the status.
        QCOMPARE(previewOf(window).value("outputs").toArray().at(0).toObject().value("running"),
                 QJsonValue(false));
        // click() runs the connected slots before it returns, so the preview can be read on the
        // next line.
        child<QPushButton>(window, "deckLinkCheckRefresh")->click();
        const QJsonObject report = previewOf(window);
        const QJsonObject composite = report.value("outputs").toArray().at(0).toObject();
        QCOMPARE(composite.value("running").toBool(), true);
        QCOMPARE(composite.value("enabled").toBool(), true);
        QVERIFY(composite.value("sentFrames").toString().toULongLong() > 0);
        QCOMPARE(report.value("availability").toString(), QStringLiteral("ready"));
        QVERIFY(report.value("channelCount").toInt() > 0);
        // No device or channel names, no paths.
        const QString text = child<QPlainTextEdit>(window, "deckLinkCheckPreview")->toPlainText();
        // Checked only now that the report says "ready" and counts channels: in a report without
        // any, the absence of names would prove nothing.
        QVERIFY(!text.contains(QStringLiteral("Test Card")));
        QVERIFY(!text.contains(QStringLiteral("decklink://")));
        for (const tavrin::DeckLinkChannel& channel : tavrin::deckLinkState().channels)
            QVERIFY2(!text.contains(channel.name), qPrintable(channel.name));
    }

    void reportFieldsAndMail() {
        const QString reportDir = tavrin::test::scratchDirectory() + QStringLiteral("/reports");
        // Redirects the saved reports; the window adds /Tavrin/DeckLinkReports below this
        // directory.
        qputenv("TAVRIN_TEST_DECKLINK_REPORT_DIR", QFile::encodeName(reportDir));
        QWidget* window = open();
        for (const char* name :
             {"deckLinkCheckInstructions", "deckLinkCheckDevice", "deckLinkCheckRuntime",
              "deckLinkCheckConnection", "deckLinkCheckFormat", "deckLinkCheckResult0",
              "deckLinkCheckResult6", "deckLinkCheckComment", "deckLinkCheckPreview",
              "deckLinkCheckStatus", "deckLinkCheckRefresh", "deckLinkCheckSave",
              "deckLinkCheckEmail", "deckLinkCheckFolder"})
            QVERIFY2(window->findChild<QWidget*>(QLatin1String(name)), name);
        // There is no folder to show until a report has been saved.
        QVERIFY(!child<QPushButton>(window, "deckLinkCheckFolder")->isEnabled());

        // Both texts are longer than their limits, 300 against 240 and 5,000 against 4,000
        // characters, so the report has to hold the shortened ones.
        child<QLineEdit>(window, "deckLinkCheckDevice")->setText(QString(300, QLatin1Char('d')));
        child<QPlainTextEdit>(window, "deckLinkCheckComment")
            ->setPlainText(QString(5000, QLatin1Char('c')));
        // Index 1 is "Worked". Result 2 belongs to the composite output, and the other six answers
        // stay at "Not tested".
        child<QComboBox>(window, "deckLinkCheckResult2")->setCurrentIndex(1);
        QJsonObject report = previewOf(window);
        QCOMPARE(report.value("deviceReportedByUser").toString().size(), 240);
        QCOMPARE(report.value("operatorComment").toString().size(), 4000);
        QCOMPARE(report.value("operatorResults").toObject().size(), 7);
        QCOMPARE(report.value("operatorResults").toObject().value("composite").toString(),
                 QStringLiteral("worked"));

        // Opening again shows the same window with its fields.
        QCOMPARE(open(), window);
        QCOMPARE(parent->findChildren<QWidget*>(QStringLiteral("deckLinkCheckWindow")).size(), 1);

        child<QPushButton>(window, "deckLinkCheckEmail")->click();
        auto* status = child<QLabel>(window, "deckLinkCheckStatus");
        // The folder is listed only after this status appears, because by then the report has to
        // be on disk.
        QTRY_VERIFY_WITH_TIMEOUT(status->text().startsWith(QStringLiteral("Requested an email")),
                                 30000);
        const QStringList saved = QDir(reportDir + "/Tavrin/DeckLinkReports")
                                      .entryList({QStringLiteral("*.json")}, QDir::Files);
        QCOMPARE(saved.size(), 1);
        QVERIFY2(QRegularExpression(
                     QStringLiteral("^tavrin-decklink-\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{8}\\.json$"))
                     .match(saved.at(0))
                     .hasMatch(),
                 qPrintable(saved.at(0)));
        QVERIFY(child<QPushButton>(window, "deckLinkCheckFolder")->isEnabled());
        // The stub is a process of its own and may write its log later than the status changes, so
        // the log is polled.
        QTRY_COMPARE_WITH_TIMEOUT(openedLinks().size(), 1, 30000);
        const QJsonObject mail = decodeMailto(openedLinks().at(0));
        QCOMPARE(mail.value("subject").toString(), tavrin::uiText("decklink.check.mail_subject"));
        const QStringList lines = mail.value("body").toString().split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 12);
        QCOMPARE(lines.at(1), QStringLiteral("Tavrin: 3.0.0-beta.2"));
        QVERIFY(lines.at(2).startsWith(QStringLiteral("OS: ")));
        QCOMPARE(lines.at(3), QStringLiteral("Input video / shared input: Not tested"));
        QCOMPARE(lines.at(5), QStringLiteral("Composite video / audio output: Worked"));
        QCOMPARE(lines.at(9), QStringLiteral("Long-run stability: Not tested"));
        // The mail only names the report file, so the user has to attach it by hand.
        QCOMPARE(lines.at(11),
                 QStringLiteral("Please attach the report file before sending: ") + saved.at(0));
        // The address is checked on the raw link because decodeMailto() returns nothing but
        // subject and body.
        QVERIFY(openedLinks().at(0).startsWith(QStringLiteral("mailto:")
                                               + QLatin1String(tavrin::kSupportMailAddress)));

        // Japanese labels, the answers and fields kept.
        QVERIFY(languages->setLanguage(tavrin::UiLanguage::Japanese));
        // The language change reaches the windows as a posted event.
        QTRY_COMPARE(window->windowTitle(), tavrin::uiText("decklink.check.title"));
        QCOMPARE(child<QComboBox>(window, "deckLinkCheckResult2")->currentText(),
                 tavrin::uiText("switcher.check.worked"));
        // Proves that the label was really translated; with an English fallback the comparison
        // above would pass without any change of language.
        QVERIFY(tavrin::uiText("switcher.check.worked") != QStringLiteral("Worked"));
        // The limit applies to the field itself, not just to the report made from it.
        QCOMPARE(child<QLineEdit>(window, "deckLinkCheckDevice")->text().size(), 240);
        qunsetenv("TAVRIN_TEST_DECKLINK_REPORT_DIR");
    }

    void failedSaveKeepsTheFolderButtonOff() {
        // A plain file stands where a directory is needed, so creating folders below it fails
        // whatever rights the test runs with.
        const QString blocked = tavrin::test::scratchDirectory() + QStringLiteral("/blocked");
        QFile file(blocked);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        qputenv("TAVRIN_TEST_DECKLINK_REPORT_DIR", QFile::encodeName(blocked));
        QWidget* window = open();
        child<QPushButton>(window, "deckLinkCheckEmail")->click();
        auto* status = child<QLabel>(window, "deckLinkCheckStatus");
        QTRY_COMPARE_WITH_TIMEOUT(
            status->text(),
            QStringLiteral("Could not save the report: ") + blocked + "/Tavrin/DeckLinkReports",
            30000);
        QVERIFY(!child<QPushButton>(window, "deckLinkCheckFolder")->isEnabled());
        // The button has to work again after the failure so that the user can retry.
        QVERIFY(child<QPushButton>(window, "deckLinkCheckEmail")->isEnabled());
        qunsetenv("TAVRIN_TEST_DECKLINK_REPORT_DIR");

        // A cancelled save dialog leaves the status and the buttons as they were.
        const QString before = status->text();
        // Repeated until the click returns: a cancel given before the dialog's event loop ran
        // would be lost.
        QTimer timer;
        timer.setInterval(20);
        connect(&timer, &QTimer::timeout, &timer, [] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                // The queued call runs once control is back in the event loop, so no dialog closes
                // while the list of widgets is being walked.
                if (auto* dialog = qobject_cast<QFileDialog*>(widget))
                    QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            }
        });
        // Has to run before the click: the click does not return while the save dialog is open,
        // and the timer fires from the dialog's own event loop.
        timer.start();
        child<QPushButton>(window, "deckLinkCheckSave")->click();
        QCOMPARE(status->text(), before);
        QVERIFY(child<QPushButton>(window, "deckLinkCheckSave")->isEnabled());
        QVERIFY(child<QPushButton>(window, "deckLinkCheckEmail")->isEnabled());
    }
};

TAVRIN_TEST(TestDeckLinkCheckWindow)
#include "tst_decklink_check_window.moc"
