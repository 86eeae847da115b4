/*
 * Drives the switcher check window through its named controls and judges it by what comes out:
 * message text, saved JSON files, the controller's check session and the arguments handed to stub
 * mail programs. A fresh peer, controller and parent widget are built for every test, and the
 * settings point the controller at the peer's loopback port. The usual path is to apply settings,
 * open the window, start a recording, answer, stop, then save or send. Stubs write their arguments
 * to log files that are cleared before every test, so call counts start at zero. The language
 * manager, PATH and report folder are set once and shared by the tests.
 */
#include "common/tavrin_test.h"
#include "frame/support_address.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_text.h"
#include "roland_lan_peer.h"
#include "switcher_fixture.h"
#include "switchers/switcher_check_window.h"
#include "switchers/switcher_control.h"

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

// The check window runs on the X server of the test command: the offscreen platform cannot open
// links. The link handler and the mail composer are recording stubs, alone on PATH, so no real
// mail program is ever started and a missing composer is really missing.

using tavrin::SwitcherController;
using tavrin::SwitcherControlSettings;

namespace {

// Goes into the LAN settings in roland() and is then searched for in the saved report's bytes, so
// both uses must keep the same value.
const QString kPassword = QStringLiteral("Kx9$");

// Doubles as the whole of PATH and as the place for the logs, so a program is found here or,
// unless started by absolute path, not at all.
QString stubDir() {
    return tavrin::test::scratchDirectory() + QStringLiteral("/stubs");
}
QString logOf(const QString& program) {
    return stubDir() + "/" + program + ".log";
}

// A stub that appends its arguments, each ended by NUL, to its log and exits with `code`. Only
// shell built-ins: PATH holds nothing else.
void writeStub(const QString& program, int code) {
    // Truncating replaces an earlier stub of the same name, which is how a test changes the exit
    // code halfway through. The log is a separate file and keeps its earlier records.
    QFile file(stubDir() + "/" + program);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The shell's printf repeats its format for every argument, so two arguments a and b give a,
    // NUL, b, NUL. The octal 036 written after them is the 0x1e byte that calls() splits on.
    file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" >> '%1'\nprintf '\\036' >> '%1'\n"
                              "exit %2\n")
                   .arg(logOf(program))
                   .arg(code)
                   .toUtf8());
    file.close();
    // A newly created file has no execute permission, and without it the stub could not be started
    // as a program.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                | QFileDevice::ExeOwner));
}

void removeStub(const QString& program) {
    QFile::remove(stubDir() + "/" + program);
}

// Each call's arguments.
QList<QStringList> calls(const QString& program) {
    // A log that does not exist means the program was not called since init(), so it counts as
    // zero calls and not as an error.
    QFile file(logOf(program));
    QList<QStringList> result;
    if (!file.open(QIODevice::ReadOnly))
        return result;
    // One record per call, ended by an ASCII record separator: bodies hold line feeds.
    for (const QByteArray& line : file.readAll().split('\x1e')) {
        // The separator ends a record and does not stand between records, so the split leaves an
        // empty piece after the last one.
        if (line.isEmpty())
            continue;
        QStringList args = QString::fromUtf8(line).split(QChar(0));
        // Every argument ends in NUL, so splitting "--body NUL text NUL" gives three parts, the
        // last one empty. Dropping it leaves the two real arguments, and an argument that is
        // itself empty is still kept.
        args.removeLast();
        result << args;
    }
    return result;
}

// Subject and body of a mailto link as Python's URL parser decodes them.
QJsonObject decodeMailto(const QString& link) {
    // Decoding with a separate implementation checks the link's escaping without relying on Qt to
    // undo its own work. Python is named by absolute path because PATH holds nothing but the
    // stubs.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, json, urllib.parse as u\n"
                                 "p = u.urlsplit(sys.argv[1])\n"
                                 "q = u.parse_qs(p.query)\n"
                                 "print(json.dumps({'to': p.path, 'subject': q['subject'][0],"
                                 " 'body': q['body'][0]}))"),
                  link});
    // A link without a subject or body raises an error in the script, which ends with a nonzero
    // exit code. The empty object returned then makes the caller's text comparisons fail.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return {};
    return QJsonDocument::fromJson(python.readAllStandardOutput()).object();
}

// Looks a control up by type and object name, and gives null if either does not match. Callers use
// the result straight away, so renaming a control in the window or changing its class means
// changing these tests too.
template <typename T>
T* child(QWidget* window, const char* name) {
    return window->findChild<T*>(QLatin1String(name));
}

QString messageOf(QWidget* window) {
    return child<QLabel>(window, "switcherCheckMessage")->text();
}

}  // namespace

// The order of the fields matters: the controller holds a pointer to playout, which is declared
// before it and so is destroyed after it.
class TestSwitcherCheckWindow : public QObject {
    Q_OBJECT

    StandInPlayout playout;
    std::unique_ptr<switchertest::RolandLanPeer> peer;
    std::unique_ptr<SwitcherController> controller;
    // Owns the check window through Qt's parent link, so destroying it destroys a window that a
    // test left open.
    std::unique_ptr<QWidget> parent;
    // Created once for the whole run, unlike peer, controller and parent, so a language set in one
    // test would carry over if cleanup() did not set English again.
    std::unique_ptr<tavrin::UiLanguageManager> languages;
    QString reportDir;

    // Needs the peer from init(), because the port is read from it. The profile is stored under
    // the key of the chosen model, so the same LAN data can serve whichever model a data row
    // names.
    SwitcherControlSettings roland(tavrin::RolandSwitcherModel model) {
        SwitcherControlSettings settings;
        settings.rolandEnabled = true;
        settings.rolandModel = model;
        tavrin::RolandModelSettings lan;
        lan.host = QStringLiteral("127.0.0.1");
        lan.port = peer->port();
        lan.password = kPassword;
        settings.rolandProfiles.insert(
            QString::fromLatin1(tavrin::rolandSwitcherProfile(model).key), lan);
        return settings;
    }

    // Returns null if no window was created. When one is already open under this parent, the same
    // window comes back, as lifecycle() checks.
    QWidget* open() {
        tavrin::showSwitcherCheckWindow(controller.get(), languages.get(), parent.get());
        return parent->findChild<QWidget*>(QStringLiteral("switcherCheckWindow"));
    }

    // A stopped V-160HD check with answers, firmware and a comment.
    QWidget* stoppedCheck() {
        // Leaves the state that the sending tests start from. Stopping matters, because the email
        // button is disabled during a recording and send() would return false. Null means the
        // switcher did not become ready within 30 seconds.
        controller->applySettings(roland(tavrin::RolandSwitcherModel::V160Hd));
        QWidget* window = open();
        child<QPushButton>(window, "switcherCheckStart")->click();
        if (!QTest::qWaitFor([this] { return controller->switcherReady(); }, 30000))
            return nullptr;
        // Index 1 is "Worked" and index 2 is "Did not work". The two answers differ so that the
        // mail body shows whether each one lands on its own line.
        child<QComboBox>(window, "switcherCheckResult0")->setCurrentIndex(1);
        child<QComboBox>(window, "switcherCheckResult1")->setCurrentIndex(2);
        child<QLineEdit>(window, "switcherCheckFirmware")->setText(QStringLiteral("1.20"));
        child<QPlainTextEdit>(window, "switcherCheckComment")
            ->setPlainText(QStringLiteral("Operator comment here"));
        child<QPushButton>(window, "switcherCheckStop")->click();
        return window;
    }

    // Clicks Send report and waits for the sequence to end.
    bool send(QWidget* window) {
        // Returning true says only that the sequence ended, not that a mail was requested: a
        // report that could not be saved also ends it. Callers must check the message themselves.
        auto* email = child<QPushButton>(window, "switcherCheckEmail");
        if (!email->isEnabled())
            return false;
        email->click();
        const QString preparing = tavrin::uiText("switcher.check.preparing_email");
        // The message is the one sign of progress. The click must replace the old message before
        // it returns; otherwise a second send would find the first one's final text here and end
        // the wait too early.
        return QTest::qWaitFor(
            [&] {
                const QString text = messageOf(window);
                // The preparing text is compared whole, the ready text by its first 20 characters,
                // so whatever follows that prefix does not matter. Both mark steps on the way and
                // keep the wait going.
                return text != preparing
                       && !text.startsWith(tavrin::uiText("switcher.check.email_ready").left(20));
            },
            30000);
    }

    // Sorted by name, and callers that take the last entry count on the later report sorting last.
    // A folder that does not exist gives an empty list.
    QStringList savedReports() const {
        return QDir(reportDir + "/Tavrin/SwitcherReports")
            .entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    }

    // Clicks `button` and accepts the file dialog it opens as proposed, or cancels it. The answer
    // is repeated on every tick until the click returns: one given while the dialog was still
    // being shown, before its event loop ran, would be lost.
    static void clickAnsweringFileDialog(QPushButton* button, bool accept) {
        // The click does not return while the dialog is open, so the answer has to come from a
        // timer that fires inside the dialog's own event loop. The timer is local and ends with
        // this function.
        QTimer timer;
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [accept] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                // The slot is called by name because QFileDialog declares accept() as protected.
                if (auto* dialog = qobject_cast<QFileDialog*>(widget))
                    QMetaObject::invokeMethod(dialog, accept ? "accept" : "reject");
            }
        });
        timer.start();
        button->click();
    }

private Q_SLOTS:
    // Runs once, before the first init(), so the environment and working folder are in place
    // before a controller or window exists.
    void initTestCase() {
        QDir().mkpath(stubDir());
        QVERIFY(QDir::setCurrent(tavrin::test::scratchDirectory()));
        // Replaces PATH instead of extending it, so from here on python3 and jq can be started
        // only by absolute path.
        qputenv("PATH", QFile::encodeName(stubDir()));
        writeStub(QStringLiteral("xdg-open"), 0);
        switchertest::leaveAtemAddonOut();
        switchertest::useSettingsFile(QStringLiteral("check-window.ini"));
        reportDir = tavrin::test::scratchDirectory() + QStringLiteral("/reports");
        qputenv("TAVRIN_TEST_SWITCHER_REPORT_DIR", QFile::encodeName(reportDir));
        // This exact text is expected again in the third line of the mail body.
        QCoreApplication::setApplicationVersion(QStringLiteral("3.0.0-beta.2"));
        languages = std::make_unique<tavrin::UiLanguageManager>(qApp);
        QVERIFY(languages->setLanguage(tavrin::UiLanguage::English));
    }

    // The peer comes first because roland() asks it for its port. With the report folder and both
    // logs removed, tests can count files and calls from zero.
    void init() {
        peer = std::make_unique<switchertest::RolandLanPeer>();
        peer->expectPassword = true;
        peer->greeting = {"Password:"};
        peer->tally = switchertest::RolandLanPeer::tallyDigits(52);
        controller = std::make_unique<SwitcherController>(&playout);
        parent = std::make_unique<QWidget>();
        QDir(reportDir).removeRecursively();
        QFile::remove(logOf(QStringLiteral("xdg-open")));
        QFile::remove(logOf(QStringLiteral("xdg-email")));
        // Having no composer is the starting state, so sending goes to the link handler unless a
        // test writes an xdg-email stub.
        removeStub(QStringLiteral("xdg-email"));
        writeStub(QStringLiteral("xdg-open"), 0);
    }

    // Takes things down from the user's side inwards: the window with its parent, then the
    // controller, then the peer it talks to. English is set again because a check that fails in
    // lifecycle() can leave Japanese active.
    void cleanup() {
        parent.reset();
        controller.reset();
        peer.reset();
        QVERIFY(languages->setLanguage(tavrin::UiLanguage::English));
    }

    void supportAddressIsTheCataloguesOne() {
        // The texts are looked up in the current language, English here. The id is passed as the
        // failure message, so a failing check names the text concerned.
        for (const char* id :
             {"switcher.check.email_help", "switcher.check.email_ready",
              "switcher.check.email_manual_attachment", "switcher.check.email_failed",
              "switcher.check.instructions", "decklink.check.email_help"})
            QVERIFY2(tavrin::uiText(id).contains(QLatin1String(tavrin::kSupportMailAddress)), id);
    }

    void startNeedsAnEnabledSupportedRoland_data() {
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<bool>("atem");
        QTest::addColumn<int>("model");
        QTest::addColumn<bool>("startable");
        using M = tavrin::RolandSwitcherModel;
        // This row and the last use the same model and differ only in the enabled flag, while the
        // middle row differs from the last only in the model. Each refusal therefore has a single
        // cause.
        QTest::newRow("disabled") << false << false << int(M::V160Hd) << false;
        QTest::newRow("not drivable here") << true << false << int(M::V1Hd) << false;
        QTest::newRow("V-160HD") << true << false << int(M::V160Hd) << true;
    }

    void startNeedsAnEnabledSupportedRoland() {
        QFETCH(bool, enabled);
        QFETCH(bool, atem);
        QFETCH(int, model);
        QFETCH(bool, startable);
        SwitcherControlSettings settings = roland(tavrin::RolandSwitcherModel(model));
        settings.rolandEnabled = enabled;
        settings.atemEnabled = atem;
        controller->applySettings(settings);
        QWidget* window = open();
        QVERIFY(window);
        for (const char* name :
             {"switcherCheckRetry", "switcherCheckFirmware", "switcherCheckComment",
              "switcherCheckPreview", "switcherCheckSave", "switcherCheckEmail",
              "switcherCheckReportFolder", "switcherCheckStart", "switcherCheckStop",
              "switcherCheckResult0", "switcherCheckResult4"})
            QVERIFY2(window->findChild<QWidget*>(QLatin1String(name)), name);
        QCOMPARE(window->windowTitle(), QStringLiteral("Operation Check"));
        auto* start = child<QPushButton>(window, "switcherCheckStart");
        QCOMPARE(start->isEnabled(), startable);
        QCOMPARE(child<QPushButton>(window, "switcherCheckRetry")->isEnabled(), startable);
        // No report yet: nothing to answer, save or send.
        QVERIFY(!child<QPushButton>(window, "switcherCheckSave")->isEnabled());
        QVERIFY(!child<QComboBox>(window, "switcherCheckResult0")->isEnabled());
        if (!startable) {
            // Refused even when clicked through.
            start->setEnabled(true);
            // A click on a disabled button does nothing, so the button was forced on to reach the
            // check behind it. The message and the absent report show that this check refuses as
            // well.
            start->click();
            QCOMPARE(messageOf(window),
                     QStringLiteral("Enable Roland switcher control in Settings first."));
            QVERIFY(!controller->checkSession().hasReport());
        }
    }

    void startShowsFiveAnswers_data() {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("outsideTrial");
        // The number is the position of the answer that the model cannot give: 3 is "fade" and 2
        // is "inputReceive" in the key list of the test below.
        QTest::newRow("V-160HD, no FTB") << int(tavrin::RolandSwitcherModel::V160Hd) << 3;
        QTest::newRow("V-600UHD, no receive") << int(tavrin::RolandSwitcherModel::V600Uhd) << 2;
    }

    void startShowsFiveAnswers() {
        QFETCH(int, model);
        QFETCH(int, outsideTrial);
        // Set before the settings are applied, so the peer already carries the name of the model
        // under test when the controller learns where to find it.
        peer->versionName = tavrin::rolandSwitcherProfile(tavrin::RolandSwitcherModel(model)).name;
        controller->applySettings(roland(tavrin::RolandSwitcherModel(model)));
        QWidget* window = open();
        child<QPushButton>(window, "switcherCheckStart")->click();
        // There is no wait for the switcher here: recording has to begin with the click itself,
        // whether or not a connection is ready.
        QVERIFY(controller->checkSession().isRecording());
        // The order must match the numbers in the combo box names, since one index is used for
        // both. For V-160HD, index 3 expects a disabled box showing "Outside this trial" and
        // "unavailable" under "fade", while the other four stay enabled and "not-tested".
        const QStringList keys = {"connection", "inputSend", "inputReceive", "fade", "reconnect"};
        const QJsonObject results =
            controller->checkSession().report().value("operatorResults").toObject();
        QCOMPARE(results.size(), 5);
        for (int i = 0; i < 5; ++i) {
            auto* box = child<QComboBox>(
                window, qPrintable(QStringLiteral("switcherCheckResult%1").arg(i)));
            const bool outside = i == outsideTrial;
            QCOMPARE(box->currentText(),
                     outside ? QStringLiteral("Outside this trial") : QStringLiteral("Not tested"));
            QCOMPARE(box->isEnabled(), !outside);
            QCOMPARE(results.value(keys.at(i)).toString(),
                     outside ? QStringLiteral("unavailable") : QStringLiteral("not-tested"));
        }
        QVERIFY(!child<QPushButton>(window, "switcherCheckEmail")->isEnabled());
        QVERIFY(!child<QPushButton>(window, "switcherCheckStart")->isEnabled());
        QVERIFY(child<QPushButton>(window, "switcherCheckStop")->isEnabled());

        // Save works while recording and saves that moment.
        child<QComboBox>(window, "switcherCheckResult0")->setCurrentIndex(1);
        // The dialog opens in the working folder, this test's own: the proposed name is taken.
        clickAnsweringFileDialog(child<QPushButton>(window, "switcherCheckSave"), true);
        QTRY_VERIFY_WITH_TIMEOUT(messageOf(window).startsWith(QStringLiteral("Saved: ")), 30000);
        // Takes the first line and drops the seven characters of "Saved: ", so "Saved:
        // /tmp/a.json" gives "/tmp/a.json".
        const QString path = messageOf(window).section(QLatin1Char('\n'), 0, 0).mid(7);
        static const QRegularExpression proposed(
            QStringLiteral("/tavrin-switcher-v[0-9a-z]+-\\d{8}-\\d{6}\\.json$"));
        // The pattern is tied to the end of the path but not to its start, since the folder comes
        // before the name. The failure message shows the path.
        QVERIFY2(proposed.match(path).hasMatch(), qPrintable(path));
        QVERIFY(path.contains(
            QLatin1String(tavrin::rolandSwitcherProfile(tavrin::RolandSwitcherModel(model)).key)));
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QJsonObject report = QJsonDocument::fromJson(saved.readAll()).object();
        // The file must describe the moment of saving: still recording, with the answer chosen
        // just before.
        QCOMPARE(report.value("recording").toBool(), true);
        QCOMPARE(report.value("operatorResults").toObject().value("connection").toString(),
                 QStringLiteral("worked"));
        QVERIFY(child<QPushButton>(window, "switcherCheckReportFolder")->isEnabled());
        // The preview follows the record.
        QTRY_VERIFY(child<QPlainTextEdit>(window, "switcherCheckPreview")
                        ->toPlainText()
                        .contains("\"worked\""));
    }

    void sendWithoutComposerOpensTheMailLink() {
        QWidget* window = stoppedCheck();
        QVERIFY(window);
        QVERIFY(send(window));
        QVERIFY(send(window));  // the same second, most likely: two files all the same
        const QStringList names = savedReports();
        QCOMPARE(names.size(), 2);
        // Names of sent reports carry three more digits and eight hex digits than those proposed
        // by the save dialog, which leaves room for two sends within one second.
        static const QRegularExpression pattern(
            QStringLiteral("^tavrin-switcher-v160hd-\\d{8}-\\d{6}-\\d{3}-[0-9a-f]{8}\\.json$"));
        for (const QString& name : names)
            QVERIFY2(pattern.match(name).hasMatch(), qPrintable(name));
        const QString path = reportDir + "/Tavrin/SwitcherReports/" + names.last();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        // Already in jq's sorted key order.
        const auto jq = [&](QStringList args) {
            QProcess process;
            process.start(QStringLiteral("/usr/bin/jq"), args << QStringLiteral(".") << path);
            process.waitForFinished(30000);
            return process.exitCode() == 0 ? process.readAllStandardOutput() : QByteArray();
        };
        // If jq could not run, both outputs below would be empty and compare equal, so a non-empty
        // result is required first.
        QVERIFY(!jq({}).isEmpty());
        // Plain jq keeps the key order of the file and -S sorts it, so equal outputs mean that the
        // file was written in sorted order.
        QCOMPARE(jq({QStringLiteral("-S")}), jq({}));
        // The password and the host address both come from roland(), so the report is made from
        // settings that contain them and has to leave them out.
        QVERIFY(!bytes.contains(kPassword.toUtf8()));
        QVERIFY(!bytes.contains("127.0.0.1"));

        // send() waits for the window's message, not for the stub process, whose log record may
        // arrive a little later.
        QTRY_COMPARE_WITH_TIMEOUT(calls(QStringLiteral("xdg-open")).size(), 2, 30000);
        const QStringList args = calls(QStringLiteral("xdg-open")).last();
        QCOMPARE(args.size(), 1);
        const QJsonObject mail = decodeMailto(args.at(0));
        QCOMPARE(mail.value("to").toString(), QLatin1String(tavrin::kSupportMailAddress));
        QCOMPARE(mail.value("subject").toString(),
                 QStringLiteral("Tavrin switcher operation report: V-160HD"));
        const QStringList lines = mail.value("body").toString().split("\r\n");
        QCOMPARE(lines.size(), 11);
        QCOMPARE(lines.at(0), QStringLiteral("Tavrin switcher operation check results:"));
        QCOMPARE(lines.at(1), QStringLiteral("V-160HD / LAN"));
        QCOMPARE(lines.at(2), QStringLiteral("Tavrin: 3.0.0-beta.2"));
        QCOMPARE(lines.at(3), QStringLiteral("Firmware: 1.20"));
        QCOMPARE(lines.at(4), QStringLiteral("Connection: Worked"));
        QCOMPARE(lines.at(5), QStringLiteral("ON AIR → switcher input: Did not work"));
        QCOMPARE(lines.at(7), QStringLiteral("FTB ON and OFF: Outside this trial"));
        QCOMPARE(lines.at(9), QString());
        QCOMPARE(lines.at(10),
                 QStringLiteral("Please attach the report file before sending: ") + names.last());
        // The link leaves the operator's comment out, while the composer's body in
        // sendThroughTheComposer() includes it.
        QVERIFY(!mail.value("body").toString().contains("Operator comment"));
        QVERIFY(messageOf(window).startsWith(QStringLiteral("Requested an email to ")));
        QVERIFY(messageOf(window).endsWith(path));
        QVERIFY(child<QPushButton>(window, "switcherCheckEmail")->isEnabled());
    }

    void sendThroughTheComposer() {
        writeStub(QStringLiteral("xdg-email"), 0);
        QWidget* window = stoppedCheck();
        QVERIFY(window);
        QVERIFY(send(window));
        const QString path = reportDir + "/Tavrin/SwitcherReports/" + savedReports().value(0);
        // The finished text appears only on the composer path, where the file is attached for the
        // user; the link path asks for it to be attached by hand.
        QCOMPARE(messageOf(window), tavrin::uiText("switcher.check.email_finished").arg(path));
        const QList<QStringList> composed = calls(QStringLiteral("xdg-email"));
        QCOMPARE(composed.size(), 1);
        const QStringList args = composed.at(0);
        // Three options with a value each, and the address on its own at the end, make seven
        // arguments.
        QCOMPARE(args.size(), 7);
        QCOMPARE(args.at(0), QStringLiteral("--subject"));
        QCOMPARE(args.at(1), QStringLiteral("Tavrin switcher operation report: V-160HD"));
        QCOMPARE(args.at(2), QStringLiteral("--body"));
        QVERIFY(args.at(3).contains(QStringLiteral("\r\n\r\nOperator comment here\r\n\r\n")));
        QCOMPARE(args.mid(4), (QStringList{"--attach", path, tavrin::kSupportMailAddress}));
        // A composer that fails falls back to the link.
        writeStub(QStringLiteral("xdg-email"), 1);
        QVERIFY(send(window));
        QVERIFY(messageOf(window).startsWith(QStringLiteral("Requested an email to ")));
        // A count of one also proves that the first send, which the composer accepted, did not
        // open the link as well.
        QTRY_COMPARE_WITH_TIMEOUT(calls(QStringLiteral("xdg-open")).size(), 1, 30000);
    }

    // The steps share one stopped report and build on each other: every obstacle has to be cleared
    // before the next send, and the file and call counts include what earlier steps did.
    void failures() {
        QWidget* window = stoppedCheck();
        QVERIFY(window);
        // The report folder's place is taken by a file: no mail.
        QDir().mkpath(reportDir + "/Tavrin");
        // A plain file under the folder's name means that the folder can be neither created nor
        // written into. Its parent had to be made first because init() removed the whole report
        // tree.
        QFile blocker(reportDir + "/Tavrin/SwitcherReports");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY(send(window));
        // The message names the folder, not a file, since no report was written.
        QCOMPARE(messageOf(window), QStringLiteral("Could not save the report: ") + reportDir
                                        + "/Tavrin/SwitcherReports");
        QVERIFY(!child<QPushButton>(window, "switcherCheckReportFolder")->isEnabled());
        QVERIFY(blocker.remove());

        // A link handler that cannot run: the failure text names the saved file.
        QVERIFY(QFile::setPermissions(stubDir() + "/xdg-open", QFileDevice::ReadOwner));
        QVERIFY(send(window));
        // The blocked send left no file behind, so the first entry is the report of this send. It
        // stays on disk although the mail request failed.
        const QString path = reportDir + "/Tavrin/SwitcherReports/" + savedReports().value(0);
        QCOMPARE(messageOf(window), tavrin::uiText("switcher.check.email_failed").arg(path));
        // Neither the blocked send nor the failed one reached the handler; the next one does.
        writeStub(QStringLiteral("xdg-open"), 0);
        QVERIFY(send(window));
        QTRY_COMPARE_WITH_TIMEOUT(calls(QStringLiteral("xdg-open")).size(), 1, 30000);
        QVERIFY(calls(QStringLiteral("xdg-open")).at(0).at(0).startsWith("mailto:"));

        // A cancelled save dialog changes nothing.
        const QString before = messageOf(window);
        clickAnsweringFileDialog(child<QPushButton>(window, "switcherCheckSave"), false);
        QCOMPARE(messageOf(window), before);
        QVERIFY(child<QPushButton>(window, "switcherCheckSave")->isEnabled());

        // Over-long input is cut in the controls and in the record.
        auto* comment = child<QPlainTextEdit>(window, "switcherCheckComment");
        comment->setPlainText(QString(5000, QLatin1Char('c')));
        QCOMPARE(comment->toPlainText().size(), 4096);
        child<QLineEdit>(window, "switcherCheckFirmware")->setText(QString(100, QLatin1Char('f')));
        // The recording was stopped long before these edits, so this also shows that the comment
        // and firmware still reach the report afterwards. The limits are 4096 characters for the
        // comment and 80 for the firmware.
        const QJsonObject report = controller->checkSession().report();
        QCOMPARE(report.value("operatorComment").toString().size(), 4096);
        QCOMPARE(report.value("firmwareReportedByUser").toString().size(), 80);
    }

    void lifecycle() {
        // Without a controller the call must create no window at all.
        tavrin::showSwitcherCheckWindow(nullptr, languages.get(), parent.get());
        QVERIFY(!parent->findChild<QWidget*>(QStringLiteral("switcherCheckWindow")));

        controller->applySettings(roland(tavrin::RolandSwitcherModel::V160Hd));
        QWidget* window = open();
        QCOMPARE(open(), window);
        // findChild() returns a single match, so the count is needed to show that no second window
        // exists beside the first.
        QCOMPARE(parent->findChildren<QWidget*>(QStringLiteral("switcherCheckWindow")).size(), 1);
        child<QPushButton>(window, "switcherCheckStart")->click();
        child<QComboBox>(window, "switcherCheckResult1")->setCurrentIndex(1);

        // Japanese labels, the answers kept.
        QVERIFY(languages->setLanguage(tavrin::UiLanguage::Japanese));
        auto* box = child<QComboBox>(window, "switcherCheckResult1");
        QCOMPARE(window->windowTitle(), tavrin::uiText("switcher.check.title"));
        // Both sides of the previous comparison come from the same text lookup, so it would also
        // hold if the language had not changed. Comparing with the English title rules that out.
        QVERIFY(window->windowTitle() != QStringLiteral("Operation Check"));
        QCOMPARE(box->currentIndex(), 1);
        QCOMPARE(box->currentText(), tavrin::uiText("switcher.check.worked"));
        QVERIFY(box->currentText() != QStringLiteral("Worked"));
        QCOMPARE(child<QPushButton>(window, "switcherCheckStart")->text(),
                 tavrin::uiText("switcher.check.start"));
        QVERIFY(languages->setLanguage(tavrin::UiLanguage::English));

        // Closing stops the recording; a window opened again shows the answers.
        QPointer<QWidget> guard(window);
        window->close();
        QTRY_VERIFY(guard.isNull());
        QVERIFY(!controller->checkSession().isRecording());
        const QJsonArray events = controller->checkSession().report().value("events").toArray();
        QCOMPARE(events.last().toObject().value("detail").toString(),
                 QStringLiteral("Recording stopped."));
        window = open();
        // The first window is gone, so the answer can only come from the check session that the
        // controller keeps.
        QCOMPARE(child<QComboBox>(window, "switcherCheckResult1")->currentIndex(), 1);

        // The controller going closes the window.
        guard = window;
        // The parent is still alive here, so the window has to react to the controller's end by
        // itself. The later reset in cleanup() then finds an empty pointer and does nothing.
        controller.reset();
        QTRY_VERIFY(guard.isNull());
    }
};

TAVRIN_TEST(TestSwitcherCheckWindow)
#include "tst_switcher_check_window.moc"
