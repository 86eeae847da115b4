// The EDIT panel as the EDIT session presents state in it: a fresh panel, the lock table, the
// IN/OUT time fields, the GOTO and repeat lists, statuses, the Up/Down keys beside the
// playlist, a language change and the look in every skin.

#include "common/tavrin_test.h"
#include "edit/edit_panel.h"
#include "edit_panel_test_support.h"
#include "frame/controller_skin.h"
#include "frame/ui_language_manager.h"
#include "frame/ui_scale.h"
#include "frame/ui_text.h"
#include "frame/user_info_center.h"
#include "onair/audio_fader_widget.h"
#include "onair/equalizer_editor.h"
#include "onair/range_marker_slider.h"
#include "operations/controller_operations.h"
#include "playlist/playlist_model.h"
#include "playlist/playlist_test_support.h"
#include "playlist_panel/playlist_panel.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStandardItemModel>

using namespace tavrin::test::edit_panel;
using tavrin::uiText;
using Action = ControllerOperations::Action;

namespace {

// The full set of controls that enabledControls() looks at, so a control left out here is never
// checked by the lock tests. The name groups below split these 27 names without overlap or gap,
// which is why a row of the lock table can use this list to mean that everything is open. A new
// editing control belongs both here and in one group.
const QStringList kEditingControls{"editSetInButton",
                                   "editSetOutButton",
                                   "editInPointTimeEdit",
                                   "editOutPointTimeEdit",
                                   "editStartModePauseButton",
                                   "editStartModePlayButton",
                                   "editEndModeStopButton",
                                   "editEndModePauseButton",
                                   "editEndModeRepeatButton",
                                   "editEndModeNextButton",
                                   "editEndModeGotoButton",
                                   "editFadeInCheckBox",
                                   "editFadeInDurationControl",
                                   "editFadeOutCheckBox",
                                   "editFadeOutDurationControl",
                                   "editEndCrossfadeCheckBox",
                                   "editEndCrossfadeDurationControl",
                                   "editGotoTargetLabel",
                                   "editGotoTargetComboBox",
                                   "editRepeatOptionLabel",
                                   "editRepeatCountLabel",
                                   "editRepeatCountControl",
                                   "editRepeatEndModeLabel",
                                   "editRepeatEndModeComboBox",
                                   "editNominalVolumeFader",
                                   "editNominalEqButton",
                                   "editNominalDelaySpin"};

// Each group holds controls that open and lock together in enableTable(). Its rows add groups up,
// so the expected result reads as a rule rather than as a long list of object names.
const QStringList kPoints{"editSetInButton", "editSetOutButton", "editInPointTimeEdit",
                          "editOutPointTimeEdit"};
const QStringList kModes{"editStartModePauseButton", "editStartModePlayButton",
                         "editEndModeStopButton",    "editEndModePauseButton",
                         "editEndModeRepeatButton",  "editEndModeNextButton",
                         "editEndModeGotoButton"};
// Fade in and fade out are separate groups because a live item keeps its fade in editable while
// its fade out is locked.
const QStringList kFadeIn{"editFadeInCheckBox", "editFadeInDurationControl"};
const QStringList kFadeOut{"editFadeOutCheckBox", "editFadeOutDurationControl"};
const QStringList kCrossfade{"editEndCrossfadeCheckBox", "editEndCrossfadeDurationControl"};
const QStringList kGoto{"editGotoTargetLabel", "editGotoTargetComboBox"};
const QStringList kRepeat{"editRepeatOptionLabel", "editRepeatCountLabel", "editRepeatCountControl",
                          "editRepeatEndModeLabel", "editRepeatEndModeComboBox"};
const QStringList kNominal{"editNominalVolumeFader", "editNominalEqButton"};
// Kept apart from kNominal for the live rows: there the nominal fader and EQ stay open, but the
// delay does not.
const QStringList kDelay{"editNominalDelaySpin"};

// Returns the names of the listed controls that are enabled, in the order of the list. A control
// that cannot be found adds "missing " and its name, so a renamed object fails the comparison by
// name instead of crashing on a null pointer or passing as disabled. isEnabled() is also false
// when a parent widget is disabled, so it does not matter at which level the panel locks a
// control.
QStringList enabledControls(const EditPanel& panel) {
    QStringList names;
    for (const QString& name : kEditingControls) {
        const QWidget* widget = panel.findChild<QWidget*>(name);
        if (!widget)
            names.append(QStringLiteral("missing ") + name);
        else if (widget->isEnabled())
            names.append(name);
    }
    return names;
}

// List comparison depends on order, and the groups are added up in a different order from
// kEditingControls in some rows. Both sides therefore go through here first. The argument is a
// copy, so the caller's list keeps its order.
QStringList sorted(QStringList names) {
    names.sort();
    return names;
}

// Counts the "STATE EDIT" lines written through Qt's message functions.
int g_stateLines = 0;
// Set by playbackStateLogsChangesOnly() to the handler it replaces and null until then, hence the
// check before the call. Messages are passed on after counting, so warnings raised meanwhile still
// reach the test log.
QtMessageHandler g_previousHandler = nullptr;
void countStateLines(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("STATE EDIT")))
        ++g_stateLines;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

// Types into a field as the operator does and finishes with Enter.
void typeInto(QLineEdit* field, const QString& text) {
    // Key events take the same way through the field as real typing, including its length limit
    // and its Enter handling. setText() would emit neither textEdited nor editingFinished.
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClicks(field, text);
    QTest::keyClick(field, Qt::Key_Return);
}

}  // namespace

// Qt Test runs the slots in the order they are declared, in one process, so language, UI scale and
// skin are shared by all of them. cleanup() puts back the first two only. skinScreenshots()
// changes the skin of the whole application and stands last; a slot added after it would run in
// the last skin applied.
class TestEditPanel : public QObject {
    Q_OBJECT

    tavrin::UiLanguageManager m_languages{QCoreApplication::instance()};

private Q_SLOTS:
    // Many checks compare against literal English texts, so the language is fixed before the first
    // panel is built. The settings file property points into the scratch directory for the whole
    // run.
    void initTestCase() {
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        qApp->setProperty("tavrin.settingsFile",
                          tavrin::test::scratchDirectory() + QStringLiteral("/user.ini"));
    }
    // Runs after every test function and every data row, also after a failed one, so a test that
    // switched to Japanese or to scale 1.5 cannot affect the next. Most tests leave the language
    // alone, so setLanguage() must also return true when English is already set.
    void cleanup() {
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::English));
        // A language change reaches widgets as a posted event. Delivering it here keeps it from
        // arriving in the middle of the next test.
        QCoreApplication::sendPostedEvents();
        tavrin::setUiScale(1.0);
    }

    void freshPanel() {
        EditPanel panel(nullptr);
        QVERIFY(control<QPushButton>(panel, "editStartModePauseButton")->isChecked());
        QVERIFY(!control<QPushButton>(panel, "editStartModePlayButton")->isChecked());
        QVERIFY(control<QPushButton>(panel, "editEndModePauseButton")->isChecked());
        QCOMPARE(control<QPushButton>(panel, "editEndModePauseButton")->text(),
                 QStringLiteral("PAUSE"));
        for (const char* name : {"editFadeInDurationSpinBox", "editFadeOutDurationSpinBox",
                                 "editEndCrossfadeDurationSpinBox"})
            QCOMPARE(control<QDoubleSpinBox>(panel, name)->value(), 1.0);
        // The text is compared instead of the value because a fresh repeat count shows the
        // infinity sign, U+221E, in place of a number.
        QCOMPARE(control<QSpinBox>(panel, "editRepeatCountSpinBox")->text(),
                 QString(QChar(0x221E)));
        // An empty list proves two things at once: each listed control exists, since an absent one
        // would add a "missing" entry, and none of them is enabled before an item is set.
        QCOMPARE(enabledControls(panel), QStringList());
        for (const char* name : {"editSeekBar", "editPlayButton", "editRewindButton"})
            QVERIFY(!control(panel, name)->isEnabled());
        QCOMPARE(control<QLabel>(panel, "editFileLabel")->text(),
                 QStringLiteral("No file selected"));
        // Equal minimum and maximum make the width fixed. The 558 pixels hold at UI scale 1.0,
        // which cleanup() restores; skinScreenshots() checks the scaled width.
        QCOMPARE(panel.minimumWidth(), 558);
        QCOMPARE(panel.maximumWidth(), 558);
        QVERIFY(panel.videoSurface());
        QVERIFY(panel.videoSurface()->testAttribute(Qt::WA_NativeWindow));
        // internalWinId() only reports an existing native window and is zero without one. winId()
        // would create the window it is asked about, and the check would then pass for any widget.
        QVERIFY(control(panel, "editMonitor")->internalWinId());
        QCOMPARE(control(panel, "editMonitor")->size(), QSize(534, 300));
    }

    // Only the monitor and its pages are native windows. A widget turned native turns its
    // siblings native, and its ancestors with theirs: every control of the panel, and every
    // panel of the controller window, would get a window of its own to paint and move.
    void onlyTheMonitorIsNative() {
        QWidget window;
        // A sibling of the panel, standing in for the other panels of the controller window. It
        // would turn native together with the panel if nativeness spread upwards from the monitor.
        auto* neighbour = new QWidget(&window);
        auto* panel = new EditPanel(nullptr, &window);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QStringList native;
        // Collects each descendant that owns a native window after the top-level window has been
        // shown. A native widget without an object name adds an empty string, so it fails the
        // comparison too. Sorting makes the result independent of the order in which the panel
        // creates its children.
        for (QWidget* widget : panel->findChildren<QWidget*>()) {
            if (widget->internalWinId())
                native.append(widget->objectName());
        }
        native.sort();
        QCOMPARE(native, QStringList({"edit-video-surface", "editLivePreview", "editMonitor"}));
        QVERIFY(!panel->internalWinId());
        QVERIFY(!neighbour->internalWinId());
        QVERIFY(panel->videoSurface()->isVisible());
    }

    // Without a registry the buttons still run actions, in the panel's own registry.
    void ownRegistry() {
        EditPanel panel(nullptr);
        // With no registry passed to the constructor, the panel has one among its own children.
        // Finding it there lets the test watch operationAboutToExecute and see that clicks run as
        // registered actions rather than as direct calls.
        auto* registry = panel.findChild<ControllerOperations*>();
        QVERIFY(registry);
        QSignalSpy executed(registry, &ControllerOperations::operationAboutToExecute);
        QSignalSpy pfl(&panel, &EditPanel::pflRequested);
        // PFL is off but available, so a click asks for the opposite state: the signal carries
        // true. The panel sends a request here, while the state itself comes in through
        // setPflState().
        panel.setPflState(false, true, QString());
        QTest::mouseClick(control(panel, "editPflButton"), Qt::LeftButton);
        QCOMPARE(pfl.count(), 1);
        QCOMPARE(pfl.at(0).at(0).toBool(), true);

        // The EQ button is disabled on a fresh panel, and a disabled button ignores clicks.
        // Default settings with both edit flags set and no live item unlock it.
        panel.setEditorState(PlaylistItemSettings{}, true, true, {}, {}, false);
        QTest::mouseClick(control(panel, "editNominalEqButton"), Qt::LeftButton);
        auto* eq = panel.findChild<tavrin::EqualizerEditor*>(QStringLiteral("editNominalEqWindow"));
        QVERIFY(eq);
        QVERIFY(eq->isVisible());
        // Exactly two operations, in click order. Setting the editor state between the clicks must
        // not run an action of its own.
        QCOMPARE(executed.count(), 2);
        QCOMPARE(executed.at(0).at(0).value<Action>(), Action::TogglePfl);
        QCOMPARE(executed.at(1).at(0).value<Action>(), Action::OpenNominalEq);
    }

    // Each row gives the item's situation and the exact controls that may then be enabled;
    // whatever is not named must be locked. Three inputs work together: the live flag, the two
    // edit flags, and the end mode with its repeat end mode. The fade flag decides only about the
    // duration controls next to the check boxes.
    void enableTable_data() {
        QTest::addColumn<bool>("live");
        QTest::addColumn<bool>("pointsEditable");
        QTest::addColumn<bool>("settingsEditable");
        QTest::addColumn<PlaylistEndMode>("endMode");
        QTest::addColumn<PlaylistRepeatEndMode>("repeatEnd");
        QTest::addColumn<bool>("fadesOn");
        QTest::addColumn<QStringList>("enabled");
        const auto R = PlaylistEndMode::Repeat;
        // A live item keeps its points, fade in and nominal controls although settings are
        // editable. The end mode buttons and the repeat and GOTO lists stay locked even though the
        // settings ask for repeat and then GOTO.
        QTest::newRow("live, repeat then GOTO")
            << true << true << true << R << PlaylistRepeatEndMode::Goto << true
            << kPoints + kFadeIn + kNominal;
        // With the fades off, the fade-in check box stays open so the fade can be switched on,
        // while its duration is locked.
        QTest::newRow("live, points locked")
            << true << false << true << PlaylistEndMode::Pause << PlaylistRepeatEndMode::Pause
            << false << QStringList{"editFadeInCheckBox"} + kNominal;
        // The only case here that opens every control: repeat mode opens the repeat group, and
        // GOTO as the repeat end mode also opens the destination list.
        QTest::newRow("file, repeat then GOTO")
            << false << true << true << R << PlaylistRepeatEndMode::Goto << true
            << kEditingControls;
        QTest::newRow("file, repeat then next")
            << false << true << true << R << PlaylistRepeatEndMode::Next << true
            << kPoints + kModes + kFadeIn + kFadeOut + kCrossfade + kRepeat + kNominal + kDelay;
        // The repeat end mode is GOTO here, yet the destination list stays locked. That setting
        // counts only while the end mode is Repeat; with Next it is a leftover value.
        QTest::newRow("file, next")
            << false << true << true << PlaylistEndMode::Next << PlaylistRepeatEndMode::Goto << true
            << kPoints + kModes + kFadeIn + kFadeOut + kCrossfade + kNominal + kDelay;
        QTest::newRow("file, GOTO")
            << false << true << true << PlaylistEndMode::Goto << PlaylistRepeatEndMode::Pause
            << true
            << kPoints + kModes + kFadeIn + kFadeOut + kCrossfade + kGoto + kNominal + kDelay;
        // Pause leads to no following item, so the end crossfade is locked although its flag is
        // on. The last row shows the same for Stop.
        QTest::newRow("file, pause")
            << false << true << true << PlaylistEndMode::Pause << PlaylistRepeatEndMode::Goto
            << true << kPoints + kModes + kFadeIn + kFadeOut + kNominal + kDelay;
        QTest::newRow("file, next, fades off")
            << false << true << true << PlaylistEndMode::Next << PlaylistRepeatEndMode::Pause
            << false
            << kPoints + kModes
                   + QStringList{"editFadeInCheckBox", "editFadeOutCheckBox",
                                 "editEndCrossfadeCheckBox"}
                   + kNominal + kDelay;
        // The two edit flags work independently: locked settings leave just the four point
        // controls, and locked points in the next row leave the settings open as the end mode
        // allows.
        QTest::newRow("settings locked")
            << false << true << false << R << PlaylistRepeatEndMode::Goto << true << kPoints;
        QTest::newRow("points locked")
            << false << false << true << PlaylistEndMode::Stop << PlaylistRepeatEndMode::Pause
            << true << kModes + kFadeIn + kFadeOut + kNominal + kDelay;
    }
    void enableTable() {
        QFETCH(bool, live);
        QFETCH(bool, pointsEditable);
        QFETCH(bool, settingsEditable);
        QFETCH(PlaylistEndMode, endMode);
        QFETCH(PlaylistRepeatEndMode, repeatEnd);
        QFETCH(bool, fadesOn);
        QFETCH(QStringList, enabled);
        // Starts from the filled-in test settings and replaces only what the row is about, so
        // stored values such as the GOTO target are present and cannot be the reason for a lock.
        PlaylistItemSettings settings = busySettings();
        settings.endMode = endMode;
        settings.repeatEndMode = repeatEnd;
        settings.fadeInEnabled = settings.fadeOutEnabled = settings.endCrossfadeEnabled = fadesOn;
        EditPanel panel(nullptr);
        panel.setEditorState(settings, pointsEditable, settingsEditable, {}, {}, live);
        QCOMPARE(sorted(enabledControls(panel)), sorted(enabled));
        // The transport and PFL belong to other calls.
        QVERIFY(!control(panel, "editPlayButton")->isEnabled());
        QVERIFY(!control(panel, "editSeekBar")->isEnabled());
    }

    // The values come in without a single request going out.
    void stateFillsControlsSilently() {
        EditPanel panel(nullptr);
        QList<QSignalSpy*> spies;
        const QMetaObject* meta = panel.metaObject();
        // Starting at methodOffset() skips the signals inherited from QWidget and QObject and
        // covers each signal EditPanel declares itself. A request signal added later is watched
        // without a change here. The spies are attached before the state is set, so even a
        // short-lived value change in a control would be counted.
        for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
            if (meta->method(i).methodType() == QMetaMethod::Signal)
                spies.append(new QSignalSpy(&panel, meta->method(i)));
        }
        // The arguments are the item id, its number in the playlist and its title. The GOTO target
        // in busySettings() is id 12, so the second item must be selected and shown as "P1-002
        // two".
        const QList<PlaylistItemState> items{item(11, 1, "one"), item(12, 2, "two")};
        panel.setEditorState(busySettings(), true, true, items, {}, false);
        panel.setTimelineDuration(90000);
        for (QSignalSpy* spy : std::as_const(spies)) {
            QCOMPARE(spy->count(), 0);
            delete spy;
        }
        QVERIFY(control<QPushButton>(panel, "editStartModePlayButton")->isChecked());
        QVERIFY(control<QPushButton>(panel, "editEndModeRepeatButton")->isChecked());
        QCOMPARE(control<QDoubleSpinBox>(panel, "editFadeInDurationSpinBox")->value(), 2.5);
        QCOMPARE(control<QSpinBox>(panel, "editRepeatCountSpinBox")->value(), 3);
        QCOMPARE(control<QComboBox>(panel, "editRepeatEndModeComboBox")->currentData().toInt(),
                 int(PlaylistRepeatEndMode::Goto));
        QCOMPARE(control<QComboBox>(panel, "editGotoTargetComboBox")->currentText(),
                 QStringLiteral("P1-002  two"));
        // The value is in tenths of a decibel, so -120 means -12.0 dB.
        QCOMPARE(panel.nominalVolumeValue(), -120);
        // The fader's read-out follows the value although its signals were held back.
        AudioFaderWidget reference(AudioFaderWidget::Nominal);
        // A second fader set in the ordinary way, with its signals running, supplies the expected
        // texts. The test then does not depend on how the read-out is worded.
        reference.setValue(-120);
        auto* fader = control<AudioFaderWidget>(panel, "editNominalVolumeFader");
        QCOMPARE(fader->accessibleDescription(), reference.accessibleDescription());
        QCOMPARE(fader->toolTip(), reference.toolTip());
        QCOMPARE(control<QSpinBox>(panel, "editNominalDelaySpin")->value(), 2);
        QVERIFY(control(panel, "editNominalEqButton")->property("eqAdjusted").toBool());
        // Points are held in milliseconds and shown in hundredths: 1500 becomes 00:00:01.50 and
        // 60000 becomes 00:01:00.00. The seek bar markers below get the same two values
        // unconverted.
        QCOMPARE(control<QLineEdit>(panel, "editInPointTimeEdit")->text(),
                 QStringLiteral("00:00:01.50"));
        QCOMPARE(control<QLineEdit>(panel, "editOutPointTimeEdit")->text(),
                 QStringLiteral("00:01:00.00"));
        QVERIFY(control(panel, "editSetInButton")->property("active").toBool());
        QVERIFY(control(panel, "editSetOutButton")->property("active").toBool());
        auto* seek = control<RangeMarkerSlider>(panel, "editSeekBar");
        QCOMPARE(seek->inMarker(), std::optional<long long>(1500));
        QCOMPARE(seek->outMarker(), std::optional<long long>(60000));
    }

    // The same settings again repaint none of the value controls; a changed value still shows.
    void sameSettingsRepaintNothing() {
        // Installed on the application, this filter sees the events of every object in the main
        // thread. It walks up from the painted widget, so a repaint of the line edit inside a spin
        // box counts for the spin box. Each name is noted once, and returning false lets the event
        // go on as usual.
        struct Paints : QObject {
            QStringList controls;
            bool eventFilter(QObject* watched, QEvent* event) override {
                static const QStringList names{"editFadeInDurationSpinBox",
                                               "editFadeOutDurationSpinBox",
                                               "editEndCrossfadeDurationSpinBox",
                                               "editRepeatCountSpinBox",
                                               "editRepeatEndModeComboBox",
                                               "editNominalVolumeFader",
                                               "editNominalEqButton",
                                               "editNominalDelaySpin"};
                if (event->type() == QEvent::Paint)
                    for (QObject* o = watched; o; o = o->parent())
                        if (names.contains(o->objectName()) && !controls.contains(o->objectName()))
                            controls.append(o->objectName());
                return false;
            }
        } paints;
        EditPanel panel(nullptr);
        PlaylistItemSettings settings = busySettings();
        panel.setEditorState(settings, true, true, {item(12, 2, "two")}, {}, false);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        // The first paints after showing must be over before the filter is installed, or they
        // would be taken for repaints caused by the settings.
        QTest::qWait(100);
        qApp->installEventFilter(&paints);

        panel.setEditorSettings(settings, true, true, false);
        // That nothing happens can only be shown by waiting a fixed time. The positive check
        // further down uses QTRY_COMPARE and ends as soon as the repaints arrive.
        QTest::qWait(100);
        QCOMPARE(paints.controls, QStringList());

        // Two values change, from 2500 to 1200 ms and from -120 to -60 tenths of a decibel.
        // Exactly their two controls may repaint; the other six on the watch list must stay
        // untouched even though the whole settings object is handed over again.
        settings.fadeInDurationMs = 1200;
        settings.nominalVolumeTenthsDb = -60;
        panel.setEditorSettings(settings, true, true, false);
        QTRY_COMPARE(sorted(paints.controls),
                     sorted({"editFadeInDurationSpinBox", "editNominalVolumeFader"}));
        QCOMPARE(control<QDoubleSpinBox>(panel, "editFadeInDurationSpinBox")->value(), 1.2);
        QCOMPARE(panel.nominalVolumeValue(), -60);
        qApp->removeEventFilter(&paints);
    }

    void unchangedTimelineRepaintsNothing() {
        // The session hands the duration and position over at its polling pace, paused or not.
        struct Paints : QObject {
            int count = 0;
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::Paint
                    && watched->objectName() == QLatin1String("editSeekBar"))
                    ++count;
                return false;
            }
        } paints;
        EditPanel panel(nullptr);
        panel.setEditorState(busySettings(), true, true, {item(12, 2, "two")}, {}, false);
        panel.setTimelineDuration(90000);
        panel.setTimelinePosition(1000);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QTest::qWait(100);
        qApp->installEventFilter(&paints);

        // Event processing between the polls matters: Qt merges several update() calls into one
        // paint, while with 20 ms in between each unwanted update would show up as its own paint.
        for (int poll = 0; poll < 10; ++poll) {
            panel.setTimelineDuration(90000);
            panel.setTimelinePosition(1000);
            QTest::qWait(20);
        }
        QCOMPARE(paints.count, 0);

        // A real change must still repaint. This also proves that the filter sees the seek bar at
        // all, without which the zero above would mean nothing.
        panel.setTimelineDuration(60000);
        QTRY_VERIFY(paints.count > 0);
        QCOMPARE(control<RangeMarkerSlider>(panel, "editSeekBar")->timelineDuration(), 60000);
        qApp->removeEventFilter(&paints);
    }

    void emptySettingsShowDefaults() {
        EditPanel panel(nullptr);
        // Filling the panel with non-default values first means that each default checked below
        // has to be actively restored. On a fresh panel the same checks would pass even if
        // clearing did nothing.
        panel.setEditorState(busySettings(), true, true, {item(12, 2, "two")}, {}, false);
        auto* registry = panel.findChild<ControllerOperations*>();
        // Opens the EQ window through the panel's own registry, as its button does, so that an
        // open editor is there when the item goes away.
        QCOMPARE(registry->execute(Action::OpenNominalEq).status(),
                 ControllerOperations::Status::Invoked);
        auto* eq = panel.findChild<tavrin::EqualizerEditor*>(QStringLiteral("editNominalEqWindow"));
        QVERIFY(eq && eq->isVisible());
        QCOMPARE(eq->gains(), (tavrin::EqGains{30, 0, -20}));

        // No settings means no item. The open EQ window must close and lock as well, or the
        // operator could go on changing gains that belong to nothing.
        panel.setEditorState(std::nullopt, false, false, {}, {}, false);
        QVERIFY(!eq->isVisible());
        QVERIFY(!eq->isEnabled());
        QVERIFY(control<QPushButton>(panel, "editStartModePauseButton")->isChecked());
        QVERIFY(control<QPushButton>(panel, "editEndModePauseButton")->isChecked());
        for (const char* name : {"editFadeInDurationSpinBox", "editFadeOutDurationSpinBox",
                                 "editEndCrossfadeDurationSpinBox"})
            QCOMPARE(control<QDoubleSpinBox>(panel, name)->value(), 1.0);
        QVERIFY(!control<QCheckBox>(panel, "editFadeInCheckBox")->isChecked());
        QCOMPARE(control<QSpinBox>(panel, "editRepeatCountSpinBox")->text(),
                 QString(QChar(0x221E)));
        QCOMPARE(control<QComboBox>(panel, "editRepeatEndModeComboBox")->currentText(),
                 uiText("common.pause"));
        QCOMPARE(control<QComboBox>(panel, "editGotoTargetComboBox")->currentIndex(), 0);
        QCOMPARE(panel.nominalVolumeValue(), 0);
        QCOMPARE(control<QSpinBox>(panel, "editNominalDelaySpin")->value(), 0);
        QVERIFY(!control(panel, "editNominalEqButton")->property("eqAdjusted").toBool());
        QCOMPARE(eq->gains(), (tavrin::EqGains{0, 0, 0}));
        QCOMPARE(enabledControls(panel), QStringList());
        auto* seek = control<RangeMarkerSlider>(panel, "editSeekBar");
        QVERIFY(!seek->inMarker() && !seek->outMarker());
        // Without an item the time fields are blank. That differs from an item with default
        // settings, whose IN field shows 00:00:00.00 in timeEntry().
        QCOMPARE(control<QLineEdit>(panel, "editInPointTimeEdit")->text(), QString());
        QCOMPARE(control<QLineEdit>(panel, "editOutPointTimeEdit")->text(), QString());
        QVERIFY(!control(panel, "editSetInButton")->property("active").toBool());
    }

    // Each typed text ends in one of three ways: a request, a refusal with an error message, or
    // silence because the entry changes nothing. requestedMs and refused together tell them apart,
    // with -1 and false meaning silence.
    void timeEntry_data() {
        QTest::addColumn<bool>("inField");
        QTest::addColumn<qint64>("durationMs");  // -1: not known
        QTest::addColumn<QString>("typed");
        QTest::addColumn<qint64>("requestedMs");  // -1: nothing requested
        QTest::addColumn<bool>("refused");
        // 1:00:00.00 is 3600000 ms, far past the 90000 ms duration, and is still requested
        // unchanged. The panel checks only the form of an IN time here and does not clamp it to
        // the clip.
        QTest::newRow("one hour digit")
            << true << qint64(90000) << "1:00:00.00" << qint64(3600000) << false;
        QTest::newRow("blanks around")
            << true << qint64(90000) << " 00:00:05.00 " << qint64(5000) << false;
        // 999999 hours, 59 minutes and 59.99 seconds come to 3599999999990 ms, far beyond 32 bits.
        // The value must stay a qint64 from parsing through to the signal.
        QTest::newRow("six hour digits")
            << true << qint64(-1) << "999999:59:59.99" << qint64(3599999999990) << false;
        // Sixty minutes are refused rather than carried over into one hour.
        QTest::newRow("minutes 60") << true << qint64(90000) << "00:60:00.00" << qint64(-1) << true;
        QTest::newRow("one hundredths digit")
            << true << qint64(90000) << "00:00:05.5" << qint64(-1) << true;
        QTest::newRow("seven hour digits")
            << true << qint64(90000) << "1234567:00:00.00" << qint64(-1) << true;
        QTest::newRow("letters") << false << qint64(90000) << "00:0a:05.00" << qint64(-1) << true;
        QTest::newRow("in point retyped")
            << true << qint64(90000) << "00:00:00.00" << qint64(-1) << false;
        // With no OUT point set, the OUT field shows the duration, 90000 ms as 00:01:30.00. Typing
        // the same time again is no change, so it must not turn the implied end into a stored OUT
        // point.
        QTest::newRow("out at the duration")
            << false << qint64(90000) << "00:01:30.00" << qint64(-1) << false;
        // One second earlier is a real OUT point: 60000 + 29000 = 89000 ms.
        QTest::newRow("out before the duration")
            << false << qint64(90000) << "00:01:29.00" << qint64(89000) << false;
        // Without a known duration the OUT field is blank. Typing zero there neither requests a
        // point nor raises an error, and the field goes back to blank.
        QTest::newRow("out zero, no duration")
            << false << qint64(-1) << "00:00:00.00" << qint64(-1) << false;
    }
    void timeEntry() {
        QFETCH(bool, inField);
        QFETCH(qint64, durationMs);
        QFETCH(QString, typed);
        QFETCH(qint64, requestedMs);
        QFETCH(bool, refused);
        UserInfoCenter messages;
        EditPanel panel(&messages);
        panel.setEditorState(PlaylistItemSettings{}, true, true, {}, {}, false);
        // A duration of -1 means the call is left out, so the panel stays in the state it has
        // before a duration is known.
        if (durationMs >= 0)
            panel.setTimelineDuration(durationMs);
        auto* field =
            control<QLineEdit>(panel, inField ? "editInPointTimeEdit" : "editOutPointTimeEdit");
        const QString shown = field->text();
        QCOMPARE(shown, inField           ? QStringLiteral("00:00:00.00")
                        : durationMs >= 0 ? QStringLiteral("00:01:30.00")
                                          : QString());
        QSignalSpy in(&panel, &EditPanel::inPointTimeRequested);
        QSignalSpy out(&panel, &EditPanel::outPointTimeRequested);

        typeInto(field, typed);

        // Only the edited field may send a request. The count of the other signal must stay zero,
        // which would catch the two fields being wired crosswise.
        QSignalSpy& requested = inField ? in : out;
        QCOMPARE((inField ? out : in).count(), 0);
        QCOMPARE(requested.count(), requestedMs >= 0 ? 1 : 0);
        if (requestedMs >= 0) {
            QCOMPARE(requested.at(0).at(0).value<qint64>(), requestedMs);
            // The longest accepted entry, 999999:59:59.99, has exactly 15 characters, so left(15)
            // takes each accepted text whole. Blanks typed around the time stay as well, since the
            // field is not rewritten on a request.
            QCOMPARE(field->text(), typed.left(15));  // kept until the state comes back
        } else {
            // Refused and unchanged entries both put back the text shown before typing, so the
            // field never keeps a time that is not in effect.
            QCOMPARE(field->text(), shown);
        }
        if (refused) {
            QCOMPARE(messages.severity(), UserInfoSeverity::Error);
            QCOMPARE(messages.source(), QStringLiteral("EDIT"));
            QCOMPARE(messages.text(), uiText("edit.time_format.invalid"));
            QCOMPARE(messages.detail(), uiText("edit.time_format.tooltip"));
        } else {
            QCOMPARE(messages.severity(), UserInfoSeverity::None);
        }
    }

    void gotoList() {
        EditPanel panel(nullptr);
        PlaylistItemSettings settings;
        settings.endMode = PlaylistEndMode::Goto;
        settings.gotoTargetItemId = 8;
        // The list gives ids, numbers and titles, with the playlist number as an optional last
        // argument. Ids differ from numbers for item 8, which is number 12 of playlist 2, so
        // mixing up the two would show.
        const QList<PlaylistItemState> items{item(7, 7, "Opening"), item(8, 12, "Close", 2),
                                             item(9, 1234, "Long")};
        panel.setEditorState(settings, true, true, items, {7}, false);
        auto* combo = control<QComboBox>(panel, "editGotoTargetComboBox");
        // Three items and the placeholder make four entries, so item n of the list sits at combo
        // index n + 1. Numbers are padded to at least three digits: 7 becomes 007, and 1234 stays
        // as it is.
        QCOMPARE(combo->count(), 4);
        QCOMPARE(combo->itemText(0), QStringLiteral("Select destination"));
        QCOMPARE(combo->itemText(1), QStringLiteral("P1-007  Opening [MEDIA OFFLINE]"));
        QCOMPARE(combo->itemText(2), QStringLiteral("P2-012  Close"));
        QCOMPARE(combo->itemText(3), QStringLiteral("P1-1234  Long"));
        QCOMPARE(combo->currentIndex(), 2);
        // The offline state is kept as the enabled flag of the entry in the model, which the combo
        // box itself does not expose.
        auto* model = qobject_cast<QStandardItemModel*>(combo->model());
        QVERIFY(!model->item(1)->isEnabled());
        QVERIFY(model->item(2)->isEnabled());

        // The operator's choice of the offline entry is undone without a request.
        QSignalSpy chosen(&panel, &EditPanel::gotoTargetRequested);
        // setCurrentIndex() can select a disabled entry, unlike a click in the list. The panel
        // therefore has to return to index 2 by itself.
        combo->setCurrentIndex(1);
        QCOMPARE(combo->currentIndex(), 2);
        QCOMPARE(chosen.count(), 0);

        panel.setGotoTargetOffline(7, false);
        QCOMPARE(combo->itemText(1), QStringLiteral("P1-007  Opening"));
        QVERIFY(model->item(1)->isEnabled());
        combo->setCurrentIndex(1);
        QCOMPARE(chosen.count(), 1);
        QCOMPARE(chosen.at(0).at(0).value<quint64>(), quint64(7));
        // The placeholder stands for item id 0, so choosing it sends a request that clears the
        // target.
        combo->setCurrentIndex(0);
        QCOMPARE(chosen.at(1).at(0).value<quint64>(), quint64(0));

        // An id not in the list only changes the set; a target gone selects the placeholder.
        panel.setGotoTargetOffline(99, true);
        QCOMPARE(combo->count(), 4);
        settings.gotoTargetItemId = 99;
        panel.setEditorState(settings, true, true, items, {}, false);
        QCOMPARE(combo->currentIndex(), 0);
    }

    void statuses() {
        {
            UserInfoCenter messages;
            EditPanel panel(&messages);
            // The tooltip has to be set before the status, because the next setStatus() takes it
            // as its detail. The part before " | " is cut from the text, and the source is always
            // reported as EDIT in these cases.
            panel.setStatusToolTip(QStringLiteral("disk full"));
            panel.setStatus(QStringLiteral("EDIT ERROR | Could not write the file"), true);
            QCOMPARE(messages.text(), QStringLiteral("Could not write the file"));
            QCOMPARE(messages.source(), QStringLiteral("EDIT"));
            QCOMPARE(messages.detail(), QStringLiteral("disk full"));
        }
        {
            UserInfoCenter messages;
            EditPanel panel(&messages);
            panel.setStatusToolTip(QStringLiteral("dropped"));
            // Passed with false, this status does not reach the message center. It still uses up
            // the waiting detail, so the next, unrelated message must appear with an empty one.
            panel.setStatus(QStringLiteral("EDIT unloaded."), false);
            QCOMPARE(messages.severity(), UserInfoSeverity::None);
            // The detail went with the status that was not shown.
            panel.setStatus(QStringLiteral("EDIT | Scan stopped"), true);
            QCOMPARE(messages.text(), QStringLiteral("Scan stopped"));
            QCOMPARE(messages.detail(), QString());
        }
        {
            UserInfoCenter messages;
            EditPanel panel(&messages);
            // A known English text is matched to its translation key, so the message can be shown
            // again in another language. retranslate() is called by hand here, after the language
            // has changed.
            panel.setStatus(QStringLiteral("Could not save the End Mode."), true);
            QCOMPARE(messages.text(), QStringLiteral("Could not save the End Mode."));
            QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::Japanese));
            messages.retranslate();
            QCOMPARE(messages.text(), uiText("edit.error.save_end_mode"));
            // Guards the line above: if the Japanese text were the same as the English one, that
            // comparison would pass without any translation.
            QVERIFY(messages.text() != QStringLiteral("Could not save the End Mode."));
        }
        {
            UserInfoCenter messages;
            EditPanel panel(&messages);
            // The match with a known text happens after the prefix is cut, and a final full stop
            // is not needed for it.
            panel.setStatus(QStringLiteral("EDIT ERROR | Only EDIT playback was stopped"), true);
            QCOMPARE(messages.text(), uiText("edit.error.playback_only_stopped"));
        }
        EditPanel silent(nullptr);
        silent.setStatus(QStringLiteral("EDIT seek failed."), true);  // dropped, no crash
    }

    void playbackStateLogsChangesOnly() {
        EditPanel panel(nullptr);
        g_stateLines = 0;
        // The handler is installed after the panel is built, so lines written during construction
        // are not counted.
        g_previousHandler = qInstallMessageHandler(countStateLines);
        panel.setTransportEnabled(true);
        panel.setPlaybackState(false);
        // Counts are only stored while the handler is installed and compared after it is removed.
        // A failing QCOMPARE returns from the function at once and would leave the counting
        // handler in place for later tests.
        const int unchanged = g_stateLines;
        panel.setPlaybackState(true);
        panel.setPlaybackState(true);
        const int started = g_stateLines;
        panel.setPlaybackState(false);
        qInstallMessageHandler(g_previousHandler);
        QCOMPARE(unchanged, 0);
        QCOMPARE(started, 1);
        // One line for the start and one for the stop. The repeated true and the initial false,
        // which matches the state of a fresh panel, add none.
        QCOMPARE(g_stateLines, 2);
        QVERIFY(control(panel, "editPauseButton")->property("active").toBool());
        QVERIFY(!control(panel, "editPlayButton")->property("active").toBool());
    }

    void displays() {
        EditPanel panel(nullptr);
        panel.setFile(QStringLiteral("clip.mov"), QStringLiteral("/media/clip.mov"));
        auto* label = control<QLabel>(panel, "editFileLabel");
        QCOMPARE(label->text(), QStringLiteral("clip.mov"));
        QCOMPARE(label->toolTip(), QStringLiteral("/media/clip.mov"));
        QCOMPARE(label->accessibleName(), QStringLiteral("Current EDIT file: clip.mov"));
        panel.clearFile();
        QCOMPARE(label->accessibleName(), QStringLiteral("Current EDIT file: none"));

        // Active, available and a note: the note becomes the tooltip. The accessible name follows
        // the active flag, so PFL ON and PFL OFF are also told apart without colour.
        panel.setPflState(true, true, QStringLiteral("PFL plays on the null sink"));
        auto* pfl = control<QPushButton>(panel, "editPflButton");
        QVERIFY(pfl->isChecked());
        QVERIFY(pfl->property("pflActive").toBool());
        QCOMPARE(pfl->accessibleName(), QStringLiteral("PFL ON"));
        QCOMPARE(pfl->toolTip(), QStringLiteral("PFL plays on the null sink"));
        panel.setPflState(false, false, QString());
        QVERIFY(!pfl->isEnabled());
        QCOMPARE(pfl->accessibleName(), QStringLiteral("PFL OFF"));

        // Levels are rounded to one decimal, so -12.34 reads -12.3, and the last argument adds the
        // clipping remark.
        panel.setAudioLevel(-12.34, -6.0, true);
        QCOMPARE(control(panel, "editAudioMeter")->accessibleDescription(),
                 QStringLiteral("Post-nominal L -12.3 dB / R -6.0 dB (clipping)"));
        panel.setInputSignalAppearance(true, false);
        auto* sig = control(panel, "editInputSignal");
        QVERIFY(sig->property("signalActive").toBool());
        QCOMPARE(sig->accessibleDescription(), QStringLiteral("Pre-fader input detected"));
        panel.resetAudioPresentation();
        QVERIFY(!sig->property("signalActive").toBool());

        // Live stills take the monitor's second page, letterboxed on black.
        QImage still(160, 40, QImage::Format_RGB32);
        still.fill(Qt::red);
        panel.setLiveFrame(still);
        QWidget* preview = control(panel, "editLivePreview");
        // isVisible() is false for any child of a panel that has not been shown, as here, so the
        // check has to allow for that. isHidden() below reports the widget's own state and works
        // without showing the panel.
        QVERIFY(preview->isVisible() || !panel.isVisible());
        const QImage painted = preview->grab().toImage();
        QCOMPARE(QColor(painted.pixel(painted.width() / 2, painted.height() / 2)), QColor(Qt::red));
        QCOMPARE(QColor(painted.pixel(painted.width() / 2, 2)), QColor(Qt::black));
        panel.clearLiveFrame();
        QVERIFY(control(panel, "editLivePreview")->isHidden());
    }

    void neonOutlineFollowsTheFile() {
        EditPanel panel(nullptr);
        QWidget* monitor = control(panel, "editMonitor");
        // Renders the panel anew on each call and reads one pixel two columns left of the monitor,
        // at half its height. The outline lies on the panel around the monitor, so grabbing the
        // monitor alone would miss it.
        const auto ringPixel = [&] {
            const QImage image = panel.grab().toImage();
            const QPoint corner = monitor->mapTo(&panel, QPoint(0, 0));
            return QColor(image.pixel(corner.x() - 2, corner.y() + monitor->height() / 2));
        };
        const QColor without = ringPixel();
        panel.setFile(QStringLiteral("clip.mov"), QString());
        const QColor with = ringPixel();
        QVERIFY2(with != without, qPrintable(with.name()));
        // Only the dominance of green is required, so the exact shade can change without breaking
        // the test.
        QVERIFY2(with.green() > with.red() && with.green() > with.blue(), qPrintable(with.name()));
        panel.clearFile();
        QCOMPARE(ringPixel(), without);
    }

    // Beside the playlist, the arrows stay in the EDIT fields that take them; on the GOTO list
    // they move the playlist selection.
    void upDownBesideThePlaylist() {
        PlaylistModel model;
        playlist_test::addFiles(model, 3);
        // Both panels share this one registry, as they do beside each other in a window. With
        // separate ones, an arrow key in an EDIT field could not reach the playlist's action, and
        // the test would prove nothing.
        ControllerOperations registry;
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        auto* playlist = new PlaylistPanel(&model, &window, false, nullptr, false, &registry);
        auto* panel = new EditPanel(nullptr, &window, &registry);
        layout->addWidget(playlist);
        layout->addWidget(panel);
        PlaylistItemSettings settings = busySettings();
        panel->setEditorState(settings, true, true, {item(12, 2, "two")}, {}, false);
        window.show();
        // Keyboard focus is only given in an active window, so the key presses below must wait for
        // activation.
        QApplication::setActiveWindow(&window);
        QVERIFY(QTest::qWaitForWindowActive(&window));
        auto* list = playlist->findChild<QListWidget*>(QStringLiteral("playlistList"));
        // The middle of three rows, so the selection has room to move either way if an arrow key
        // leaks through.
        list->setCurrentRow(1);
        const quint64 selected = playlist->selectedItemId();

        auto* repeat = control<QSpinBox>(*panel, "editRepeatCountSpinBox");
        repeat->setFocus();
        // The fields take the arrows as single steps: the repeat count goes from 3 to 4, and the
        // fade below from 2.5 to 2.4 seconds.
        QTest::keyClick(repeat, Qt::Key_Up);
        QCOMPARE(repeat->value(), 4);
        auto* fadeIn = control<QDoubleSpinBox>(*panel, "editFadeInDurationSpinBox");
        fadeIn->setFocus();
        QTest::keyClick(fadeIn, Qt::Key_Down);
        QCOMPARE(fadeIn->value(), 2.4);
        auto* inTime = control<QLineEdit>(*panel, "editInPointTimeEdit");
        inTime->setFocus();
        // A one-line field has no use for Up, but the key must still neither move the focus nor
        // reach the playlist.
        QTest::keyClick(inTime, Qt::Key_Up);
        QCOMPARE(QApplication::focusWidget(), inTime);
        QCOMPARE(playlist->selectedItemId(), selected);

        auto* gotoCombo = control<QComboBox>(*panel, "editGotoTargetComboBox");
        QVERIFY(gotoCombo->isEnabled());
        const int gotoIndex = gotoCombo->currentIndex();
        gotoCombo->setFocus();
        // The combo box keeps its entry and the playlist selection goes from row 1 to row 2
        // instead. Changing the entry would send a new GOTO target just because the operator was
        // moving through the playlist.
        QTest::keyClick(gotoCombo, Qt::Key_Down);
        QCOMPARE(gotoCombo->currentIndex(), gotoIndex);
        QCOMPARE(model.indexOf(playlist->selectedItemId()), 2);
    }

    void japaneseRebuildsLists() {
        EditPanel panel(nullptr);
        PlaylistItemSettings settings = busySettings();
        settings.repeatEndMode = PlaylistRepeatEndMode::Next;
        panel.setEditorState(settings, true, true, {item(11, 1, "one"), item(12, 2, "two")}, {11},
                             false);
        QVERIFY(m_languages.setLanguage(tavrin::UiLanguage::Japanese));
        // The language change reaches the widgets as a posted event.
        QCoreApplication::sendPostedEvents();
        auto* gotoCombo = control<QComboBox>(panel, "editGotoTargetComboBox");
        // The entries are rebuilt with new texts, so the selection is checked through the item id
        // stored with the entry. It must stay on item 12 and not fall back to the placeholder.
        QCOMPARE(gotoCombo->currentData().value<quint64>(), quint64(12));
        QCOMPARE(gotoCombo->itemText(0), uiText("edit.goto_target.placeholder"));
        // Makes sure the text is really translated; the comparison above would also hold if
        // uiText() still returned English.
        QVERIFY(gotoCombo->itemText(0) != QStringLiteral("Select destination"));
        QVERIFY(gotoCombo->itemText(1).endsWith(QStringLiteral(" [MEDIA OFFLINE]")));
        auto* repeatEnd = control<QComboBox>(panel, "editRepeatEndModeComboBox");
        QCOMPARE(repeatEnd->currentData().toInt(), int(PlaylistRepeatEndMode::Next));
        QCOMPARE(repeatEnd->currentText(), uiText("common.next"));
        QCOMPARE(control<QLabel>(panel, "editFileLabel")->text(), uiText("program.file.none"));
        QCOMPARE(control<QPushButton>(panel, "editSetInButton")->text(), uiText("edit.set_in"));
    }

    void skinScreenshots_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<double>("scale");
        // Three skins at two scales give six rows, each named after its skin and scale.
        for (const char* skin : {"hardware", "material-dark", "tavrin-clasic"}) {
            QTest::addRow("%s at 1", skin) << QString::fromLatin1(skin) << 1.0;
            QTest::addRow("%s at 1.5", skin) << QString::fromLatin1(skin) << 1.5;
        }
    }
    void skinScreenshots() {
        QFETCH(QString, skin);
        QFETCH(double, scale);
        // Scale and skin are in place before the panel is built, so it is laid out with them from
        // the start.
        tavrin::setUiScale(scale);
        QString error;
        QVERIFY2(tavrin::applyControllerSkin(*qApp, skin, &error), qPrintable(error));
        EditPanel panel(nullptr);
        panel.setEditorState(busySettings(), true, true, {item(12, 2, "Closing credits")}, {},
                             false);
        // Playback, PFL, input signal, markers and a loaded file are all switched on, so each
        // picture shows the active look of as many parts as possible.
        panel.setTransportEnabled(true);
        panel.setPlaybackState(true);
        panel.setTimelineDuration(90000);
        panel.setTimelinePosition(30000);
        panel.setFile(QStringLiteral("opening-title.mov"), QString());
        panel.setPflState(true, true, QString());
        panel.setAudioLevel(-18.0, -20.0, false);
        panel.setInputSignalAppearance(true, false);
        panel.show();
        QVERIFY(QTest::qWaitForWindowExposed(&panel));
        QCOMPARE(panel.width(), tavrin::scalePx(558));
        const QImage image = panel.grab().toImage();
        // The pictures are not compared with a reference. The test checks only that the panel
        // renders, has the scaled width and can be saved; judging the look is left to a person.
        QVERIFY(!image.isNull());
        const QString directory =
            QDir::cleanPath(tavrin::test::buildRoot() + QStringLiteral("/../screenshots"));
        QVERIFY(QDir().mkpath(directory));
        // The names follow the pattern edit-panel-hardware-150.png, so each row has its own file
        // and a new run replaces the old pictures. Comparing the scale with == is exact here,
        // because the value comes straight from the table.
        QVERIFY(image.save(
            directory
            + QStringLiteral("/edit-panel-%1-%2.png")
                  .arg(skin, scale == 1.0 ? QStringLiteral("100") : QStringLiteral("150"))));
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so the generated moc code has to be included
// after it in this same file.
TAVRIN_TEST(TestEditPanel)
#include "tst_edit_panel.moc"
