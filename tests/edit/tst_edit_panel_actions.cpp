// The EDIT panel's outward side: what the operator's presses, clicks, keys and wheel turns emit,
// and the panel's own actions in a real registry (PFL, nominal volume, nominal EQ).

#include "audio_routing/vst_service.h"
#include "common/tavrin_test.h"
#include "edit/edit_panel.h"
#include "edit_panel_test_support.h"
#include "frame/ui_language_manager.h"
#include "onair/audio_fader_widget.h"
#include "onair/equalizer_editor.h"
#include "onair/master_eq_window.h"
#include "operations/controller_operations.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSpinBox>
#include <QToolButton>
#include <QWheelEvent>

#include <climits>

using namespace tavrin::test::edit_panel;
using Action = ControllerOperations::Action;
using Status = ControllerOperations::Status;

namespace {

// The panel with a loaded, editable file item in a registry of the test's own.
struct Desk {
    // The third argument of setEditorState makes the item editable; the tests that lock the item
    // pass false there. Tests needing other settings call setEditorState again on the same panel.
    Desk() {
        panel.setEditorState(PlaylistItemSettings{}, true, true, {}, {}, false);
        panel.setTransportEnabled(true);
    }
    // The panel is given a pointer to the registry, so the registry must be declared first: it is
    // then built before the panel and destroyed after it.
    ControllerOperations registry;
    EditPanel panel{nullptr, nullptr, &registry};
    AudioFaderWidget* fader() { return control<AudioFaderWidget>(panel, "editNominalVolumeFader"); }
};

// Records when a widget's "active" property changes, with the time since `clock` started.
class LampLog : public QObject {
public:
    // The clock is kept by reference and must outlive this object. Qt drops an event filter by
    // itself when the filter object is destroyed.
    LampLog(QWidget* widget, const QElapsedTimer& clock) : clock_(clock) {
        widget->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends this event after the new value is stored, so reading the property here gives
        // the state just entered. Setting a dynamic property to the value it already has sends no
        // event, so each entry is a real change.
        if (event->type() == QEvent::DynamicPropertyChange
            && static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == "active")
            changes.append({watched->property("active").toBool(), clock_.elapsed()});
        // False lets the event go on to the widget, so logging doesn't alter how the lamp behaves.
        return false;
    }
    QList<QPair<bool, qint64>> changes;

private:
    const QElapsedTimer& clock_;
};

// Sends a vertical wheel turn to the middle of the widget, in Qt's angle units, where an ordinary
// mouse notch is 120. sendEvent delivers it before returning, so a spy can be read straight
// afterwards.
void sendWheel(QWidget* target, int deltaY) {
    const QPointF centre(target->width() / 2.0, target->height() / 2.0);
    QWheelEvent wheel(centre, target->mapToGlobal(centre), QPoint(), QPoint(0, deltaY),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
}

}  // namespace

// Apart from destroyedPanelAnswersUnavailable, which needs a registry that outlives its panel,
// each test builds a fresh Desk. Nothing carries over between tests except process-wide state,
// which a test has to put back itself.
class TestEditPanelActions : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    // Qt Test runs this once before the tests, and a failure here stops them all from running. The
    // settings path has to be set before the first panel is built.
    void initTestCase() {
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        qApp->setProperty("tavrin.settingsFile",
                          tavrin::test::scratchDirectory() + QStringLiteral("/user.ini"));
    }

    void scanWhileHeld_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("backward");
        QTest::newRow("rewind") << "editRewindButton" << true;
        QTest::newRow("forward") << "editForwardButton" << false;
    }
    void scanWhileHeld() {
        QFETCH(QString, button);
        QFETCH(bool, backward);
        Desk desk;
        auto* scan = desk.panel.findChild<QPushButton*>(button);
        QSignalSpy back(&desk.panel, &EditPanel::scanBackwardRequested);
        QSignalSpy ahead(&desk.panel, &EditPanel::scanForwardRequested);
        QSignalSpy stop(&desk.panel, &EditPanel::scanStopRequested);
        QTest::mousePress(scan, Qt::LeftButton);
        QCOMPARE(back.count(), backward ? 1 : 0);
        QCOMPARE(ahead.count(), backward ? 0 : 1);
        // A bare press must leave the scan running; the stop request belongs to the release.
        QCOMPARE(stop.count(), 0);
        QVERIFY(scan->property("active").toBool());
        QTest::mouseRelease(scan, Qt::LeftButton);
        QCOMPARE(stop.count(), 1);
        // The total is still one, so the release didn't ask for a second scan in either direction.
        QCOMPARE(back.count() + ahead.count(), 1);
        QVERIFY(!scan->property("active").toBool());

        // Disabling the transport in the middle of a scan puts the lamp out.
        QTest::mousePress(scan, Qt::LeftButton);
        // No release has been sent since the last press, so disabling the transport is the only
        // thing that can put the lamp out here.
        desk.panel.setTransportEnabled(false);
        QVERIFY(!scan->property("active").toBool());
    }

    // Quick clicks keep the lamp lit until 140 ms after the last one.
    void jumpFlash() {
        Desk desk;
        auto* jump = control<QPushButton>(desk.panel, "editJumpToInButton");
        QSignalSpy jumps(&desk.panel, &EditPanel::jumpToInRequested);
        QElapsedTimer clock;
        clock.start();
        // The log and the click times read the same clock, which is what makes them comparable
        // below.
        LampLog lamp(jump, clock);
        QList<qint64> clicks;
        for (int i = 0; i < 3; ++i) {
            if (i > 0)
                QTest::qWait(40);
            QTest::mouseClick(jump, Qt::LeftButton);
            clicks.append(clock.elapsed());
            // No events are processed between the click and this check, so the lamp has to be lit
            // by the click itself and not by a later timer.
            QVERIFY(jump->property("active").toBool());
        }
        QCOMPARE(jumps.count(), 3);
        // QTRY_VERIFY keeps the event loop turning while it waits, so the timed switch-off can
        // happen.
        QTRY_VERIFY(!jump->property("active").toBool());
        QVERIFY(!lamp.changes.isEmpty());
        QCOMPARE(lamp.changes.last().first, false);
        // The click time is noted after the click was handled, and both times are cut to whole
        // milliseconds, hence 139 and not 140. If the flash starts at 80.9 ms and the click is
        // noted at 81, the lamp goes out at 220.9, which reads 220, or 81 + 139.
        QVERIFY2(lamp.changes.last().second >= clicks.last() + 139,
                 qPrintable(QStringLiteral("out at %1 ms, last click at %2 ms")
                                .arg(lamp.changes.last().second)
                                .arg(clicks.last())));
        // Clicks closer than the flash never let it go out in between.
        if (clicks.last() - clicks.first() < 140) {
            // One change to lit and one to dark. The two 40 ms waits normally keep the clicks
            // within 140 ms, but on a slow machine they may stretch further; the lamp may then
            // rightly go dark between clicks, so the count is checked only for the short span.
            QCOMPARE(lamp.changes.size(), 2);
            QCOMPARE(lamp.changes.first().first, true);
        }
        // This counts clicks and not lamp changes: it reaches 3 although the lamp may have
        // switched only twice.
        QCOMPARE(jump->property("flashGeneration").toInt(), 3);
    }

    // Signals are held as SIGNAL() text so that one column can carry them all. The compiler
    // doesn't check that text: a misspelt name shows up only at run time, as a spy that records
    // nothing.
    void buttonsEmit_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("signal");
        QTest::newRow("play") << "editPlayButton" << QByteArray(SIGNAL(playRequested()));
        QTest::newRow("pause") << "editPauseButton" << QByteArray(SIGNAL(pauseRequested()));
        QTest::newRow("start") << "editJumpToStartButton"
                               << QByteArray(SIGNAL(jumpToStartRequested()));
        QTest::newRow("out") << "editJumpToOutButton" << QByteArray(SIGNAL(jumpToOutRequested()));
        QTest::newRow("end") << "editJumpToEndButton" << QByteArray(SIGNAL(jumpToEndRequested()));
        QTest::newRow("set in") << "editSetInButton" << QByteArray(SIGNAL(setInRequested()));
        QTest::newRow("set out") << "editSetOutButton" << QByteArray(SIGNAL(setOutRequested()));
    }
    void buttonsEmit() {
        QFETCH(QString, button);
        QFETCH(QByteArray, signal);
        Desk desk;
        QSignalSpy spy(&desk.panel, signal.constData());
        QTest::mouseClick(desk.panel.findChild<QPushButton*>(button), Qt::LeftButton);
        QCOMPARE(spy.count(), 1);
    }

    void modeButtons() {
        Desk desk;
        QSignalSpy start(&desk.panel, &EditPanel::startModeRequested);
        QSignalSpy end(&desk.panel, &EditPanel::endModeRequested);
        QTest::mouseClick(control(desk.panel, "editStartModePlayButton"), Qt::LeftButton);
        QTest::mouseClick(control(desk.panel, "editEndModeGotoButton"), Qt::LeftButton);
        // The checked one emits too.
        QTest::mouseClick(control(desk.panel, "editEndModeGotoButton"), Qt::LeftButton);
        // The counts are compared before the entries are read, so a missing signal ends the test
        // here instead of indexing past the end of the spy.
        QCOMPARE(start.count(), 1);
        QCOMPARE(start.at(0).at(0).value<PlaylistStartMode>(), PlaylistStartMode::Play);
        QCOMPARE(end.count(), 2);
        QCOMPARE(end.at(1).at(0).value<PlaylistEndMode>(), PlaylistEndMode::Goto);
    }

    void fadeRequests() {
        Desk desk;
        PlaylistItemSettings settings;
        settings.fadeInDurationMs = 2500;
        desk.panel.setEditorState(settings, true, true, {}, {}, false);
        QSignalSpy fadeIn(&desk.panel, &EditPanel::fadeInRequested);
        auto* box = control<QCheckBox>(desk.panel, "editFadeInCheckBox");
        // With the fade off its duration can't be edited, yet the panel keeps the stored 2500 ms
        // and sends it once the box is ticked.
        QVERIFY(!control(desk.panel, "editFadeInDurationControl")->isEnabled());
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(fadeIn.count(), 1);
        QCOMPARE(fadeIn.at(0).at(0).toBool(), true);
        QCOMPARE(fadeIn.at(0).at(1).value<qint64>(), qint64(2500));
        QVERIFY(control(desk.panel, "editFadeInDurationControl")->isEnabled());
        // One press of the button is a step of 100 ms: 2500 becomes 2600. The request again
        // carries both the on state and the duration.
        QTest::mouseClick(control(desk.panel, "editFadeInDurationIncreaseButton"), Qt::LeftButton);
        QCOMPARE(fadeIn.count(), 2);
        QCOMPARE(fadeIn.at(1).at(0).toBool(), true);
        QCOMPARE(fadeIn.at(1).at(1).value<qint64>(), qint64(2600));

        QSignalSpy crossfade(&desk.panel, &EditPanel::endCrossfadeRequested);
        settings.endMode = PlaylistEndMode::Next;
        desk.panel.setEditorState(settings, true, true, {}, {}, false);
        QTest::mouseClick(control(desk.panel, "editEndCrossfadeCheckBox"), Qt::LeftButton);
        QCOMPARE(crossfade.count(), 1);
        // The test sets no crossfade duration, so 1000 ms comes from the defaults. The decrease
        // button below then takes off one step of 100.
        QCOMPARE(crossfade.at(0).at(1).value<qint64>(), qint64(1000));
        QTest::mouseClick(control(desk.panel, "editEndCrossfadeDurationDecreaseButton"),
                          Qt::LeftButton);
        QCOMPARE(crossfade.at(1).at(1).value<qint64>(), qint64(900));
    }

    void repeatOptions() {
        Desk desk;
        PlaylistItemSettings settings;
        settings.endMode = PlaylistEndMode::Repeat;
        settings.repeatCount = 3;
        desk.panel.setEditorState(settings, true, true, {}, {}, false);
        QSignalSpy repeat(&desk.panel, &EditPanel::repeatOptionsRequested);
        auto* combo = control<QComboBox>(desk.panel, "editRepeatEndModeComboBox");
        // End selects the last entry of the combo box, which is Goto.
        QTest::keyClick(combo, Qt::Key_End);
        QCOMPARE(repeat.count(), 1);
        // Each request carries the pair, so changing the end mode must send the count along
        // unchanged, still 3.
        QCOMPARE(repeat.at(0).at(0).toInt(), 3);
        QCOMPARE(repeat.at(0).at(1).value<PlaylistRepeatEndMode>(), PlaylistRepeatEndMode::Goto);
        QTest::mouseClick(control(desk.panel, "editRepeatCountDecreaseButton"), Qt::LeftButton);
        QCOMPARE(repeat.count(), 2);
        QCOMPARE(repeat.at(1).at(0).toInt(), 2);
        // The settings weren't loaded again after the combo box changed, so the panel must itself
        // remember Goto and must not fall back to the mode it was loaded with.
        QCOMPARE(repeat.at(1).at(1).value<PlaylistRepeatEndMode>(), PlaylistRepeatEndMode::Goto);
    }

    // Small turns add up until they make a whole notch of 120, and each notch is one frame. Three
    // turns of -40 give -120, a single step of +1: turning towards the operator goes forward.
    void wheelStepsFrames() {
        Desk desk;
        QWidget* monitor = control(desk.panel, "editMonitor");
        QSignalSpy steps(&desk.panel, &EditPanel::frameStepRequested);
        sendWheel(monitor, -40);
        sendWheel(monitor, -40);
        QCOMPARE(steps.count(), 0);
        sendWheel(monitor, -40);
        QCOMPARE(steps.count(), 1);
        QCOMPARE(steps.at(0).at(0).toInt(), 1);
        // A fourth leaves -40 behind, which leaving the monitor drops.
        sendWheel(monitor, -40);
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(monitor, &leave);
        sendWheel(monitor, -40);
        sendWheel(monitor, -40);
        // Had the -40 from before the leave event survived, these two turns would have completed
        // -120 and emitted a second step.
        QCOMPARE(steps.count(), 1);
        sendWheel(monitor, -40);
        QCOMPARE(steps.count(), 2);
        // Away from the operator steps back, several frames at once.
        sendWheel(monitor, 360);
        // 360 is three notches, sent as one request of -3 and not as three requests.
        QCOMPARE(steps.at(2).at(0).toInt(), -3);

        desk.panel.setTransportEnabled(false);
        // Whole notches are sent this time, so the silence can't come from a turn that is still
        // too small to count.
        for (int i = 0; i < 3; ++i)
            sendWheel(monitor, -120);
        QCOMPARE(steps.count(), 3);
    }

    // The volume runs from -960 to 60, and an adjustment beyond either end stops at that end. In
    // the last two rows start and delta have the same sign, so their sum doesn't fit in an int:
    // -10 + INT_MIN must still end at -960 and not wrap round to the top.
    void adjustEditVolume_data() {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("delta");
        QTest::addColumn<int>("expected");
        QTest::newRow("past the top") << 0 << 100 << 60;
        QTest::newRow("past silence") << -900 << -2000 << -960;
        QTest::newRow("within") << -100 << 35 << -65;
        QTest::newRow("smallest int") << -10 << INT_MIN << -960;
        QTest::newRow("largest int") << 10 << INT_MAX << 60;
    }
    void adjustEditVolume() {
        QFETCH(int, start);
        QFETCH(int, delta);
        QFETCH(int, expected);
        Desk desk;
        // The starting value is set before the spies exist, so neither this operation nor its
        // volume request is counted below.
        QCOMPARE(desk.registry.execute(Action::SetEditVolume, start).status(), Status::Invoked);
        QSignalSpy volume(&desk.panel, &EditPanel::nominalVolumeRequested);
        QSignalSpy executed(&desk.registry, &ControllerOperations::operationAboutToExecute);
        QCOMPARE(desk.registry.execute(Action::AdjustEditVolume, delta).status(), Status::Invoked);
        QCOMPARE(desk.panel.nominalVolumeValue(), expected);
        QCOMPARE(volume.count(), 1);
        QCOMPARE(volume.at(0).at(0).toInt(), expected);
        // The sum went through SetEditVolume.
        QCOMPARE(executed.count(), 2);
        // Entry 0 is AdjustEditVolume itself; entry 1 is the SetEditVolume it runs in turn. The
        // argument is already limited, so 0 + 100 arrives as 60 and isn't rejected as out of
        // range.
        QCOMPARE(executed.at(1).at(0).value<Action>(), Action::SetEditVolume);
        QCOMPARE(executed.at(1).at(1).value<QVariantList>(), QVariantList{expected});
    }

    void volumeRefusals() {
        Desk desk;
        QSignalSpy volume(&desk.panel, &EditPanel::nominalVolumeRequested);
        // Setting is stricter than adjusting: a value one past either limit is rejected and not
        // pulled back into range.
        QCOMPARE(desk.registry.execute(Action::SetEditVolume, 61).status(), Status::Rejected);
        QCOMPARE(desk.registry.execute(Action::SetEditVolume, -961).status(), Status::Rejected);
        // The argument must be a number already; text that could be read as one isn't converted.
        QCOMPARE(desk.registry.execute(Action::SetEditVolume, QStringLiteral("10")).status(),
                 Status::InvalidArguments);
        QCOMPARE(desk.registry.execute(Action::SetEditVolume, 10, 10).status(),
                 Status::InvalidArguments);
        QCOMPARE(desk.registry.execute(Action::ResetEditVolume, 1).status(),
                 Status::InvalidArguments);
        QCOMPARE(desk.registry.execute(Action::ResetEditVolume).status(), Status::Invoked);
        // The reset was accepted, but the volume was 0 already, so no request goes out for a value
        // that didn't change.
        QCOMPARE(volume.count(), 0);
        QCOMPARE(desk.panel.nominalVolumeValue(), 0);

        // A locked item: the fader takes nothing, not even a clamped change.
        desk.panel.setEditorState(PlaylistItemSettings{}, true, false, {}, {}, false);
        QCOMPARE(desk.registry.execute(Action::SetEditVolume, -10).status(), Status::Rejected);
        QCOMPARE(desk.registry.execute(Action::AdjustEditVolume, -10).status(), Status::Rejected);
        // The same reset was accepted while the item was editable, so the lock is what refuses it
        // here.
        QCOMPARE(desk.registry.execute(Action::ResetEditVolume).status(), Status::Rejected);
        QCOMPARE(volume.count(), 0);
    }

    // The operator's fader moves run SetEditVolume rather than setting the value themselves.
    void faderMovesGoThroughTheRegistry() {
        Desk desk;
        QSignalSpy executed(&desk.registry, &ControllerOperations::operationAboutToExecute);
        QSignalSpy volume(&desk.panel, &EditPanel::nominalVolumeRequested);
        QTest::keyClick(desk.fader(), Qt::Key_End);
        // Exactly one operation: when SetEditVolume leaves its value on the fader, that must not
        // count as another move by the operator and run the action again.
        QCOMPARE(executed.count(), 1);
        QCOMPARE(executed.at(0).at(0).value<Action>(), Action::SetEditVolume);
        QCOMPARE(desk.panel.nominalVolumeValue(),
                 executed.at(0).at(1).value<QVariantList>().at(0).toInt());
        QCOMPARE(volume.count(), 1);
        QCOMPARE(desk.panel.nominalVolumeValue(), 60);
    }

    void togglePfl() {
        Desk desk;
        auto* pfl = control<QPushButton>(desk.panel, "editPflButton");
        QSignalSpy requested(&desk.panel, &EditPanel::pflRequested);
        // The Desk never makes PFL available, so the toggle is rejected and the button stays as it
        // was. The second argument of setPflState below lifts that.
        QCOMPARE(desk.registry.executeFrom("Shortcut", Action::TogglePfl).status(),
                 Status::Rejected);
        QVERIFY(!pfl->isChecked());
        QCOMPARE(requested.count(), 0);

        desk.panel.setPflState(false, true, QString());
        QCOMPARE(desk.registry.executeFrom("Shortcut", Action::TogglePfl).status(),
                 Status::Invoked);
        QVERIFY(pfl->isChecked());
        QCOMPARE(requested.count(), 1);
        QCOMPARE(requested.at(0).at(0).toBool(), true);
        QCOMPARE(desk.registry.execute(Action::TogglePfl, true).status(), Status::InvalidArguments);

        // The button runs the same action.
        QTest::mouseClick(pfl, Qt::LeftButton);
        // Two, not three: the call with a surplus argument was refused before it could toggle
        // anything.
        QCOMPARE(requested.count(), 2);
        QCOMPARE(requested.at(1).at(0).toBool(), false);
        QVERIFY(!pfl->isChecked());
    }

    void nominalEq() {
        Desk desk;
        PlaylistItemSettings settings;
        settings.nominalEqLowTenthsDb = 20;
        desk.panel.setEditorState(settings, true, false, {}, {}, false);
        QCOMPARE(desk.registry.execute(Action::OpenNominalEq).status(), Status::Rejected);
        // The window is created on first opening, so a rejected request must leave none behind.
        QVERIFY(!desk.panel.findChild<tavrin::EqualizerEditor*>());

        desk.panel.setEditorState(settings, true, true, {}, {}, false);
        QSignalSpy eq(&desk.panel, &EditPanel::nominalEqRequested);
        QTest::mouseClick(control(desk.panel, "editNominalEqButton"), Qt::LeftButton);
        auto* window = desk.panel.findChild<tavrin::EqualizerEditor*>();
        QVERIFY(window);
        QVERIFY(window->isVisible());
        QCOMPARE(window->gains(), (tavrin::EqGains{20, 0, 0}));
        // Gains are in tenths of a dB and a dial step is five of them, so -4 on the dial becomes
        // -20. The low band's 20 has to come along unchanged in the same request.
        window->dial(2)->setValue(-4);
        QCOMPARE(eq.count(), 1);
        QCOMPARE(eq.at(0).at(0).toInt(), 20);
        QCOMPARE(eq.at(0).at(2).toInt(), -20);

        // Locked settings: the window's changes go nowhere.
        desk.panel.setEditorState(settings, true, false, {}, {}, false);
        // The window stays open when the item becomes locked. The value is set from code, not by a
        // user's input, so disabling the window isn't enough: the panel must not pass the change
        // on.
        window->dial(1)->setValue(6);
        QCOMPARE(eq.count(), 1);
        QVERIFY(!window->isEnabled());
    }

    // Switching plug-ins on takes the panel's own EQ window away.
    void pluginModeHidesTheEqWindow() {
        Desk desk;
        QCOMPARE(desk.registry.execute(Action::OpenNominalEq).status(), Status::Invoked);
        auto* window = desk.panel.findChild<tavrin::EqualizerEditor*>();
        QVERIFY(window && window->isVisible());
        Q_EMIT tavrin::VstService::instance()->changed();
        // With plug-ins still off the same signal leaves the window open, so it's the mode that
        // closes it and not the notification as such.
        QVERIFY(window->isVisible());
        tavrin::setVstModeEnabled(true);
        // The mode is global to the process. The guard switches it off again even when a failing
        // check returns early, so later tests don't start in plug-in mode.
        const auto restore = qScopeGuard([] { tavrin::setVstModeEnabled(false); });
        Q_EMIT tavrin::VstService::instance()->changed();
        QVERIFY(!window->isVisible());
    }

    void destroyedPanelAnswersUnavailable() {
        ControllerOperations registry;
        { EditPanel panel(nullptr, nullptr, &registry); }
        // The actions remain known to the registry after the panel has gone, but must not reach
        // into the destroyed object. Unavailable says nobody is there to answer, whereas Rejected
        // comes from a live panel that refuses.
        for (Action action : {Action::TogglePfl, Action::OpenNominalEq, Action::ResetEditVolume})
            QCOMPARE(registry.execute(action).status(), Status::Unavailable);
        // Run apart from the loop because it needs an argument; 0 is within range, so only the
        // absent panel can be the cause.
        QCOMPARE(registry.execute(Action::SetEditVolume, 0).status(), Status::Unavailable);
    }

    void seekBarRequests() {
        Desk desk;
        desk.panel.setTimelineDuration(10000);
        auto* seek = control<QSlider>(desk.panel, "editSeekBar");
        QSignalSpy seeks(&desk.panel, &EditPanel::seekRequested);
        seek->triggerAction(QAbstractSlider::SliderPageStepAdd);  // not a drag: nothing
        QCOMPARE(seeks.count(), 0);
        // Marks the handle as held, which is what turns the moves below into seeks.
        seek->setSliderDown(true);
        QVERIFY(desk.panel.isTimelineSliderDown());
        // Each move seeks to where the handle went, not where it was.
        seek->setSliderPosition(seek->maximum() / 2);
        QCOMPARE(seeks.count(), 1);
        // The position is a fraction of the bar applied to the 10000 ms timeline: half way gives
        // 5000, a quarter gives 2500.
        QCOMPARE(seeks.at(0).at(0).value<qint64>(), qint64(5000));
        seek->setSliderPosition(seek->maximum() / 4);
        QCOMPARE(seeks.at(1).at(0).value<qint64>(), qint64(2500));
        seek->setSliderDown(false);
        // Letting go sends one more seek, to the place where the handle was left.
        QCOMPARE(seeks.count(), 3);
        QCOMPARE(seeks.at(2).at(0).value<qint64>(), qint64(2500));
    }

    void delayRequests() {
        Desk desk;
        QSignalSpy delay(&desk.panel, &EditPanel::nominalDelayRequested);
        QTest::mouseClick(control(desk.panel, "editNominalDelaySpinIncreaseButton"),
                          Qt::LeftButton);
        QCOMPARE(delay.count(), 1);
        QCOMPARE(delay.at(0).at(0).toInt(), 1);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its generated moc code has to be included
// below, after the class definition.
TAVRIN_TEST(TestEditPanelActions)
#include "tst_edit_panel_actions.moc"
