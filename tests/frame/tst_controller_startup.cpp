#include "common/tavrin_test.h"
#include "frame/controller_startup.h"
#include "frame/plain_combo_popup_style.h"
#include "frame/ui_language_manager.h"

#include <QCommandLineParser>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyleFactory>
#include <QWidget>

#include <functional>

Q_DECLARE_METATYPE(tavrin::AddonStartupCourse)

class TestControllerStartup : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void windows();
    void placement();
    void commandLine();
    void restartErrorDetail_data();
    void restartErrorDetail();
    void processTimeLimit_data();
    void processTimeLimit();
    void addonCourse_data();
    void addonCourse();
    void addonNoticeBox();
    void programOutputResolution_data();
    void programOutputResolution();
    void comboPopupStyle();
};

void TestControllerStartup::initTestCase() {
    auto* languages = new tavrin::UiLanguageManager(qApp, this);
    QVERIFY(languages->initialize());
}

void TestControllerStartup::windows() {
    std::unique_ptr<QWidget> program = tavrin::createProgramWindow();
    QCOMPARE(program->objectName(), QString("programVideoWindow"));
    QCOMPARE(program->windowTitle(), QString("Tavrin Player"));
    QVERIFY(program->isWindow());
    QVERIFY(program->windowFlags().testFlag(Qt::FramelessWindowHint));
    QCOMPARE(program->cursor().shape(), Qt::BlankCursor);
    QVERIFY(program->testAttribute(Qt::WA_NativeWindow));

    QPointer<QWidget> controller = tavrin::createControllerWindow();
    QCOMPARE(controller->objectName(), QString("controllerWindow"));
    QCOMPARE(controller->windowTitle(), QString("Tavrin Controller"));
    QVERIFY(controller->isWindow());
    QVERIFY(controller->testAttribute(Qt::WA_StyledBackground));
    QCOMPARE(controller->minimumWidth(), 664);

    // The controller window is owned by nobody: closing it deletes it.
    controller->show();
    QVERIFY(controller->close());
    QTRY_VERIFY(controller.isNull());
}

void TestControllerStartup::placement() {
    QScreen* primary = QGuiApplication::primaryScreen();
    QVERIFY(primary);
    // With a single screen the program window shares it with the controller window.
    if (QGuiApplication::screens().size() == 1)
        QCOMPARE(tavrin::fullscreenScreen(), primary);
    else
        QVERIFY(tavrin::fullscreenScreen() != primary);

    std::unique_ptr<QWidget> program = tavrin::createProgramWindow();
    tavrin::placeProgramWindow(program.get(), tavrin::fullscreenScreen());
    QCOMPARE(program->geometry(), tavrin::fullscreenScreen()->geometry());
    QVERIFY(program->windowHandle());
    QCOMPARE(program->windowHandle()->screen(), tavrin::fullscreenScreen());

    QPointer<QWidget> controller = tavrin::createControllerWindow();
    tavrin::showControllerOnMainScreen(controller);
    QVERIFY(controller->isVisible());
    QVERIFY(controller->windowState().testFlag(Qt::WindowMaximized));
    QCOMPARE(controller->windowHandle()->screen(), primary);
    QVERIFY(controller->width() >= 664);
    delete controller;
}

void TestControllerStartup::commandLine() {
    QCommandLineParser parser;
    tavrin::configureControllerCommandLine(parser);
    const QString help = parser.helpText();
    QVERIFY(help.contains("--portable"));
    // Accepted without effect here, and the help says so in this system's words.
    QVERIFY2(help.contains("Accepted but ignored on Linux"), qPrintable(help));
    QVERIFY2(!help.contains("Windows"), qPrintable(help));
    QVERIFY(help.contains("--program-output-4k"));
    QVERIFY(help.contains("Switch ON AIR output to 3840x2160."));
    QVERIFY(!help.contains("GPU"));
    QVERIFY(!help.contains("addon-restart"));

    QVERIFY(parser.parse({"tavrin", "--portable", "--program-output-4k", "--addon-restart-complete",
                          "--addon-restart-error=Disk full"}));
    QVERIFY(parser.isSet("program-output-4k"));
    QCOMPARE(parser.value("addon-restart-error"), QString("Disk full"));

    // The virtual camera's activation is taken from the raw arguments before the parser exists;
    // the parser knows it too, so that the help lists it and a start with it is not refused.
    QCommandLineParser activation;
    tavrin::configureControllerCommandLine(activation);
    QVERIFY(activation.parse({"tavrin", "--activate-virtual-camera"}));
    QCommandLineParser refusing;
    tavrin::configureControllerCommandLine(refusing);
    QVERIFY(!refusing.parse({"tavrin", "--no-such-option"}));
    QCOMPARE(refusing.errorText(), QString("Unknown option 'no-such-option'."));
}

void TestControllerStartup::restartErrorDetail_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("detail");
    QTest::newRow("none") << QStringList{"tavrin", "--portable"} << QString();
    QTest::newRow("nothing after the sign counts as no error")
        << QStringList{"tavrin", "--addon-restart-error="} << QString();
    QTest::newRow("the last one counts")
        << QStringList{"tavrin", "--addon-restart-error=first", "--addon-restart-error=second"}
        << QString("second");
    QTest::newRow("a later empty one clears it")
        << QStringList{"tavrin", "--addon-restart-error=first", "--addon-restart-error="}
        << QString();
    QTest::newRow("prefix is case-sensitive")
        << QStringList{"tavrin", "--Addon-Restart-Error=x"} << QString();
    QTest::newRow("detail keeps signs and spaces")
        << QStringList{"tavrin", "--addon-restart-error=a=b c"} << QString("a=b c");
}

void TestControllerStartup::restartErrorDetail() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, detail);
    QCOMPARE(tavrin::addonRestartErrorDetail(arguments), detail);
}

void TestControllerStartup::processTimeLimit_data() {
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("limit");
    QTest::newRow("unset") << QByteArray() << 30000;
    QTest::newRow("shorter") << QByteArray("5000") << 5000;
    QTest::newRow("spaces around") << QByteArray(" 250 ") << 250;
    QTest::newRow("the shipped limit itself") << QByteArray("30000") << 30000;
    QTest::newRow("longer than shipped") << QByteArray("30001") << 30000;
    QTest::newRow("zero") << QByteArray("0") << 30000;
    QTest::newRow("negative") << QByteArray("-5") << 30000;
    QTest::newRow("not a number") << QByteArray("5s") << 30000;
    QTest::newRow("beyond an int") << QByteArray("99999999999") << 30000;
}

void TestControllerStartup::processTimeLimit() {
    QFETCH(QByteArray, value);
    QFETCH(int, limit);
    constexpr char name[] = "TAVRIN_TEST_STARTUP_LIMIT_MS";
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, value);
    QCOMPARE(tavrin::processTimeLimitMs(name, 30000), limit);
    qunsetenv(name);
}

void TestControllerStartup::addonCourse_data() {
    using Course = tavrin::AddonStartupCourse;
    QTest::addColumn<QString>("detail");
    QTest::addColumn<int>("pendingJobs");
    QTest::addColumn<bool>("restartComplete");
    QTest::addColumn<int>("restartInProgress");  // -1: must not be asked
    QTest::addColumn<Course>("course");

    QTest::newRow("error with jobs pending") << "x" << 2 << false << -1 << Course::NoticeAndExit;
    QTest::newRow("error with jobs, relaunched") << "x" << 1 << true << -1 << Course::NoticeAndExit;
    QTest::newRow("error, no jobs") << "x" << 0 << true << -1 << Course::NoticeAndContinue;
    QTest::newRow("jobs pending") << "" << 1 << false << -1 << Course::HandOver;
    QTest::newRow("jobs pending, relaunched") << "" << 3 << true << -1 << Course::HandOver;
    QTest::newRow("relaunched during a restart") << "" << 0 << true << -1 << Course::Continue;
    QTest::newRow("restart in progress") << "" << 0 << false << 1 << Course::HandOver;
    QTest::newRow("nothing to do") << "" << 0 << false << 0 << Course::Continue;
}

void TestControllerStartup::addonCourse() {
    QFETCH(QString, detail);
    QFETCH(int, pendingJobs);
    QFETCH(bool, restartComplete);
    QFETCH(int, restartInProgress);
    QFETCH(tavrin::AddonStartupCourse, course);

    int asked = 0;
    const auto inProgress = [&] {
        ++asked;
        return restartInProgress == 1;
    };
    QCOMPARE(tavrin::decideAddonStartupCourse(detail, pendingJobs, restartComplete, inProgress),
             course);
    QCOMPARE(asked, restartInProgress == -1 ? 0 : 1);
}

void TestControllerStartup::addonNoticeBox() {
    QCOMPARE(tavrin::addonRestartFailedText("Disk full"),
             QString("Could not complete the add-on restart: Disk full"));
    // A detail that looks like a placeholder stays as it is.
    QCOMPARE(tavrin::addonRestartFailedText("50%2 done"),
             QString("Could not complete the add-on restart: 50%2 done"));

    std::unique_ptr<QMessageBox> box =
        tavrin::createAddonNoticeBox(QMessageBox::Warning, "Something happened");
    QCOMPARE(box->objectName(), QString("addonStartupDialog"));
    QCOMPARE(box->windowTitle(), QString("Add-ons"));
    QCOMPARE(box->text(), QString("Something happened"));
    QCOMPARE(box->icon(), QMessageBox::Warning);
    QVERIFY(!box->parent());
    QCOMPARE(box->buttons().size(), 1);
    QCOMPARE(box->standardButtons(), QMessageBox::StandardButtons(QMessageBox::Ok));
    QVERIFY(box->isModal());

    // A detail that looks like markup is shown as written.
    const QString detail = "<b>libvendor.so</b> &amp; <br>state";
    box =
        tavrin::createAddonNoticeBox(QMessageBox::Warning, tavrin::addonRestartFailedText(detail));
    QCOMPARE(box->textFormat(), Qt::PlainText);
    auto* label = box->findChild<QLabel*>("qt_msgbox_label");
    QVERIFY(label);
    QCOMPARE(label->textFormat(), Qt::PlainText);
    QVERIFY(label->text().endsWith(detail));
}

void TestControllerStartup::programOutputResolution_data() {
    QTest::addColumn<QVariant>("stored");  // invalid: no such key
    QTest::addColumn<bool>("force4k");
    QTest::addColumn<bool>("decision");
    QTest::newRow("default") << QVariant() << false << false;
    QTest::newRow("setting on") << QVariant(true) << false << true;
    QTest::newRow("forced over the setting") << QVariant(false) << true << true;
    QTest::newRow("forced without a setting") << QVariant() << true << true;
}

void TestControllerStartup::programOutputResolution() {
    QFETCH(QVariant, stored);
    QFETCH(bool, force4k);
    QFETCH(bool, decision);

    const QString settingsPath = tavrin::test::scratchDirectory() + "/output-"
                                 + QString::fromLatin1(QTest::currentDataTag()) + ".ini";
    {
        QSettings settings(settingsPath, QSettings::IniFormat);
        settings.clear();
        if (stored.isValid())
            settings.setValue("video/programOutput4k", stored);
    }
    qApp->setProperty("tavrin.settingsFile", settingsPath);
    qApp->setProperty("video.startupProgramOutput4k", QVariant());

    QCOMPARE(tavrin::initializeProgramOutputResolution(force4k), decision);
    QCOMPARE(qApp->property("video.startupProgramOutput4k"), QVariant(decision));
    // The first decision holds for the whole run, whatever later callers ask or store.
    QCOMPARE(tavrin::initializeProgramOutputResolution(!force4k), decision);
    QSettings(settingsPath, QSettings::IniFormat).setValue("video/programOutput4k", !decision);
    QCOMPARE(tavrin::initializeProgramOutputResolution(false), decision);

    qApp->setProperty("video.startupProgramOutput4k", QVariant());
    qApp->setProperty("tavrin.settingsFile", QVariant());
}

void TestControllerStartup::comboPopupStyle() {
    auto* base = QStyleFactory::create("Fusion");
    QVERIFY(base);
    tavrin::PlainComboPopupStyle style(base);
    QCOMPARE(style.styleHint(QStyle::SH_ComboBox_Popup), 0);
    QCOMPARE(style.styleHint(QStyle::SH_ComboBox_UseNativePopup), 0);
    // Every other hint is the wrapped style's.
    for (QStyle::StyleHint hint :
         {QStyle::SH_ComboBox_ListMouseTracking, QStyle::SH_Menu_SubMenuPopupDelay,
          QStyle::SH_ToolTip_WakeUpDelay})
        QCOMPARE(style.styleHint(hint), base->styleHint(hint));
}

TAVRIN_TEST(TestControllerStartup)
#include "tst_controller_startup.moc"
