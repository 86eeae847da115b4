/*
 * Runs Qt Test cases on the View menu controller over a simulated three-screen desktop, where
 * screens are removed and restored while a test runs. Before each test or data row a fresh
 * settings file path is put in an application property, and settings a test needs must be in that
 * file before the controller is built or told to reload. The controller is then driven through
 * menu actions, numbered operations or direct calls, and the results are read from window state,
 * menu entries, stored settings and JSON documents. The countdown tests work on the timer class
 * alone and pass in clock values, so nothing waits for real time. Screen configuration is state
 * shared by the whole process, so it is put back after each test.
 */
#include "common/tavrin_test.h"

#include "frame/ui_language_manager.h"

#include "main_window/operator_countdown_timer.h"
#include "main_window/operator_timer_settings_dialog.h"
#include "main_window/view_menu_controller.h"
#include "operations/controller_operations.h"
#include "settings/operator_monitor_settings.h"
#include "settings/video_output_page.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QWindow>
#include <QtTest>

#include <memory>

// The offscreen platform changes its screens at run time through its native interface; the
// class is not in Qt's public headers, and only its first own virtual function is called here.
class QPlatformNativeInterface : public QObject {
public:
    // The call is dispatched by position in the virtual table, so this declaration must stay the
    // first virtual after those of QObject and keep its signature. Another virtual placed before
    // it would send the call to a different function.
    virtual void* nativeResourceForIntegration(const QByteArray& resource);
};

namespace {

using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;

const QString kSettingsFileProperty = QStringLiteral("tavrin.settingsFile");
const QString kStartup4kProperty = QStringLiteral("video.startupProgramOutput4k");

// Fetches a function pointer by name from the platform plugin and calls it. A plugin that does not
// offer the name yields an empty object.
QJsonObject platformConfiguration() {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    using Get = QJsonObject (*)(QPlatformNativeInterface*);
    // The pointer arrives as void*, so the compiler cannot check the signature in Get; it has to
    // match the plugin's function exactly.
    auto get = reinterpret_cast<Get>(native->nativeResourceForIntegration("configuration"));
    return get ? get(native) : QJsonObject();
}

// Applies a full configuration, so screens absent from it disappear and screens new in it appear.
// Without the plugin's setter the call does nothing, which the screen counts checked in
// initTestCase() and cleanup() help to expose.
void setPlatformConfiguration(const QJsonObject& configuration) {
    QPlatformNativeInterface* native = QGuiApplication::platformNativeInterface();
    using Set = void (*)(const QJsonObject&, QPlatformNativeInterface*);
    auto set = reinterpret_cast<Set>(native->nativeResourceForIntegration("setConfiguration"));
    if (set)
        set(configuration, native);
}

// Keeps only the named screens of the configuration.
void keepScreens(const QJsonObject& full, const QStringList& names) {
    // Works on a copy of the full configuration, not on the current one, so successive calls do
    // not add up: a screen dropped by one call can be named again in the next. Other members of
    // the configuration pass through unchanged.
    QJsonObject configuration = full;
    QJsonArray kept;
    // The order of the full configuration is kept, whatever the order of the names, and a name
    // that matches no screen is ignored.
    for (const QJsonValue& screen : full.value("screens").toArray()) {
        if (names.contains(screen.toObject().value("name").toString()))
            kept.append(screen);
    }
    configuration.insert("screens", kept);
    setPlatformConfiguration(configuration);
}

// Looks the screen up afresh on each call, because QScreen objects come and go with the
// configuration; a pointer kept across a configuration change could dangle. Gives null for a name
// that is not present.
QScreen* screenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screen->name() == name)
            return screen;
    }
    return nullptr;
}

// The native window's screen is preferred because it is what the window system placed; a widget
// without a native window yet falls back to the widget's own screen.
QScreen* screenOf(QWidget* window) {
    return window->windowHandle() ? window->windowHandle()->screen() : window->screen();
}

void placeFullScreen(QWidget* window, QScreen* screen) {
    // Asking for the window id forces the native window into being. Without it windowHandle()
    // would still be null on the next line.
    window->winId();
    // Screen and geometry are set before showing, so the window goes full screen on the wanted
    // display and not on the primary one.
    window->windowHandle()->setScreen(screen);
    window->setGeometry(screen->geometry());
    window->showFullScreen();
}

// The entries as they are now, the checked one marked.
QStringList entryTexts(const QMenu* menu) {
    // Reads the menu without announcing an opening, so a test can see whether the entries were
    // already rebuilt by some other event. An entry "Right" that is checked becomes "Right*".
    QStringList texts;
    for (const QAction* action : menu->actions())
        texts << action->text() + (action->isChecked() ? "*" : "");
    return texts;
}

// The entries as the menu shows them when it opens.
QStringList actionTexts(QMenu* menu) {
    // Nothing pops up in a test, so the signal is emitted by hand to let the controller refresh
    // the entries first.
    Q_EMIT menu->aboutToShow();
    return entryTexts(menu);
}

// Writes through its own QSettings object and syncs, so the values are in the file when the
// controller next loads it. A controller that already exists has to be told to reload.
void writeSettings(const std::function<void(QSettings&)>& write) {
    QSettings settings(qApp->property("tavrin.settingsFile").toString(), QSettings::IniFormat);
    write(settings);
    settings.sync();
}

// The controller window with its menu bar, the ON AIR window and the View menu controller on
// them: the ON AIR window on the named screen, the controller window on "Left".
struct ViewFixture {
    // Member order matters: the menu bar's initialiser uses the controller window, which also owns
    // it as its parent. The view is declared last and so destroyed first, while the windows and
    // operations it was given still exist.
    QWidget controllerWindow;
    QMenuBar* menuBar = new QMenuBar(&controllerWindow);
    QWidget programWindow;
    ControllerOperations operations;
    std::unique_ptr<tavrin::ViewMenuController> view;

    explicit ViewFixture(const QString& programScreen = QStringLiteral("Right")) {
        controllerWindow.setObjectName("controllerWindow");
        programWindow.setObjectName("programVideoWindow");
        // Both windows get their screens before the controller is built, so its initial state
        // already reflects the placement. The named screen must exist, since the result of the
        // lookup is used directly.
        placeFullScreen(&programWindow, screenNamed(programScreen));
        controllerWindow.winId();
        controllerWindow.windowHandle()->setScreen(screenNamed("Left"));
        controllerWindow.setGeometry(100, 100, 800, 600);
        controllerWindow.show();
        view = std::make_unique<tavrin::ViewMenuController>(menuBar, &programWindow,
                                                            &controllerWindow);
        // Connects the controller to the operations object; the tests that call execute() reach
        // the controller through this binding.
        view->bindOperations(&operations);
    }
    template <typename T>
    T* find(const char* name) const {
        // Searches the controller window's descendants recursively, so menus, their actions and
        // the dialogs are found by type and object name. The result is null when nothing matches.
        return controllerWindow.findChild<T*>(QLatin1String(name));
    }
};

}  // namespace

class TestViewMenu : public QObject {
    Q_OBJECT

    QJsonObject m_screens;
    // Held for the whole run so that the English texts compared in the tests stay in effect from
    // one test to the next.
    std::unique_ptr<tavrin::UiLanguageManager> m_language;

private Q_SLOTS:
    void initTestCase() {
        m_language = std::make_unique<tavrin::UiLanguageManager>(QCoreApplication::instance());
        QVERIFY(m_language->setLanguage(tavrin::UiLanguage::English));
        // Taken before any test alters the screens; cleanup() and keepScreens() both start from
        // this copy.
        m_screens = platformConfiguration();
        // The tests count on three screens in the order Left, Middle, Right, so a different set-up
        // stops the run here and not in puzzling later failures.
        QCOMPARE(QGuiApplication::screens().size(), 3);
    }

    // Runs before each test function and each data row. The path contains the function name but
    // not the row name, so rows share one file, and removing it keeps a row from seeing what the
    // previous one saved.
    void init() {
        const QString path =
            tavrin::test::scratchDirectory() + "/" + QTest::currentTestFunction() + "/user.ini";
        QDir().mkpath(QFileInfo(path).path());
        QFile::remove(path);
        qApp->setProperty("tavrin.settingsFile", path);
        // Setting an invalid QVariant removes a dynamic property, so a 4K start chosen in one row
        // does not leak into the next.
        qApp->setProperty("video.startupProgramOutput4k", QVariant());
    }

    // Qt Test calls this after a failed test too, so a test that removed screens and stopped early
    // does not disturb those that follow.
    void cleanup() {
        setPlatformConfiguration(m_screens);
        QCOMPARE(QGuiApplication::screens().size(), 3);
    }

    void menuHasItsEntriesAndTexts() {
        ViewFixture f;
        auto* view = f.find<QMenu>("viewMenu");
        QVERIFY(view);
        QCOMPARE(view->title(), QString("&View"));
        QStringList names;
        // A submenu's entry is identified by the object name of its QMenu, a plain entry by that
        // of the action itself, which lets one list check both kinds and their order.
        for (QAction* action : view->actions())
            names << (action->menu() ? action->menu()->objectName() : action->objectName());
        QCOMPARE(names, (QStringList{"programWindowMenu", "controllerWindowMenu",
                                     "operatorMonitorAction"}));
        QCOMPARE(f.find<QAction>("operatorMonitorAction")->text(), QString("Return Monitor"));
        QCOMPARE(f.find<QAction>("programAlwaysOnTopAction")->text(), QString("Always on Top"));
        QCOMPARE(f.find<QMenu>("displayTargetMenu")->title(),
                 QString("Display Destination Window"));
        QCOMPARE(actionTexts(f.find<QMenu>("displayTargetMenu")),
                 (QStringList{"Left", "Middle", "Right*"}));
        // Windows on two screens: stay-on-top may be used.
        QVERIFY(f.find<QAction>("programAlwaysOnTopAction")->isEnabled());
    }

    // With Left, Middle, Right as the order, the step from Right, the last, has to land on Left,
    // while the step from Left lands on Middle.
    void nextOutputDisplayWrapsAround_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("last to first") << "Right"
                                       << "Left";
        QTest::newRow("first to second") << "Left"
                                         << "Middle";
    }
    void nextOutputDisplayWrapsAround() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        ViewFixture f(from);
        QCOMPARE(screenOf(&f.programWindow)->name(), from);
        QCOMPARE(f.operations.execute(Action::NextOutputDisplay), Status::Invoked);
        QCOMPARE(screenOf(&f.programWindow)->name(), to);
        QCOMPARE(f.programWindow.geometry(), screenNamed(to)->geometry());
        QVERIFY(f.programWindow.isFullScreen());
        // Filtering on the asterisk leaves just the checked entries, so this also proves that the
        // old display lost its mark.
        QCOMPARE(actionTexts(f.find<QMenu>("displayTargetMenu")).filter("*"),
                 QStringList{to + "*"});
        // The operation takes no argument. A surplus one is reported as InvalidArguments, which
        // differs from the Rejected status given when the operation cannot be carried out at
        // present.
        QCOMPARE(f.operations.execute(Action::NextOutputDisplay, 1), Status::InvalidArguments);
    }

    void oneScreenRefusesAndDisablesStayOnTop() {
        // The screens are removed before the fixture is built, so the controller starts on a
        // single display; removal during its lifetime is covered by
        // removedScreenRebuildsTheMenu().
        keepScreens(m_screens, {"Left"});
        ViewFixture f("Left");
        // With one display there is no next one to go to, so the operation is refused and does not
        // count as a successful move to the same place.
        QCOMPARE(f.operations.execute(Action::NextOutputDisplay), Status::Rejected);
        auto* onTop = f.find<QAction>("programAlwaysOnTopAction");
        QVERIFY(!onTop->isEnabled());
        QVERIFY(!onTop->isChecked());
        // Asked for anyway, the flag stays off.
        f.view->setProgramAlwaysOnTop(true);
        QVERIFY(!f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(!onTop->isChecked());
        QCOMPARE(actionTexts(f.find<QMenu>("displayTargetMenu")), QStringList{"Left*"});
    }

    // Stay-on-top holds only while the two windows are on different screens; moving the ON AIR
    // window onto the controller's screen drops it first.
    void stayOnTopFollowsThePlacement() {
        ViewFixture f("Right");
        auto* onTop = f.find<QAction>("programAlwaysOnTopAction");
        onTop->trigger();
        QVERIFY(f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(onTop->isChecked());
        // Changing window flags on a QWidget hides it and may recreate its native window, so
        // full-screen state, screen and geometry have to be restored afterwards. The three checks
        // from here on guard that.
        QVERIFY(f.programWindow.isFullScreen());
        QCOMPARE(screenOf(&f.programWindow)->name(), QString("Right"));
        QCOMPARE(f.programWindow.geometry(), screenNamed("Right")->geometry());

        // The window reaching the controller's screen some other way drops the flag as well.
        f.programWindow.windowHandle()->setScreen(screenNamed("Left"));
        // No events are processed between the move and this check, so the controller has to react
        // within the screen change itself.
        QVERIFY(!f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(!onTop->isChecked());
        // Back on a separate screen the action must be usable again, since triggering a disabled
        // action would leave the flag off and fail the check below.
        f.view->showProgramWindowOnScreen(screenNamed("Right"));
        onTop->trigger();
        QVERIFY(f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

        // The display it already fills: nothing moves.
        f.view->showProgramWindowOnScreen(screenNamed("Right"));
        QCOMPARE(f.programWindow.geometry(), screenNamed("Right")->geometry());
        QVERIFY(f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));

        f.view->showProgramWindowOnScreen(screenNamed("Left"));
        QVERIFY(!f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(!onTop->isChecked());
        QVERIFY(!onTop->isEnabled());
        QCOMPARE(f.programWindow.geometry(), screenNamed("Left")->geometry());
        // This call goes past the disabled menu action, so it shows that the setter itself refuses
        // while both windows share a screen.
        f.view->setProgramAlwaysOnTop(true);
        QVERIFY(!f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    }

    void minimisedWindowComesBackFullScreen() {
        ViewFixture f("Right");
        f.find<QAction>("programMinimizeAction")->trigger();
        QVERIFY(f.programWindow.isMinimized());
        // Moving a minimised window must clear the minimised state as well as set the new
        // geometry; otherwise the output would stay hidden on its new display.
        f.view->showProgramWindowOnScreen(screenNamed("Middle"));
        QVERIFY(!f.programWindow.isMinimized());
        QVERIFY(f.programWindow.isFullScreen());
        QCOMPARE(f.programWindow.geometry(), screenNamed("Middle")->geometry());
    }

    void removedScreenRebuildsTheMenu() {
        ViewFixture f("Middle");
        auto* onTop = f.find<QAction>("programAlwaysOnTopAction");
        onTop->trigger();
        QVERIFY(onTop->isChecked());
        // The ON AIR window's screen goes; the window lands on the remaining one, beside the
        // controller window, so stay-on-top is dropped as well.
        keepScreens(m_screens, {"Left", "Right"});
        // Uses entryTexts(), which does not emit aboutToShow(), so the list has to be rebuilt by
        // the removal of the screen and not by the next opening of the menu.
        QCOMPARE(entryTexts(f.find<QMenu>("displayTargetMenu")).size(), 2);
        QVERIFY(!entryTexts(f.find<QMenu>("displayTargetMenu")).join(',').contains("Middle"));
        // Leaves the controller's own screen as the sole one, which fixes where the ON AIR window
        // must be, whichever screen it went to after the first removal.
        keepScreens(m_screens, {"Left"});
        QCOMPARE(entryTexts(f.find<QMenu>("displayTargetMenu")), QStringList{"Left*"});
        QVERIFY(!f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(!onTop->isChecked());
        QVERIFY(!onTop->isEnabled());
        QCOMPARE(f.operations.execute(Action::NextOutputDisplay), Status::Rejected);
    }

    void withoutMenuBarTheWindowsStillMove() {
        QWidget controller;
        QWidget program;
        placeFullScreen(&program, screenNamed("Right"));
        // A null menu bar is a supported case: no menus are created, yet moving the window still
        // works. The controller is declared after the two windows and is therefore destroyed
        // before them.
        tavrin::ViewMenuController view(nullptr, &program, &controller);
        QVERIFY(controller.findChildren<QMenu*>().isEmpty());
        QVERIFY(!view.findChild<QProcess*>());
        // The window starts on Right, the last of the three screens, so one step wraps round to
        // Left.
        view.cycleProgramDisplay();
        QCOMPARE(program.geometry(), screenNamed("Left")->geometry());
        // No child process was found above, so there is nothing to wait for and shutdown counts as
        // complete at once.
        QVERIFY(view.shutdownComplete());
    }

    void timerActionsNeedTheTimerSwitchedOn() {
        ViewFixture f;
        // The settings file is still empty here, so the timer has its default state, off, and each
        // of the four operations has to be refused.
        const Action actions[] = {Action::OperatorTimerStart, Action::OperatorTimerPause,
                                  Action::OperatorTimerReset, Action::OperatorTimerSettings};
        for (Action action : actions)
            QCOMPARE(f.operations.execute(action), Status::Rejected);
        writeSettings([](QSettings& s) { s.setValue("operatorMonitor/timerEnabled", true); });
        // The spy is created after the refused calls, so the count of one below belongs to the
        // reload alone.
        QSignalSpy changed(f.view.get(), &tavrin::ViewMenuController::operatorTimerChanged);
        // Changing the file has no effect on a running controller until it is asked to read the
        // settings again.
        f.view->reloadOperatorMonitorSettings();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.last().first().toJsonObject().value("enabled"), QJsonValue(true));
        QCOMPARE(f.operations.execute(Action::OperatorTimerStart), Status::Invoked);
        QCOMPARE(f.view->operatorTimerPresentation().value("running"), QJsonValue(true));
        // The state is checked in two places, the last emitted signal and the direct query, so
        // listeners and callers must be given the same picture.
        QCOMPARE(changed.last().first().toJsonObject().value("running"), QJsonValue(true));
        QCOMPARE(f.operations.execute(Action::OperatorTimerPause), Status::Invoked);
        QCOMPARE(f.view->operatorTimerPresentation().value("running"), QJsonValue(false));
        QCOMPARE(f.operations.execute(Action::OperatorTimerSettings), Status::Invoked);
        QVERIFY(f.find<OperatorTimerSettingsDialog>("operatorTimerSettingsDialog")->isVisible());

        // Switched off again: refused, and the presentation says so.
        writeSettings([](QSettings& s) { s.setValue("operatorMonitor/timerEnabled", false); });
        f.view->reloadOperatorMonitorSettings();
        QCOMPARE(changed.last().first().toJsonObject().value("enabled"), QJsonValue(false));
        QCOMPARE(f.operations.execute(Action::OperatorTimerReset), Status::Rejected);
    }

    // The countdown at given clock values: start at 0 and run to `pauseAt`, or start at 0, pause
    // at `pauseAt` and look at `lookAt`.
    void countdownPresentation_data() {
        // The expected seconds are the remaining milliseconds divided by 1000 and rounded up.
        // Paused at 1200 ms, 298,800 ms remain, giving 299 or "04:59"; 1 ms left still gives 1.
        // Past zero the same rounding gives 0 for 999 ms over and -1 from 1000 ms over.
        QTest::addColumn<int>("durationSeconds");
        QTest::addColumn<qint64>("pauseAt");  // -1: still running
        QTest::addColumn<qint64>("lookAt");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("warning");
        QTest::addColumn<QString>("colour");
        QTest::newRow("paused after 1.2 s")
            << 300 << 1200LL << 9000LL << 299LL << "04:59" << 0 << "";
        QTest::newRow("1 ms left") << 300 << -1LL << 299'999LL << 1LL << "00:01" << 2 << "#f55700";
        QTest::newRow("exactly 0") << 300 << -1LL << 300'000LL << 0LL << "00:00" << 2 << "#f55700";
        QTest::newRow("999 ms over")
            << 300 << -1LL << 300'999LL << 0LL << "00:00" << 2 << "#f55700";
        // Overtime is shown with the minus sign U+2212, not the ASCII hyphen, so a text comparison
        // with a plain hyphen fails.
        QTest::newRow("1 s over") << 300 << -1LL << 301'000LL << -1LL << "\u221200:01" << 2
                                  << "#f55700";
        QTest::newRow("75 s over")
            << 300 << -1LL << 375'000LL << -75LL << "\u221201:15" << 2 << "#f55700";
        // The warning level follows the rounded seconds: at 179,999 ms there are 120,001 ms left,
        // shown as 121 and still level 0. One millisecond later the value is 120 and level 1
        // begins, so the limit itself belongs to the warning.
        QTest::newRow("1 ms above 2 min")
            << 300 << -1LL << 179'999LL << 121LL << "02:01" << 0 << "";
        QTest::newRow("exactly 2 min")
            << 300 << -1LL << 180'000LL << 120LL << "02:00" << 1 << "#ffe900";
        QTest::newRow("1 ms above 1 min")
            << 300 << -1LL << 239'999LL << 61LL << "01:01" << 1 << "#ffe900";
        // The second limit works the same way: 61 is still level 1 and 60 is level 2. Level 2 then
        // persists through zero and into overtime, as the rows above show.
        QTest::newRow("exactly 1 min")
            << 300 << -1LL << 240'000LL << 60LL << "01:00" << 2 << "#f55700";
        // 59,999 seconds is 999 minutes and 59 seconds, the largest value that fits three minute
        // digits.
        QTest::newRow("largest") << 59'999 << -1LL << 0LL << 59'999LL << "999:59" << 0 << "";
    }
    void countdownPresentation() {
        QFETCH(int, durationSeconds);
        QFETCH(qint64, pauseAt);
        QFETCH(qint64, lookAt);
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QFETCH(int, warning);
        QFETCH(QString, colour);
        tavrin::OperatorCountdownTimer timer;
        tavrin::OperatorMonitorSettings settings;
        settings.timerEnabled = true;
        settings.timerDurationSeconds = durationSeconds;
        // Settings are applied before the start, because a timer that is switched off ignores
        // start(). The warning limits and colours expected in the rows are the defaults of the
        // settings object.
        timer.apply(settings, 0);
        timer.start(0);
        if (pauseAt >= 0)
            timer.pause(pauseAt);
        const QJsonObject shown = timer.presentation(lookAt);
        // QJsonObject returns its keys sorted, so this list is alphabetical and says nothing about
        // the order of insertion. The comparison also fails on an additional member.
        QCOMPARE(shown.keys(), (QStringList{"enabled", "running", "seconds", "started", "text",
                                            "warning", "warningColor"}));
        QCOMPARE(shown.value("seconds").toInteger(), seconds);
        QCOMPARE(shown.value("text").toString(), text);
        QCOMPARE(shown.value("warning").toInt(), warning);
        QCOMPARE(shown.value("warningColor").toString(), colour);
        // The countdown goes on running after it passes zero; just the pause ends it. The started
        // state below holds in both cases.
        QCOMPARE(shown.value("running").toBool(), pauseAt < 0);
        QVERIFY(shown.value("started").toBool());
    }

    void countdownStartsPausesAndResets() {
        tavrin::OperatorCountdownTimer timer;
        tavrin::OperatorMonitorSettings settings;
        timer.apply(settings, 0);
        // Switched off: start does nothing and no warning shows.
        timer.start(0);
        QVERIFY(!timer.running);
        settings.timerEnabled = true;
        settings.timerDurationSeconds = 30;
        timer.apply(settings, 0);
        // 30 seconds is under both default limits, so a level of 0 shows that warnings wait for
        // the first start and do not depend on the time alone.
        QCOMPARE(timer.presentation(0).value("warning").toInt(), 0);  // never started
        timer.start(1000);
        timer.pause(1500);
        timer.start(5000);  // resumes from 29.5 s
        // The first run used 1500 - 1000 = 500 ms, leaving 29,500 ms. After a further 29,000 ms,
        // 500 ms remain and round up to 1; after 29,500 ms the value is exactly 0. The 3500 ms
        // spent paused do not count.
        QCOMPARE(timer.presentation(5000 + 29'000).value("seconds").toInteger(), 1);
        QCOMPARE(timer.presentation(5000 + 29'500).value("seconds").toInteger(), 0);
        // Only the colours change: the timer keeps running.
        settings.timerWarning1Color = QColor("#112233");
        timer.apply(settings, 6000);
        QVERIFY(timer.running);
        settings.timerDurationSeconds = 60;
        // A new duration, unlike new colours, stops the countdown and clears its started state,
        // because the time used so far belonged to the old duration.
        timer.apply(settings, 7000);
        QVERIFY(!timer.running);
        QVERIFY(!timer.started);
        // The late clock value shows that a reset timer displays its full duration, 60 seconds as
        // "01:00", however much time has passed.
        QCOMPARE(timer.presentation(99'000).value("text").toString(), QString("01:00"));
    }

    void timerText_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("300") << 300LL << "05:00";
        QTest::newRow("59") << 59LL << "00:59";
        QTest::newRow("0") << 0LL << "00:00";
        QTest::newRow("-75") << -75LL << "\u221201:15";
        // Minutes are not carried over into hours: 6000 seconds is shown as 100 minutes. Both
        // parts are padded to at least two digits, as in "00:59".
        QTest::newRow("6000") << 6000LL << "100:00";
        QTest::newRow("59999") << 59'999LL << "999:59";
    }
    void timerText() {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(tavrin::operatorTimerText(seconds), text);
    }

    void timerDialogChecksAndSaves_data() {
        QTest::addColumn<int>("minutes");
        QTest::addColumn<int>("seconds");
        QTest::addColumn<int>("warning1");
        QTest::addColumn<int>("warning2");
        QTest::addColumn<QString>("status");
        QTest::addColumn<int>("storedDuration");
        // Each refused row has a single fault, so the status names the right cause. The warnings 2
        // and 1 here are in order, and just the total of zero is wrong. A refused save leaves the
        // default of 300 seconds.
        QTest::newRow("0:00") << 0 << 0 << 2 << 1 << "Set a duration of at least one second."
                              << 300;
        QTest::newRow("warnings in the wrong order")
            << 5 << 0 << 1 << 3 << "Set the second warning at or below the first warning time."
            << 300;
        // Equal warning times are accepted, since the second has to be at or below the first. The
        // stored value is 999 * 60 + 59 = 59,999.
        QTest::newRow("999:59") << 999 << 59 << 3 << 3 << "Timer settings saved." << 59'999;
    }
    void timerDialogChecksAndSaves() {
        QFETCH(int, minutes);
        QFETCH(int, seconds);
        QFETCH(int, warning1);
        QFETCH(int, warning2);
        QFETCH(QString, status);
        QFETCH(int, storedDuration);
        // Written before the fixture exists, so the controller loads an enabled timer; the last
        // check of the test then shows that saving from the dialog keeps this setting.
        writeSettings([](QSettings& s) { s.setValue("operatorMonitor/timerEnabled", true); });
        ViewFixture f;
        f.view->showOperatorTimerSettings();
        auto* dialog = f.find<OperatorTimerSettingsDialog>("operatorTimerSettingsDialog");
        QVERIFY(dialog);
        const auto box = [dialog](const char* name) {
            return dialog->findChild<QSpinBox*>(QLatin1String(name));
        };
        // The default duration of 300 seconds appears as 5 minutes, which proves that the dialog
        // was filled from the settings before the test changes it.
        QCOMPARE(box("operatorMonitorTimerDurationMinutes")->value(), 5);
        box("operatorMonitorTimerDurationMinutes")->setValue(minutes);
        box("operatorMonitorTimerDurationSeconds")->setValue(seconds);
        box("operatorMonitorTimerWarning1")->setValue(warning1);
        box("operatorMonitorTimerWarning2")->setValue(warning2);
        dialog->findChild<QPushButton*>("operatorMonitorTimerSave")->click();
        QCOMPARE(dialog->findChild<QLabel*>("operatorTimerSettingsStatus")->text(), status);
        // Reads through a new QSettings object on the same file, so the check is on what was
        // stored and not on values held by the dialog.
        QSettings settings(qApp->property("tavrin.settingsFile").toString(), QSettings::IniFormat);
        QCOMPARE(tavrin::loadOperatorMonitorSettings(settings).timerDurationSeconds,
                 storedDuration);
        // A saved duration reaches the running controller at once.
        QCOMPARE(f.view->operatorTimerPresentation().value("seconds").toInteger(),
                 qint64(storedDuration));
        QVERIFY(settings.value("operatorMonitor/timerEnabled").toBool());
    }

    void cueIsTrimmedAndBounded() {
        ViewFixture f;
        // The lambda is called on the spot: the dialog has to be shown before its input field can
        // be looked up, and the send button below relies on that too.
        auto* dialogCue = [&f] {
            f.view->showOperatorTimerSettings();
            return f.find<QLineEdit>("operatorMonitorCueInput");
        }();
        auto* send = f.find<QPushButton>("operatorMonitorCueSend");
        // Blanks count as empty, so the button stays disabled and a cue without visible text
        // cannot be sent by a click.
        dialogCue->setText("   ");
        QVERIFY(!send->isEnabled());
        dialogCue->setText("  Wrap up  ");
        QVERIFY(send->isEnabled());
        send->click();
        const auto cue = [&f] {
            return QJsonDocument::fromJson(f.view->operatorMonitorPresentation())
                .object()
                .value("cue")
                .toString();
        };
        QCOMPARE(cue(), QString("Wrap up"));
        // Tells the order of the two steps apart. The text is one space and 599 letters; cutting
        // to 500 characters first and trimming afterwards leaves 499 letters, whereas trimming
        // first would leave 500.
        f.view->setOperatorMonitorCue(QString(" ") + QString(599, 'x'));
        QCOMPARE(cue(), QString(499, 'x'));
        // Clearing has to empty both the presented cue and the input field, or the old text could
        // be sent again by mistake.
        f.find<QPushButton>("operatorMonitorCueClear")->click();
        QCOMPARE(cue(), QString());
        QCOMPARE(dialogCue->text(), QString());
    }

    void presentationFields_data() {
        QTest::addColumn<bool>("timerEnabled");
        QTest::addColumn<bool>("provider");
        QTest::addColumn<QString>("pages");
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QString>("firstValue");
        // With the timer off the four status fields are listed, and the page field joins them when
        // its text is not empty. With the timer on, just the page field can remain, so an empty
        // page text leaves no fields at all.
        QTest::newRow("timer off, no pages")
            << false << true << "" << QStringList{"remaining", "file", "modes", "rate"} << "04:10";
        QTest::newRow("timer off, pages")
            << false << true << "2 / 9"
            << QStringList{"remaining", "file", "modes", "rate", "pages"} << "04:10";
        QTest::newRow("timer on") << true << true << "2 / 9" << QStringList{"pages"} << "2 / 9";
        QTest::newRow("timer on, no pages") << true << true << "" << QStringList{} << "";
        // Without a provider the fields still appear, filled with a dash, and the page field is
        // absent because no page text reaches the controller.
        QTest::newRow("no provider")
            << false << false << "2 / 9" << QStringList{"remaining", "file", "modes", "rate"}
            << "\u2014";
    }
    void presentationFields() {
        QFETCH(bool, timerEnabled);
        QFETCH(bool, provider);
        QFETCH(QString, pages);
        QFETCH(QStringList, keys);
        QFETCH(QString, firstValue);
        writeSettings([timerEnabled](QSettings& s) {
            s.setValue("operatorMonitor/timerEnabled", timerEnabled);
            s.setValue("operatorMonitor/screen", "Middle");
        });
        ViewFixture f;
        if (provider)
            f.view->operatorMonitorStatusProvider = [pages] {
                return QStringList{"04:10", "talk.mov", "Play / Stop", "1.0×", pages};
            };
        const QByteArray document = f.view->operatorMonitorPresentation();
        const QJsonObject object = QJsonDocument::fromJson(document).object();
        QVERIFY(!object.isEmpty());
        // The members in their agreed order, as the bytes show them.
        qsizetype at = -1;
        // Parsing into a QJsonObject loses the order of the members, so the raw bytes are
        // searched. Each position has to lie beyond the one before; a missing member gives -1 and
        // fails as well, with its name as the message.
        for (const char* key : {"screen", "information", "fields", "timer", "cue", "title"}) {
            const qsizetype found = document.indexOf(QByteArray("\"") + key + "\":");
            QVERIFY2(found > at, key);
            at = found;
        }
        // Together with the six names found above, the size rules out any further member.
        QCOMPARE(object.size(), 6);
        QCOMPARE(object.value("screen").toString(), QString("Middle"));
        QCOMPARE(object.value("title").toString(), QString("Return Monitor"));
        QCOMPARE(object.value("timer").toObject().value("enabled").toBool(), timerEnabled);
        QStringList shownKeys;
        const QJsonArray fields = object.value("fields").toArray();
        for (const QJsonValue& field : fields)
            shownKeys << field.toObject().value("key").toString();
        QCOMPARE(shownKeys, keys);
        // The row without fields has no first value to compare. The label check below is guarded
        // in its own way: value(0) on an empty list gives an empty string and does not read out of
        // range.
        if (!fields.isEmpty())
            QCOMPARE(fields.first().toObject().value("value").toString(), firstValue);
        if (shownKeys.value(0) == "remaining")
            QCOMPARE(fields.first().toObject().value("label").toString(),
                     QString("Remaining time"));
    }

    void longStatusIsCut() {
        ViewFixture f;
        f.view->operatorMonitorStatusProvider = [] {
            // The provider's text is not trusted to be short: 2000 characters come in and the
            // first 1024 are presented.
            return QStringList{QString(2000, 'r'), "a.mov", "x", "1.0×", ""};
        };
        const QJsonObject object =
            QJsonDocument::fromJson(f.view->operatorMonitorPresentation()).object();
        QCOMPARE(object.value("fields").toArray().first().toObject().value("value").toString(),
                 QString(1024, 'r'));
    }

    // The resolution choice as a start at 1080p or 4K sees it, with a writable file or one
    // that cannot be written (as root a file's mode does not stop a write, so the file sits
    // below a plain file instead of a folder).
    void videoOutputResolution_data() {
        // In the "choose" column -1 leaves the box alone, 0 selects 1080p and 1 selects 4K.
        // "stored" is the value expected in the file afterwards and "shown" the index expected in
        // the box.
        QTest::addColumn<bool>("startup4k");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<int>("choose");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<int>("shown");
        QTest::addColumn<QString>("status");
        // A choice is saved but does not change the running output, so the status goes on naming
        // 1080p and asks for a restart as long as the two differ.
        QTest::newRow("4K at a 1080p start")
            << false << true << 1 << true << 1
            << "Current output: 1080p (1920 x 1080). Restart Tavrin to apply the saved "
               "resolution.";
        QTest::newRow("1080p at a 1080p start")
            << false << true << 0 << false << 0 << "Current output: 1080p (1920 x 1080)";
        // A failed save puts the box back to the stored choice, index 0, so it does not show a
        // resolution the next start would not use.
        QTest::newRow("read-only file")
            << false << false << 1 << false << 0
            << "Could not save the output resolution. Reason: Not a directory";
        // Nothing is saved, so the stored choice counts as 1080p while the output runs at 4K; this
        // difference alone calls for the restart message.
        QTest::newRow("4K start, nothing chosen")
            << true << true << -1 << false << 0
            << "Current output: 4K (3840 x 2160). Restart Tavrin to apply the saved resolution.";
    }
    void videoOutputResolution() {
        QFETCH(bool, startup4k);
        QFETCH(bool, writable);
        QFETCH(int, choose);
        QFETCH(bool, stored);
        QFETCH(int, shown);
        QFETCH(QString, status);
        if (!writable) {
            const QString blocker = tavrin::test::scratchDirectory() + "/blocker";
            QFile file(blocker);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // Replaces the path set by init(). The new path runs through a plain file, so the
            // system reports that a path component is not a directory, which is the reason
            // expected in the status text.
            qApp->setProperty("tavrin.settingsFile", blocker + "/user.ini");
        }
        // The start resolution has to be known before the controller and its settings widget are
        // built, as in a real start.
        qApp->setProperty("video.startupProgramOutput4k", startup4k);
        ViewFixture f;
        QWidget page;
        QWidget* controls = f.view->createSettingsWidget(&page);
        QCOMPARE(controls->objectName(), QString("videoOutputControls"));
        auto* resolution = controls->findChild<QComboBox*>("videoOutputResolutionComboBox");
        if (choose == 0) {
            // The box begins at index 0, and selecting the current index again emits no change
            // signal. Going to 1 and back produces a real choice of 1080p, which also has to undo
            // the 4K value just saved.
            resolution->setCurrentIndex(1);
            resolution->setCurrentIndex(0);
        } else if (choose == 1) {
            resolution->setCurrentIndex(1);
        }
        // A new object reads the file itself. A missing key reads as false, so "not stored" covers
        // both a file that was not written and an explicit 1080p.
        QSettings settings(qApp->property("tavrin.settingsFile").toString(), QSettings::IniFormat);
        QCOMPARE(settings.value("video/programOutput4k", false).toBool(), stored);
        QCOMPARE(resolution->currentIndex(), shown);
        QCOMPARE(controls->findChild<QLabel*>("videoOutputResolutionStatus")->text(), status);
    }

    void videoOutputWindowControls() {
        ViewFixture f("Right");
        QWidget page;
        QWidget* controls = f.view->createSettingsWidget(&page);
        auto* onTop = controls->findChild<QCheckBox*>("videoOutputAlwaysOnTopCheckBox");
        auto* display = controls->findChild<QComboBox*>("videoOutputDisplayComboBox");
        QCOMPARE(onTop->text(), QString("Always on Top"));
        QVERIFY(onTop->isEnabled());
        QCOMPARE(display->count(), 3);
        QCOMPARE(display->currentText(), QString("Right"));
        // The check box and the menu action show one state, so a click here must change the window
        // and the action together.
        onTop->click();
        QVERIFY(f.programWindow.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
        QVERIFY(f.find<QAction>("programAlwaysOnTopAction")->isChecked());
        // Choosing the controller's display moves the window there and drops stay-on-top.
        display->setCurrentIndex(0);
        // QComboBox emits activated() for a choice by the user but not for setCurrentIndex(), so
        // the signal is sent by hand after the index is set.
        Q_EMIT display->activated(0);
        QCOMPARE(f.programWindow.geometry(), screenNamed("Left")->geometry());
        QVERIFY(!onTop->isChecked());
        QVERIFY(!onTop->isEnabled());
        // A removed screen leaves the box at the next refresh.
        keepScreens(m_screens, {"Left", "Middle"});
        page.show();
        // The refresh does not have to be immediate: the check repeats while events are processed,
        // for up to ten seconds, until the removed screen is gone from the box.
        QTRY_COMPARE_WITH_TIMEOUT(display->count(), 2, 10000);
        // The texts follow the View menu's actions.
        f.find<QAction>("programAlwaysOnTopAction")->setText("Oben halten");
        QCOMPARE(onTop->text(), QString("Oben halten"));
    }
};

TAVRIN_TEST(TestViewMenu)
#include "tst_view_menu.moc"
